// The plan of a run (run/plan/plan.hpp), row by row from its settings and the input's facts.

#include <gtest/gtest.h>

#include <cstdint>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "input/input.hpp"
#include "run/plan/plan.hpp"

namespace {

// The road a run takes, from its settings and what is known of the input, row by row. The whole
// runs of the other files cannot see a wrong choice: every road gives the same report, only
// slower, or failing where it need not (a map or too many threads under an address-space limit).
TEST(road, is_chosen_from_the_settings_and_the_input) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  constexpr std::uint64_t all = UINT64_MAX;
  using mdeout::map_from;
  using mdeout::map_use;
  struct row {
    const char* what;
    unsigned threads; // asked
    map_use map;
    bool as_stream;
    std::uint64_t size; // UINT64_MAX: unknown
    bool regular;
    unsigned cpus;
    std::uint64_t limit;
    // the road
    bool positional;
    unsigned road_threads;
    std::uint64_t blocks_alone;
    map_from road_map;
    bool again_alone;
    map_from map_again;
    bool attempt_apart;
  };
  const row rows[] = {
      {"a pipe", 0, map_use::alone, false, all, false, 8, all, false, 8, 4, map_from::none, false,
       map_from::none, false},
      {"a pipe under a 32 MiB limit", 0, map_use::alone, false, all, false, 8, 32 * mib, false, 2, 4,
       map_from::none, false, map_from::none, false},
      {"a file under a block and its padding", 0, map_use::alone, false, 1000, true, 8, all, true, 1, all,
       map_from::none, false, map_from::none, false},
      {"a small file", 0, map_use::alone, false, 7 * mib, true, 8, all, true, 1, all, map_from::block1, false,
       map_from::block1, false},
      {"a file that pays for 5 threads", 0, map_use::alone, false, 20 * mib, true, 8, all, true, 5, 1,
       map_from::none, true, map_from::block1, false},
      {"a large file", 0, map_use::alone, false, 1000 * mib, true, 8, all, true, 8, 1, map_from::none, true,
       map_from::block1, false},
      {"a large file on one CPU", 0, map_use::alone, false, 1000 * mib, true, 1, all, true, 1, all,
       map_from::block1, false, map_from::block1, false},
      {"a large file under a 64 MiB limit", 0, map_use::alone, false, 1000 * mib, true, 8, 64 * mib, true, 4,
       1, map_from::none, true, map_from::none, true},
      {"a small file under a limit", 0, map_use::alone, false, 7 * mib, true, 8, 1024 * mib, true, 1, all,
       map_from::none, false, map_from::none, false},
      {"a large file on one thread", 1, map_use::alone, false, 1000 * mib, true, 8, all, true, 1, all,
       map_from::block1, false, map_from::block1, false},
      {"a small file on 3 threads", 3, map_use::alone, false, 7 * mib, true, 8, all, true, 3, 1,
       map_from::none, true, map_from::block1, false},
      {"a large file mapped always", 0, map_use::always, false, 1000 * mib, true, 8, all, true, 8, 1,
       map_from::block0, true, map_from::block0, false},
      {"a small file never mapped", 0, map_use::never, false, 7 * mib, true, 8, all, true, 1, all,
       map_from::none, false, map_from::none, false},
      {"a large file read as a stream", 0, map_use::always, true, 1000 * mib, true, 8, all, false, 8, 1,
       map_from::none, false, map_from::none, false},
      // On and beside every threshold: threads from 8 MiB on (min_bytes_for_threads), one per
      // whole 4 MiB of the file (bytes_per_thread, rounded down), one per whole 16 MiB of a limit
      // (address_space_per_thread), a map only from a block and its padding on and only with no
      // limit at all.
      {"a file a byte under the size for threads", 0, map_use::alone, false, 8 * mib - 1, true, 8, all, true,
       1, all, map_from::block1, false, map_from::block1, false},
      {"a file at the size for threads", 0, map_use::alone, false, 8 * mib, true, 8, all, true, 2, 1,
       map_from::none, true, map_from::block1, false},
      {"a 9 MiB file: 2 whole shares", 0, map_use::alone, false, 9 * mib, true, 8, all, true, 2, 1,
       map_from::none, true, map_from::block1, false},
      {"a file a byte under 3 shares", 0, map_use::alone, false, 12 * mib - 1, true, 8, all, true, 2, 1,
       map_from::none, true, map_from::block1, false},
      {"a file of 3 shares", 0, map_use::alone, false, 12 * mib, true, 8, all, true, 3, 1, map_from::none,
       true, map_from::block1, false},
      {"a file of 8 shares on 8 CPUs", 0, map_use::alone, false, 32 * mib, true, 8, all, true, 8, 1,
       map_from::none, true, map_from::block1, false},
      {"a file of 9 shares on 8 CPUs", 0, map_use::alone, false, 36 * mib, true, 8, all, true, 8, 1,
       map_from::none, true, map_from::block1, false},
      {"a large file under a limit a byte under 2 threads' room", 0, map_use::alone, false, 1000 * mib, true,
       8, 32 * mib - 1, true, 1, all, map_from::none, false, map_from::none, false},
      {"a large file under a limit of 2 threads' room", 0, map_use::alone, false, 1000 * mib, true, 8,
       32 * mib, true, 2, 1, map_from::none, true, map_from::none, true},
      {"a large file under a limit a byte under 3 threads' room", 0, map_use::alone, false, 1000 * mib, true,
       8, 48 * mib - 1, true, 2, 1, map_from::none, true, map_from::none, true},
      {"a large file under a limit of 3 threads' room", 0, map_use::alone, false, 1000 * mib, true, 8,
       48 * mib, true, 3, 1, map_from::none, true, map_from::none, true},
      {"a large file under a limit below one thread's room", 0, map_use::alone, false, 1000 * mib, true, 8,
       16 * mib - 1, true, 1, all, map_from::none, false, map_from::none, false},
      {"a large file under the highest limit there is", 0, map_use::alone, false, 1000 * mib, true, 8,
       all - 1, true, 8, 1, map_from::none, true, map_from::none, true},
      {"a pipe under a limit a byte under 3 threads' room", 0, map_use::alone, false, all, false, 8,
       48 * mib - 1, false, 2, 4, map_from::none, false, map_from::none, false},
      {"a file a byte under a block and its padding, mapped always", 0, map_use::always, false,
       mdeout::default_block_bytes + mdeout::read_padding - 1, true, 8, all, true, 1, all, map_from::none,
       false, map_from::none, false},
      {"a file of a block and its padding, mapped always", 0, map_use::always, false,
       mdeout::default_block_bytes + mdeout::read_padding, true, 8, all, true, 1, all, map_from::block0,
       false, map_from::block0, false},
      {"a file of a block and its padding", 0, map_use::alone, false,
       mdeout::default_block_bytes + mdeout::read_padding, true, 8, all, true, 1, all, map_from::block1,
       false, map_from::block1, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    mdeout::run_settings settings;
    settings.threads = w.threads;
    settings.map = w.map;
    settings.as_stream = w.as_stream;
    mdeout::input_facts facts;
    facts.size = w.size;
    facts.regular = w.regular;
    facts.cpus = w.cpus;
    facts.address_space_limit = w.limit;
    const mdeout::run_plan r = mdeout::plan_run(settings, facts);
    EXPECT_EQ(r.positional, w.positional);
    EXPECT_EQ(r.threads, w.road_threads);
    EXPECT_EQ(r.blocks_alone, w.blocks_alone);
    EXPECT_EQ(r.map, w.road_map);
    EXPECT_EQ(r.again_alone, w.again_alone);
    EXPECT_EQ(r.map_again, w.map_again);
    EXPECT_EQ(r.attempt_apart, w.attempt_apart);
    EXPECT_EQ(r.sets_budget, w.limit / 2); // half the limit, never all of it
  }
}

// The retry after threads ran out is a run alone on the same input, with the room the first
// plan gave it: a retry that lost the sets' budget would reserve past an address-space limit.
TEST(road, the_retry_alone_keeps_what_the_plan_gave_the_memory) {
  mdeout::run_settings settings;
  mdeout::input_facts facts;
  facts.size = std::uint64_t{1000} << 20;
  facts.regular = true;
  facts.cpus = 8;
  for (const std::uint64_t limit : {std::uint64_t{64} << 20, std::uint64_t{UINT64_MAX}}) {
    facts.address_space_limit = limit;
    mdeout::run_plan first = mdeout::plan_run(settings, facts);
    first.memory_left_to_exit = true;
    ASSERT_TRUE(first.again_alone);
    const mdeout::run_plan again = mdeout::plan_again_alone(first);
    EXPECT_EQ(again.threads, 1u);
    EXPECT_EQ(again.blocks_alone, UINT64_MAX);
    EXPECT_EQ(again.positional, first.positional);
    EXPECT_EQ(again.map, first.map_again);
    EXPECT_FALSE(again.again_alone);
    EXPECT_EQ(again.sets_budget, first.sets_budget);
    EXPECT_EQ(again.memory_left_to_exit, first.memory_left_to_exit);
  }
}

} // namespace
