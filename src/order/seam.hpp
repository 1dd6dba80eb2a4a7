// The seam between two blocks' bodies: the last non-digit of one block's tail (absent at the very
// start of the input) and the digits after it, over any number of blocks of digits alone. It
// holds at most one number, read once a non-digit or the end of the input closes it. Crossed in
// block order, by the sequencer alone (order/sequencer.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/tuning.hpp"
#include "input/input.hpp"
#include "parse/block_parse.hpp"
#include "parse/reader.hpp"

namespace mdeout {

struct seam {
  std::string text;
  std::uint64_t offset = 0;    // file offset of text[0]
  std::size_t squeezed_at = 0; // text from here on sits `squeezed` bytes further on in the file
  std::uint64_t squeezed = 0;
};

// What crossing the seam into a block found: the seam's number, if it was closed and holds one,
// and the failed read after it, if one failed; each with its file offset.
struct seam_crossing {
  bool closed = false;  // a body starts in the block, or the input ends with it: the seam was read
  parse_result numbers; // of the seam's text: numbers.count is 0 or 1
  std::int32_t value = 0;
  std::uint64_t value_offset = 0;
  std::uint64_t failure_offset = 0; // of the item that numbers.failure names
};

// In block order: the block's head digits go on the seam. Where a non-digit or the end of the
// input closes it, its text is read, and the seam starts anew with the block's tail (unless the
// input ends with the block).
seam_crossing cross_seam(seam& sm, const raw_block& block, const parsed_block& parsed);

} // namespace mdeout
