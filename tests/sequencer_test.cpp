// The sequencer on blocks cut by hand: a boundary inside a number, right after a sign, inside
// whitespace, on the n-th record, on a failed read, on a word outside the table, inside the head
// and across a digit run longer than a block. Each row names the records it must give and its
// first problem; every row is then cut at every single position and at every 1 to 5 bytes, and
// must give the same as one block of the whole text.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "run/route.hpp"
#include "support/printable.hpp"
#include "support/problem_names.hpp"

namespace {

mdeout::raw_block make_block(const std::string& text, std::size_t from, std::size_t to, std::uint64_t number,
                             bool last) {
  mdeout::raw_block b;
  b.room = to - from + mdeout::read_padding;
  b.bytes.reset(new char[b.room]);
  std::memcpy(b.bytes.get(), text.data() + from, to - from);
  std::memset(b.bytes.get() + (to - from), 0, mdeout::read_padding);
  b.size = to - from;
  b.number = number;
  b.offset = from;
  b.last = last;
  return b;
}

// Everything the sequencer decides over the given cuts, as one line: the head, the records in
// order (words outside the table included, as the sequencer hands them on) and the first problem.
std::string sequence(const std::string& text, const std::vector<std::size_t>& cuts) {
  mdeout::sequencer q;
  std::ostringstream records;
  std::size_t from = 0;
  mdeout::table s; // not tallying: routing only checks the words
  mdeout::word_batches batches;
  mdeout::problem_log outside;
  for (std::size_t k = 0; k <= cuts.size() && !q.ended; ++k) {
    const std::size_t to = k < cuts.size() ? cuts[k] : text.size();
    mdeout::block_slot slot;
    slot.raw = make_block(text, from, to, k, k == cuts.size());
    mdeout::parse_block(slot.raw, slot.parsed);
    const mdeout::placement pl = mdeout::place(q, slot.raw, slot.parsed);
    slot.placed = pl;
    if (pl.straddles) records << pl.straddle_ip << ":" << pl.straddle_word << " ";
    for (std::size_t i = pl.record_from; i < pl.record_to; i += 2)
      records << slot.parsed.values[i] << ":" << slot.parsed.values[i + 1] << " ";
    // Words outside the table in the body are the routing's to find, as in a run.
    mdeout::route_block(s, slot, batches, outside);
    from = to;
  }
  mdeout::note(q.problems, outside);
  std::ostringstream os;
  os << "n " << q.h.n << " tar " << q.h.tar << " records " << q.records << " [" << records.str() << "]";
  if (q.problems.count > 0)
    os << " " << support::name(q.problems.first_problem.kind) << ", record "
       << q.problems.first_problem.record << " at " << q.problems.first_problem.offset << " value "
       << q.problems.first_problem.value << " of " << q.problems.count;
  return os.str();
}

struct cut_case {
  const char* name;
  std::string text;
  std::vector<std::size_t> cuts;
  std::string want;
};

const std::vector<cut_case>& cases() {
  static const std::vector<cut_case> table = {
      {"inside_a_number", "3 1\n12345 7\n8 9\n10 11\n", {6}, "n 3 tar 1 records 3 [12345:7 8:9 10:11 ]"},
      {"right_after_a_sign", "2 1\n-5 7\n-8 9", {5, 9}, "n 2 tar 1 records 2 [-5:7 -8:9 ]"},
      {"sign_then_a_block_of_junk",
       "2 1\n5 7\n-x 9",
       {9},
       "n 2 tar 1 records 1 [5:7 ] not a number, record 2 at 8 value 0 of 1"},
      {"inside_whitespace", "2 1\n5      7\n8 9", {7, 9, 10}, "n 2 tar 1 records 2 [5:7 8:9 ]"},
      {"on_the_nth_record", "2 1\n5 7\n8 9\n10 x", {11, 12}, "n 2 tar 1 records 2 [5:7 8:9 ]"},
      {"on_a_failed_read",
       "2 1\n5 7\n8 x",
       {10},
       "n 2 tar 1 records 1 [5:7 ] not a number, record 2 at 10 value 0 of 1"},
      {"on_a_number_beyond_int32",
       "2 1\n5 7\n21474836480 1",
       {12},
       "n 2 tar 1 records 1 [5:7 ] out of range, record 2 at 8 value 0 of 1"},
      {"on_a_word_outside_the_table",
       "3 1\n5 1010\n8 9\n6 -1",
       {8, 17},
       "n 3 tar 1 records 3 [5:1010 8:9 6:-1 ] word outside the table, record 1 at 6 value 1010 of 2"},
      {"inside_the_head",
       "12 -3\n5 7",
       {1, 4},
       "n 12 tar -3 records 1 [5:7 ] negative tar, record 0 at 3 value -3 of 2"},
      {"a_digit_run_over_blocks",
       "1 1 -" + std::string(100, '0') + "5 7",
       {10, 20, 30, 40, 50, 105},
       "n 1 tar 1 records 1 [-5:7 ]"},
      {"a_long_run_beyond_int32",
       "1 1 " + std::string(90, '1') + " 7",
       {10, 40, 95},
       "n 1 tar 1 records 0 [] out of range, record 1 at 4 value 0 of 1"},
      {"the_end_inside_whitespace",
       "2 1\n5 7\n8   ",
       {10, 11},
       "n 2 tar 1 records 1 [5:7 ] the input ends, record 2 at 12 value 0 of 1"},
      {"the_end_right_after_a_number",
       "2 1\n5 7\n88",
       {9},
       "n 2 tar 1 records 1 [5:7 ] the input ends, record 2 at 10 value 0 of 1"},
      {"a_head_that_leaves_nothing_due", "0 5 junk", {1, 2}, "n 0 tar 5 records 0 []"},
      {"an_empty_block_at_the_end", "1 1 5 7", {7}, "n 1 tar 1 records 1 [5:7 ]"},
  };
  return table;
}

TEST(sequencer, hand_made_cuts_give_the_records_and_problem_of_the_whole) {
  for (const cut_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string whole = sequence(c.text, {});
    EXPECT_EQ(whole, c.want) << "one block";
    EXPECT_EQ(sequence(c.text, c.cuts), c.want) << "the row's cuts";
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      EXPECT_EQ(sequence(c.text, {at}), whole)
          << "cut at " << at << " of \"" << support::printable(c.text, 200) << "\"";
    }
    for (std::size_t every = 1; every <= 5; ++every) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = every; at < c.text.size(); at += every) cuts.push_back(at);
      EXPECT_EQ(sequence(c.text, cuts), whole) << "cut every " << every << " bytes";
    }
  }
}

// Once the input has ended, later blocks change nothing, even a block that failed to be read.
TEST(sequencer, blocks_after_the_end_change_nothing) {
  mdeout::sequencer q;
  const std::string text = "1 1 5 7 8 9";
  mdeout::raw_block b = make_block(text, 0, 8, 0, false);
  mdeout::parsed_block p;
  mdeout::parse_block(b, p);
  mdeout::place(q, b, p);
  ASSERT_TRUE(q.ended);
  b = make_block(text, 8, text.size(), 1, true);
  b.error = 5;
  mdeout::parse_block(b, p);
  const mdeout::placement pl = mdeout::place(q, b, p);
  EXPECT_EQ(pl.record_to, pl.record_from);
  EXPECT_FALSE(pl.straddles);
  EXPECT_EQ(q.read_error, 0);
  EXPECT_EQ(q.records, 1);
}

} // namespace
