// Everything that depends on input order is decided here, one block at a time and in block
// order: which values form the head and which the records, the record numbers, the problems and
// the first of them, and where the input ends. Blocks are parsed beforehand, each on its own and
// in any order; nothing in that parse depends on another block.
//
// A block is cut at its first and its last non-digit byte:
//   head digits [0, body_from)      the digits before its first non-digit (all of it if none);
//   body        [body_from, body_to) from there to its last non-digit, or to the end of the text
//                                   on the last block;
//   tail        [body_to, size)     its last non-digit and the digits after it.
// Every read in a body starts at body_from, since whatever comes before it is a digit run that
// ends there; and a body ends right before a non-digit, so it parses exactly as it would within
// the whole input. The seam between two bodies, a tail and the next block's head digits (over
// blocks of digits alone, if any), holds at most one number and is read here, in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/buffer.hpp"
#include "input/input.hpp"
#include "core/problems.hpp"
#include "parse/reader.hpp"
#include "core/words.hpp"

namespace mdeout {

struct parsed_block {
  std::size_t body_from = 0;
  std::size_t body_to = 0;
  parse_result parsed; // of the body
  // Not a vector: zero-filling the worst case would touch pages that parsing never needs, and a
  // fresh page costs far more than the parsing of it.
  buffer<std::int32_t> values;
  std::size_t room = 0;
};

// Cuts and parses one block; order-independent.
void parse_block(const raw_block& b, parsed_block& p);

// Where a block's values go, decided by place.
struct placement {
  bool head_completed = false; // n and tar are known from this block on: set up the table
  bool straddles = false;      // a record that began before this block's body: (ip, word)
  std::int32_t straddle_ip = 0;
  std::int32_t straddle_word = 0;
  std::size_t record_from = 0; // whole records in the body's values: [record_from, record_to)
  std::size_t record_to = 0;
  std::uint64_t first_index = 0; // index among all values of values[record_from]
};

struct sequencer {
  head h;
  bool head_done = false;
  std::uint64_t next_index = 0; // index among all values of the next one
  std::uint64_t limit = 2;      // values due: the head, then 2 n
  bool ended = false;           // all values due were read, a read failed, or the input ended
  bool have_ip = false;         // a record whose word is still to come
  std::int32_t pending_ip = 0;
  std::int64_t records = 0;
  problem first;
  std::uint64_t problems = 0;
  int read_error = 0;  // a block could not be read: the run fails
  problem failed_read; // the read that ended the input, if one did (noted only while records are due)
  // The seam: a non-digit (absent at the very start) and the digits after it, squeezed.
  std::string seam;
  std::uint64_t seam_offset = 0;
  std::size_t seam_squeezed_at = 0; // text from here on sits seam_squeezed bytes further on
  std::uint64_t seam_squeezed = 0;
};

// In block order: places block b (parsed into p) among all values. Blocks after the end change
// nothing.
placement place(sequencer& q, const raw_block& b, const parsed_block& p);

// Notes count problems of which p is the first; the earliest in the input is kept.
void note(sequencer& q, const problem& p, std::uint64_t count = 1);

// The problem of the word at values[local] of block b's body, with global index `index`.
problem word_problem(const raw_block& b, const parsed_block& p, std::size_t local, std::uint64_t index,
                     std::int32_t word);

} // namespace mdeout
