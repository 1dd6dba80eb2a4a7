// Everything that depends on input order is decided here, one block at a time and in block
// order: which values form the head and which the records, the record numbers, the problems and
// the first of them, and where the input ends. Blocks are parsed beforehand, each on its own and
// in any order (parse/block_parse.hpp); the seam between two bodies holds at most one number and
// is crossed here, in turn, in one call that hands back its number and the failed read after it,
// each with its offset (order/seam.hpp). So placing reads no text: place() alone takes the
// seam's number, then the body's values, in input order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/problems.hpp"
#include "core/words.hpp"
#include "input/input.hpp"
#include "order/seam.hpp"
#include "parse/block_parse.hpp"

namespace mdeout {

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
  // The head.
  head h;
  bool head_done = false;
  // Where the values stand.
  std::uint64_t next_index = 0; // index among all values of the next one
  std::uint64_t limit = 2;      // values due: the head, then 2 n
  bool ended = false;           // all values due were read, a read failed, or the input ended
  bool have_ip = false;         // a record whose word is still to come
  std::int32_t pending_ip = 0;
  std::int64_t records = 0;
  // What went wrong.
  problem_log problems;
  int read_error = 0;  // a block could not be read: the run fails
  problem failed_read; // the read that ended the input, if one did (noted only while records are due)
  // What lies between the last body and the next.
  seam between;
};

// In block order: places the block (parsed into `parsed`) among all values. Blocks after the end
// change nothing.
placement place(sequencer& sequence, const raw_block& block, const parsed_block& parsed);

// The problem of the word at values[local] of the block's body, with global index `index`.
problem word_problem(const raw_block& block, const parsed_block& parsed, std::size_t local,
                     std::uint64_t index, std::int32_t word);

} // namespace mdeout
