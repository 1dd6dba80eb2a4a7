// What a run found in its input: the head, and the problems with their places. Shared by the
// sequencer that finds them, the messages that name them and the tests.
#pragma once

#include <cstdint>

namespace mdeout {

struct head {
  std::int32_t n = 0;
  std::int32_t tar = 0;
};

enum class item_kind : std::uint8_t { n, tar, ip, word };

// One kind per failure. After a read failure nothing more is read; the other two let the run
// go on.
enum class problem_kind : std::uint8_t {
  none,
  input_ends,         // nothing but whitespace where a number was due
  not_a_number,       // no digit after the whitespace and an optional sign
  out_of_range,       // a number beyond int32
  negative_tar,       // every word qualifies
  word_outside_table, // the record is skipped
};

inline bool is_read_failure(problem_kind k) {
  return k == problem_kind::input_ends || k == problem_kind::not_a_number || k == problem_kind::out_of_range;
}

struct problem {
  problem_kind kind = problem_kind::none;
  item_kind item = item_kind::n;
  std::int64_t record = 0;  // 1-based, for ip and word
  std::uint64_t offset = 0; // byte offset of the item in the file
  std::int32_t value = 0;   // the negative tar, or the word outside the table
  std::uint64_t index = 0;  // position among all values read; orders problems
};

// The problems found so far: how many, and the earliest in the input. The sequencer keeps one,
// each routing thread its own; they are merged once the threads are done, and the merge is the
// same in any order.
struct problem_log {
  problem first_problem;
  std::uint64_t count = 0;
};

// Whether a problem at `index` among all values read would be the log's first: the earliest in
// the input is the one kept, whatever order problems are found in.
inline bool would_be_first(const problem_log& log, std::uint64_t index) {
  return log.count == 0 || index < log.first_problem.index;
}

// Notes count problems of which p is the first.
inline void note(problem_log& log, const problem& p, std::uint64_t count = 1) {
  if (count == 0) return;
  if (would_be_first(log, p.index)) log.first_problem = p;
  log.count += count;
}

inline void note(problem_log& log, const problem_log& other) { note(log, other.first_problem, other.count); }

} // namespace mdeout
