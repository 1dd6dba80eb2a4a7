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
  // The file offsets of the body's first two values, where it has them: the sequencer takes
  // those one at a time (the head's, or a straddling record's word) and may name either in a
  // problem, so it never reads the text again.
  std::uint64_t lead_offsets[2] = {};
  // Not a vector: zero-filling the worst case would touch pages that parsing never needs, and a
  // fresh page costs far more than the parsing of it.
  block_buffer<std::int32_t> values;
  std::size_t room = 0;
};

// Cuts and parses one block.
void parse_block(const raw_block& block, parsed_block& parsed);

// The file offset of the body's value values[local], found by reading the body again up to it:
// for a problem only.
std::uint64_t value_offset(const raw_block& block, const parsed_block& parsed, std::size_t local);

} // namespace mdeout
