// The threads of a whole run against each other: thousands of small threaded runs, for races a
// run hits once in thousands, and a block whose read is held back while the others go on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "input/input.hpp"
#include "run/plan/tally.hpp"
#include "run/threads/shared_run.hpp"
#include "support/in_process_run.hpp"
#include "support/model.hpp"
#include "support/run_cases.hpp"
#include "support/run_summary.hpp"
#include "support/temp_file.hpp"
#include "support/watchdog.hpp"

namespace {

using support::config;
using support::large_text;
using support::run_summary;

// Many small runs on many threads, one after the other, for races that a run hits once in
// thousands: a block handed in and never committed, a wake-up lost. Each must match the model and
// end; the watchdog fails the suite on the first that hangs.
TEST(run, thousands_of_small_threaded_runs_each_end_with_the_model_report) {
  support::watchdog dog(20);
  const std::string text = large_text(778, 3000, 2);
  const std::string want = support::summary(support::run_model(text));
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int k = 0; k < 3000 && std::chrono::steady_clock::now() < until; ++k) {
    const config c{k % 2 == 0 ? 8u : 3u, k % 3 == 0 ? std::size_t{64} : std::size_t{256}, k % 5 == 4};
    dog.current = "run " + std::to_string(k) + ", " + std::to_string(c.threads) + " threads, blocks of " +
                  std::to_string(c.block_bytes) + (c.as_stream ? ", as a stream" : "");
    const std::string got = run_summary(f, c);
    dog.runs.fetch_add(1);
    ASSERT_EQ(got, want) << dog.current;
  }
  std::fclose(f);
}

// A thread held up in the middle of a block (descheduled on a busy machine, or in a slow read)
// must not stop the others. The first reads of one block are held back until a number of reads
// of later blocks have happened, or for at most ten seconds, which counts as a failure: either
// the others never got that far without it (the run would wait for ever), or nobody read the
// held block again in its place.
#ifndef MDEOUT_PORTABLE_FILE
enum class then_read : std::uint8_t { whole, fails, half };
struct held_read {
  std::uint64_t offset = 0;                // the block held
  std::uint64_t release_after = 0;         // reads of later blocks before it is let go
  unsigned reads_held = 1;                 // its first reads held: 2 holds the second reading too
  then_read first_read = then_read::whole; // what its first read gives once let go
  std::atomic<unsigned> reads_of_block{0};
  std::atomic<std::uint64_t> later{0}; // reads of later blocks so far
  std::atomic<bool> timed_out{false};
};
held_read hold;

std::size_t read_holding(std::FILE* file, bool positional, char* into, std::size_t size, std::uint64_t offset,
                         int& error) {
  if (offset == hold.offset) {
    const unsigned nth = hold.reads_of_block.fetch_add(1);
    if (nth < hold.reads_held) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (hold.later.load() < hold.release_after) {
        if (std::chrono::steady_clock::now() > give_up) {
          hold.timed_out.store(true);
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    if (nth == 0 && hold.first_read == then_read::fails) {
      error = EIO; // as a flaky share may
      return 0;
    }
    // As a file that still grows, or a file system that returns a short read once.
    if (nth == 0 && hold.first_read == then_read::half) size /= 2;
  } else if (offset > hold.offset) {
    hold.later.fetch_add(1);
  }
  return mdeout::read_file(file, positional, into, size, offset, error);
}
#endif

TEST(run, a_held_up_block_stops_no_other_thread) {
#ifdef MDEOUT_PORTABLE_FILE
  GTEST_SKIP() << "no positional reads here: one stream, read by one thread at a time";
#else
  const std::string text = support::records_text(53, 20000, 700);
  const support::model_outcome want = support::run_model(text);
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  const std::size_t block = 64;
  const std::uint64_t blocks = (text.size() + block - 1) / block;
  const std::uint64_t held_block = 5;
  const support::model_outcome cut = support::run_model(text.substr(0, held_block * block + block / 2));
  for (const unsigned threads : {2u, 4u, 8u}) {
    const std::uint64_t budget = mdeout::slots_for(threads, block) - mdeout::copies_for(threads);
    ASSERT_GT(blocks, held_block + 2 * budget + 1) << "the input must outlast twice what may be read ahead";
    // The others read ahead the whole budget without it; then, held until the others have read
    // more than they may ahead, it must have been read again by a thread with nothing else to do,
    // and when that second reading is held too, read once more. The second reading stands
    // whatever the held read then gives: a failure, or half the block, which must not end the
    // input there (only what is committed may).
    struct held_case {
      std::uint64_t release_after;
      unsigned reads_held;
      then_read first_read;
    };
    for (const held_case c :
         {held_case{budget - threads, 1, then_read::whole}, held_case{2 * budget, 1, then_read::whole},
          held_case{2 * budget, 1, then_read::fails}, held_case{2 * budget, 1, then_read::half},
          held_case{2 * budget, 2, then_read::whole}, held_case{2 * budget, 2, then_read::half}}) {
      if (c.reads_held >= threads) continue; // every thread held: nobody is left to read it again
      SCOPED_TRACE(std::to_string(threads) + " threads, block " + std::to_string(held_block) + ", " +
                   std::to_string(c.reads_held) + " reads held until " + std::to_string(c.release_after) +
                   " later reads, then " +
                   (c.first_read == then_read::whole   ? "whole"
                    : c.first_read == then_read::fails ? "failing"
                                                       : "half"));
      hold.offset = held_block * block;
      hold.release_after = c.release_after;
      hold.reads_held = c.reads_held;
      hold.first_read = c.first_read;
      hold.reads_of_block.store(0);
      hold.later.store(0);
      hold.timed_out.store(false);
      std::string out;
      const mdeout::tally_result r =
          support::tally_file(f, support::reading_with({threads, block, false}, read_holding), out);
      EXPECT_GE(hold.reads_of_block.load(), c.reads_held);
      EXPECT_FALSE(hold.timed_out.load());
      EXPECT_EQ(r.read_error, 0);
      EXPECT_FALSE(r.unfinished);
      EXPECT_EQ(out, want.out);
      EXPECT_EQ(r.records, want.records);
      EXPECT_EQ(r.problems, want.problems.size());
    }
    // The other order: a short first read that nobody holds comes in first and is committed, so
    // the input ends where it ended; unless a second reading came first, on a busy machine.
    SCOPED_TRACE(std::to_string(threads) + " threads, block " + std::to_string(held_block) +
                 " read half at once");
    hold.release_after = 0;
    hold.reads_held = 0;
    hold.first_read = then_read::half;
    hold.reads_of_block.store(0);
    std::string out;
    const mdeout::tally_result r =
        support::tally_file(f, support::reading_with({threads, block, false}, read_holding), out);
    EXPECT_FALSE(r.unfinished);
    if (hold.reads_of_block.load() == 1 || r.records != want.records) {
      EXPECT_EQ(out, cut.out);
      EXPECT_EQ(r.records, cut.records);
      EXPECT_EQ(r.problems, cut.problems.size());
    } else {
      EXPECT_EQ(out, want.out);
    }
  }
  std::fclose(f);
#endif
}

} // namespace
