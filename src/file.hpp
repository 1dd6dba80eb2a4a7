// The operating system's part of reading the input: positional reads of a regular file and the
// number of CPUs the process may run on. The only file that includes an operating-system header;
// built with MDEOUT_PORTABLE_FILE it uses the standard library alone (no positional reads, and
// the hardware's thread count).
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

// The CPUs this process may run on: its affinity mask, lowered to a CPU quota where one is set;
// the hardware's thread count where neither is known; at least 1.
unsigned usable_cpus();

} // namespace mdeout
