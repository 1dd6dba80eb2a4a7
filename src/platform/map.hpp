// A regular file's bytes mapped read-only, so that its blocks are parsed where the system keeps
// them instead of being copied out first. One implementation per platform, chosen by the build:
// map_linux.cpp (mmap, with a SIGBUS handler for a file that shrinks or fails under the map),
// map_windows.cpp (a view of a file mapping, with a vectored exception handler for a page that
// cannot be read) and map_std.cpp, which maps nothing, so that callers read instead; it is built
// and tested everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace mdeout {

struct file_map {
  const char* bytes = nullptr; // nullptr: not mapped
  std::uint64_t size = 0;      // bytes of the file mapped, from offset 0
};

// Maps the first `size` bytes of a regular file of at least that size, read-only. Not mapped
// (bytes == nullptr) where the system refuses (a FUSE file in direct I/O mode, some network
// file systems), where a map would not pay, or while another file is mapped.
file_map map_file(std::FILE* file, std::uint64_t size);

// Unmaps it; a map that was never made is left alone.
void unmap_file(file_map& map);

// Brings the pages of [from, from + bytes) of the map in, so that reading them later costs no
// read of the file, and its lines toward this core's cache where that pays. False where the
// system could not (the file is now shorter, or reading it failed): those bytes must not be
// used. Where the system can bring pages in ahead with one call, the `ahead` bytes after the
// range come in with it, and a later load of a range among them costs nothing; only one reader
// lending ranges in ascending order should ask for that (input/input.hpp says why).
bool load_mapped(const file_map& map, std::uint64_t from, std::size_t bytes, std::uint64_t ahead);

// Copies [from, from + bytes) of the map into `into`; false where load_mapped would be.
bool copy_mapped(const file_map& map, char* into, std::uint64_t from, std::size_t bytes);

// Lets the system take back this process's hold on the pages of [from, from + bytes) of the
// map; they stay in the page cache, and a later read brings them in again. A file read whole
// through a map would otherwise count whole in the process's resident memory.
void forget_mapped(const file_map& map, std::uint64_t from, std::uint64_t bytes);

// Whether the map may have shown bytes that are not the file's: a page that could not be read
// when it was used after load_mapped (it reads as zeros then, from there to the end of the
// map), or the file is now shorter than the map (its tail in the last page reads as zeros).
bool map_went_wrong(const file_map& map, std::FILE* file);

} // namespace mdeout
