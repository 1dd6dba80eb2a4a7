// The lines on standard error, exactly: every example line of the README's "Exit status and
// messages", and the singular and plural of each count. A word changed anywhere in a message
// must fail here. The system's reasons are glibc's texts, so this runs on Linux.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "app/messages.hpp"
#include "core/problems.hpp"

namespace {

using mdeout::item_kind;
using mdeout::problem_kind;

// A run with n records due, `records` read in full, and `problems` problems of which the first
// is the one given.
mdeout::tally_result run(std::int32_t n, std::int64_t records, std::uint64_t problems,
                         mdeout::problem first) {
  mdeout::tally_result r;
  r.h.n = n;
  r.records = records;
  r.problems = problems;
  r.first_problem = first;
  return r;
}

mdeout::problem read_failed(problem_kind failure, item_kind item, std::int64_t record, std::uint64_t offset) {
  mdeout::problem p;
  p.kind = failure;
  p.item = item;
  p.record = record;
  p.offset = offset;
  return p;
}

mdeout::problem with_value(problem_kind kind, item_kind item, std::int64_t record, std::uint64_t offset,
                           std::int32_t value) {
  mdeout::problem p;
  p.kind = kind;
  p.item = item;
  p.record = record;
  p.offset = offset;
  p.value = value;
  return p;
}

TEST(messages, input_problems_word_for_word) {
  struct row {
    mdeout::tally_result result;
    const char* line;
  };
  const row rows[] = {
      // The README's examples.
      {run(3, 2, 1, read_failed(problem_kind::input_ends, item_kind::ip, 3, 11)),
       "mdeout: tolvane.in: byte 11: record 3 of 3, ip: the file ends where a number is due; 2 records read"},
      {run(3, 1, 1, read_failed(problem_kind::not_a_number, item_kind::word, 2, 10)),
       "mdeout: tolvane.in: byte 10: record 2 of 3, word: not a number; 1 record read"},
      {run(2, 1, 1, read_failed(problem_kind::out_of_range, item_kind::ip, 2, 8)),
       "mdeout: tolvane.in: byte 8: record 2 of 2, ip: number beyond the 32-bit range; 1 record read"},
      {run(2, 2, 1, with_value(problem_kind::negative_tar, item_kind::tar, 0, 2, -1)),
       "mdeout: tolvane.in: byte 2: tar: negative threshold -1, so every word qualifies"},
      {run(3, 3, 2, with_value(problem_kind::word_outside_table, item_kind::word, 2, 10, 1010)),
       "mdeout: tolvane.in: byte 10: record 2 of 3, word: word 1010 outside 0..1009, record skipped (and 1 "
       "more problem)"},
      // The head, no record read, plurals, and the extremes of each number.
      {run(0, 0, 1, read_failed(problem_kind::out_of_range, item_kind::n, 0, 0)),
       "mdeout: tolvane.in: byte 0: n: number beyond the 32-bit range; 0 records read"},
      {run(5, 0, 1, read_failed(problem_kind::input_ends, item_kind::tar, 0, 1)),
       "mdeout: tolvane.in: byte 1: tar: the file ends where a number is due; 0 records read"},
      {run(4, 0, 3, with_value(problem_kind::negative_tar, item_kind::tar, 0, 2, -2147483647 - 1)),
       "mdeout: tolvane.in: byte 2: tar: negative threshold -2147483648, so every word qualifies (and 2 more "
       "problems)"},
      {run(2147483647, 2147483646, 18446744073709551615u,
           with_value(problem_kind::word_outside_table, item_kind::word, 2147483647, 18446744073709551615u,
                      -2147483647 - 1)),
       "mdeout: tolvane.in: byte 18446744073709551615: record 2147483647 of 2147483647, word: word "
       "-2147483648 "
       "outside 0..1009, record skipped (and 18446744073709551614 more problems)"},
      {run(7, 5, 2, read_failed(problem_kind::not_a_number, item_kind::ip, 6, 40)),
       "mdeout: tolvane.in: byte 40: record 6 of 7, ip: not a number; 5 records read (and 1 more problem)"},
  };
  for (const row& r : rows) EXPECT_EQ(mdeout::describe_problems(r.result), r.line);
}

TEST(messages, file_failures_word_for_word) {
  struct row {
    const char* file;
    const char* action;
    int error;
    const char* line;
  };
  const row rows[] = {
      {mdeout::input_name, "cannot open", ENOENT,
       "mdeout: tolvane.in: cannot open: No such file or directory"},
      {mdeout::input_name, "cannot read", EISDIR, "mdeout: tolvane.in: cannot read: Is a directory"},
      {mdeout::output_name, "cannot write", ENOSPC,
       "mdeout: tolvane.out: cannot write: No space left on device"},
      {mdeout::output_name, "cannot open", EISDIR, "mdeout: tolvane.out: cannot open: Is a directory"},
      // No errno from the library: -1, or 0 when a call failed without setting it.
      {mdeout::output_name, "cannot write", -1, "mdeout: tolvane.out: cannot write: unknown error"},
      {mdeout::input_name, "cannot read", 0, "mdeout: tolvane.in: cannot read: unknown error"},
  };
  for (const row& r : rows) EXPECT_EQ(mdeout::describe_io_failure(r.file, r.action, r.error), r.line);
  EXPECT_STREQ(mdeout::out_of_memory_text, "mdeout: out of memory while tallying the records");
}

} // namespace
