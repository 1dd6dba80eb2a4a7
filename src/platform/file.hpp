// Reading the input file at offsets. One implementation per platform, chosen by the build:
// file_posix.cpp (pread), file_windows.cpp (ReadFile at an offset) and file_stdio.cpp, the
// standard library alone (no positional reads), which is built and tested everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace mdeout {

// Whether blocks of the file can be read at their own offsets, from any thread, without a lock:
// true for a regular file, false for a pipe, a FIFO or a device.
bool supports_positional_reads(std::FILE* file);

// The size of a regular file as it is now; UINT64_MAX for anything else, or where unknown.
std::uint64_t file_size(std::FILE* file);

// Reads up to size bytes at offset, without moving a shared file position; fewer only at the end
// of the file (or where it ends now). On failure returns what was read and sets error (an errno
// value, -1 when none is known).
std::size_t read_at(std::FILE* file, char* into, std::size_t size, std::uint64_t offset, int& error);

// The reason to report for a file the C library could not open, given the errno value it set:
// that value, except that a directory gives EISDIR on every platform (where the system refuses
// a directory with a reason of its own, such as Windows's "access denied").
int open_failure_reason(const char* path, int error);

} // namespace mdeout
