// The input as numbered blocks of raw bytes, block k holding the bytes from k * block_bytes on.
// A regular file is read at each block's offset, from any thread and without a lock; anything
// else (a pipe, a device) is read as a stream, one block after the other, by callers that take
// turns. Numbers cut by a block end are put together again in input order by the sequencer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/buffer.hpp"
#include "core/text.hpp"

namespace mdeout {

constexpr std::size_t default_block_bytes = std::size_t{1} << 18;

// Windows text files may end at a 0x1A byte (Ctrl-Z), as text mode reads them there; the input
// is read as bytes everywhere, so that rule is kept here instead. The build says whether the
// platform has the rule (MDEOUT_CTRL_Z_ENDS_INPUT, 1 on Windows), as it chooses the platform's
// files.
constexpr bool ctrl_z_ends_input_here = MDEOUT_CTRL_Z_ENDS_INPUT != 0;

struct raw_block {
  // Not a vector: zero-filling a whole block up front would touch pages that a small input
  // never reaches.
  block_buffer<char> bytes; // text, then read_padding zero bytes
  std::size_t room = 0;
  std::size_t size = 0;     // bytes of text
  std::uint64_t number = 0; // k: the text starts at file offset k * block_bytes
  std::uint64_t offset = 0; // file offset of bytes[0]
  bool last = false;        // the input ends with this block's text
  int error = 0;            // the read failed: errno, or -1 when none was given
};

// How blocks are read; tests put in one that fails or truncates the file on the way. For a
// stream the offset is where the stream stands, and reads come in block order.
using read_function = std::size_t (*)(std::FILE* file, bool positional, char* into, std::size_t size,
                                      std::uint64_t offset, int& error);

std::size_t read_file(std::FILE* file, bool positional, char* into, std::size_t size, std::uint64_t offset,
                      int& error);

struct input {
  std::FILE* file = nullptr;
  bool allow_positional = true;    // false reads even a regular file as a stream (tests)
  bool positional = false;         // set by start_input
  std::uint64_t size = UINT64_MAX; // bytes in the file when it started, if known
  std::size_t block_bytes = default_block_bytes;
  bool ctrl_z_ends_input = ctrl_z_ends_input_here; // nothing at or after a 0x1A byte is read
  read_function read = read_file;
  raw_block first; // block 0, read ahead by start_input
};

// Reads block 0 at once, so that an unreadable input is known before anything else (see
// in.first.error).
void start_input(input& in, std::FILE* file, std::size_t block_bytes = default_block_bytes);

// Reads block `number` into b. On a stream, numbers must come one after the other from 1, and
// only one caller at a time.
void read_block(const input& in, std::uint64_t number, raw_block& b);

// The offset of the first 0x1A byte in bytes[0, size), or size: where the input ends when
// ctrl_z_ends_input holds.
std::size_t text_end(const char* bytes, std::size_t size);

} // namespace mdeout
