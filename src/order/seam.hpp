// The seam between two blocks' bodies: the last non-digit of one block's tail (absent at the very
// start of the input) and the digits after it, over any number of blocks of digits alone. It
// holds at most one number, read once a non-digit or the end of the input closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/tuning.hpp"

namespace mdeout {

struct seam {
  std::string text;
  std::uint64_t offset = 0;    // file offset of text[0]
  std::size_t squeezed_at = 0; // text from here on sits `squeezed` bytes further on in the file
  std::uint64_t squeezed = 0;
};

// Starts the seam anew with a block's tail.
void start_seam(seam& sm, const char* text, std::size_t size, std::uint64_t offset);

// Adds a block's head digits.
void extend_seam(seam& sm, const char* digits, std::size_t size, std::uint64_t offset);

// The file offset of text[index].
std::uint64_t seam_file_offset(const seam& sm, std::size_t index);

} // namespace mdeout
