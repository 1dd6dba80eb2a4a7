// The input served from a buffer in memory, as a file holding the same bytes would be read: the
// block road then costs what its cutting, parsing and placing cost, with no file made, written
// and read again for every text, and no system call, which is most of the time when the texts
// are many and small. The read function sees no more than the FILE* and the offset, so one
// buffer is served at a time (serving).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "input/input.hpp"

namespace support {

struct memory_bytes {
  const char* data = nullptr;
  std::size_t size = 0;
};

inline memory_bytes serving;

// As a file reads: the bytes asked for from offset on, fewer only at the end; never an error.
inline std::size_t read_memory(std::FILE*, bool, char* into, std::size_t size, std::uint64_t offset, int&) {
  if (offset >= serving.size) return 0;
  const std::size_t left = serving.size - static_cast<std::size_t>(offset);
  const std::size_t got = size < left ? size : left;
  std::memcpy(into, serving.data + offset, got);
  return got;
}

// Settings that read the bytes served, block_bytes (at least 1) at a time, through read_memory
// (start_memory_input).
inline mdeout::run_settings memory_settings(std::size_t block_bytes) {
  mdeout::run_settings settings;
  settings.block_bytes = block_bytes > 0 ? block_bytes : 1;
  settings.map = mdeout::map_use::never;
  return settings;
}

// What start_input does, for bytes that are no file: read as a stream (blocks in order, size
// unknown, as a pipe is read), or with `positional` as a regular file of that size is (any
// block from any thread); no size or kind asked of the system, no map; block 0 read ahead into
// in.block0. start_input itself cannot be used without a file to ask, and a system call a road
// is what this saves; reader_test holds the two roads to the same values. The settings come
// from memory_settings.
inline void start_memory_input(mdeout::input& in, const std::string& bytes,
                               const mdeout::run_settings& settings, bool positional = false) {
  serving = {bytes.data(), bytes.size()};
  in.block_bytes = settings.block_bytes;
  in.ctrl_z_ends_input = settings.ctrl_z_ends_input;
  in.hooks.read = read_memory;
  in.file = nullptr;
  in.positional = positional;
  in.size = positional ? bytes.size() : UINT64_MAX;
  mdeout::read_block(in, 0, in.block0);
}

} // namespace support
