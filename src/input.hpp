// Reading the input file in large blocks that end where a number cannot continue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mdeout {

// A run of input text that ends before a non-digit byte or at the end of the input, so that
// it parses on its own exactly as it would inside the whole stream.
struct block {
  std::vector<char> bytes;  // text, then read_padding bytes
  std::size_t size = 0;     // bytes of text
  bool last = false;        // the text reaches the end of the input
  std::uint64_t offset = 0; // file offset of bytes[0]
  // A very long digit run is squeezed to its significant digits before it is carried over;
  // text from squeezed_at on sits `squeezed` bytes further into the file.
  std::size_t squeezed_at = 0;
  std::uint64_t squeezed = 0;
};

// Windows text files may end at a 0x1A byte (Ctrl-Z), as text mode reads them there; the input
// is read as bytes everywhere, so that rule is kept here instead.
#ifdef _WIN32
constexpr bool ctrl_z_ends_input_here = true;
#else
constexpr bool ctrl_z_ends_input_here = false;
#endif

struct input {
  std::FILE* file = nullptr;
  std::size_t block_bytes = 0;
  bool ctrl_z_ends_input = ctrl_z_ends_input_here; // nothing at or after a 0x1A byte is read
  std::string carry; // a digit run (after its non-digit lead byte) that may go on
  std::uint64_t carry_offset = 0;
  std::size_t carry_squeezed_at = 0;
  std::uint64_t carry_squeezed = 0;
  bool at_eof = false;
  int error = 0; // errno of a failed read, or -1 when the library gave none
  block first;   // read ahead by start_input
  bool first_pending = false;
};

// The offset of the first 0x1A byte in bytes[0, size), or size: where the input ends when
// ctrl_z_ends_input holds. Every road that reads the input applies it to each run it reads.
std::size_t text_end(const char* bytes, std::size_t size);

constexpr std::size_t default_block_bytes = std::size_t{1} << 18;

// Reads the first block at once, so that an unreadable input is known before anything else.
void start_input(input& in, std::FILE* file, std::size_t block_bytes = default_block_bytes);

// Fills b with the next block; false when the input is exhausted (or a read failed: see error).
bool read_block(input& in, block& b);

std::uint64_t file_offset(const block& b, std::size_t index);

} // namespace mdeout
