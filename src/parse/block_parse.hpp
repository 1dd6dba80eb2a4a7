// A block cut at its first and its last non-digit byte and its body parsed on its own, in any
// order: nothing in it depends on another block.
//
//   head digits [0, body_from)      the digits before its first non-digit (all of it if none);
//   body        [body_from, body_to) from there to its last non-digit, or to the end of the text
//                                   on the last block;
//   tail        [body_to, size)     its last non-digit and the digits after it.
// Every read in a body starts at body_from, since whatever comes before it is a digit run that
// ends there; and a body ends right before a non-digit, so it parses exactly as it would within
// the whole input. What lies between two bodies is the sequencer's (order/seam.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.hpp"
#include "input/input.hpp"
#include "parse/reader.hpp"

namespace mdeout {

struct parsed_block {
  std::size_t body_from = 0;
  std::size_t body_to = 0;
  parse_result body; // what reading the body found
  // Not a vector: zero-filling the worst case would touch pages that parsing never needs, and a
  // fresh page costs far more than the parsing of it.
  block_buffer<std::int32_t> values;
  std::size_t room = 0;
};

// Cuts and parses one block.
void parse_block(const raw_block& block, parsed_block& parsed);

} // namespace mdeout
