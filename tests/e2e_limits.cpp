// The built program under address-space caps (RLIMIT_AS, as ulimit -v and batch schedulers set
// it): running out of memory ends the run with status 2 and one line, never a crash, and every
// CPU gives the report wherever one CPU does. Linux only, and not under the sanitizers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/data.hpp"
#include "core/address_space.hpp"
#include "support/e2e_inputs.hpp"
#include "support/launcher.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using support::expect_one_line;
using support::launch;
using support::on_windows;
using support::ran;
using support::read_bytes;
using support::run_program;
using support::temp_dir;
using support::write_bytes;

// Running out of memory anywhere, in the table or in any thread's buffers, ends the run with
// status 2 and one line, never with an abort. The input keeps every pair (no word reaches tar)
// and is large enough for the many-thread road. The caps run from 16 MiB, well above what
// loading the program takes, to 96 MiB; under most of them some threads cannot even start.
TEST(e2e_limits, out_of_memory_ends_with_a_message_not_a_crash) {
#ifdef MDEOUT_E2E_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than any cap here";
#endif
  if (on_windows()) GTEST_SKIP() << "address-space caps are a Linux test";
  std::mt19937_64 rng(11);
  const int n = 1200000;
  std::string text = std::to_string(n) + " " + std::to_string(n) + "\n";
  text.reserve(20u << 20);
  for (int k = 0; k < n; ++k) {
    text += std::to_string(static_cast<std::int32_t>(rng()));
    text += ' ';
    text += std::to_string(1 + rng() % 110);
    text += '\n';
  }
  temp_dir t;
  ASSERT_GT(text.size(), mdeout::min_bytes_for_threads + mdeout::bytes_per_thread);
  write_bytes(t.dir / "tolvane.in", text);
  const ran free_run = run_program(t.dir, t.base, {});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  ASSERT_EQ(read_bytes(t.dir / "tolvane.out"), "");

  // Each capped run finds a report of its own there: a run that ends with status 2 leaves it
  // byte for byte, also one that the ordinary user may write but not read.
  const fs::path out = t.dir / "tolvane.out";
  const std::string before = std::string("the report before\r\n\0", 20);
  int ran_out = 0;
  for (std::uint64_t mib = 4; mib <= 96; mib += 4) {
    for (const bool write_only : {false, true}) {
      SCOPED_TRACE("address space capped at " + std::to_string(mib) + " MiB" +
                   (write_only ? ", a write-only report before, as an ordinary user" : ""));
      fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
      write_bytes(out, before);
      if (write_only) {
        support::hand_to_ordinary_user(t.dir);
        fs::permissions(out, fs::perms::owner_write);
      }
      const ran got = run_program(t.dir, t.base, {}, launch{mib << 20, write_only});
      if (got.status == 0) {
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_bytes(out), "");
        continue;
      }
      // A program linked to shared libraries may not even load under the tightest caps: the
      // cap tests nothing of it then.
      if (got.status == 127 && got.err.find("error while loading shared libraries") != std::string::npos) {
        EXPECT_EQ(read_bytes(out), before) << "tolvane.out was touched";
        continue;
      }
      ++ran_out;
      EXPECT_EQ(got.status, 2) << got.err;
      expect_one_line(got.err);
      EXPECT_NE(got.err.find("out of memory"), std::string::npos) << got.err;
      ASSERT_TRUE(fs::is_regular_file(out)) << "tolvane.out is gone";
      EXPECT_EQ(read_bytes(out), before) << "tolvane.out was touched";
    }
  }
  EXPECT_GT(ran_out, 0) << "no cap was tight enough to test anything";
}

// An input shaped like one of the benchmark's sets (bench/data.hpp), at a test's size: tar at the
// median distinct count of the words 1..110, as bench/generate.cpp sets it, and the report that
// follows from the distinct counts.
struct shaped_input {
  std::string text;
  std::string report;
};

// tar_at_most: tar at the largest distinct count instead, so that all but the largest sets are
// held to the end.
shaped_input shaped_like(char set, std::uint64_t records, bool tar_at_most = false) {
  bench::shape shape;
  if (!bench::find_shape(set, shape)) ADD_FAILURE() << "no set " << set;
  std::vector<std::vector<std::int32_t>> ips(111);
  std::string body(records * bench::max_record_bytes, '\0');
  char* end = bench::put_records(body.data(), shape, 1, 0, records);
  body.resize(static_cast<std::size_t>(end - body.data()));
  for (std::uint64_t i = 0; i < records; ++i) {
    const bench::record r = bench::record_at(shape, 1, i);
    if (r.word >= 1 && r.word <= 110) ips[static_cast<std::size_t>(r.word)].push_back(r.ip);
  }
  std::vector<std::size_t> counts(111, 0);
  for (std::size_t w = 1; w <= 110; ++w) {
    std::sort(ips[w].begin(), ips[w].end());
    counts[w] = static_cast<std::size_t>(std::unique(ips[w].begin(), ips[w].end()) - ips[w].begin());
  }
  std::vector<std::size_t> sorted(counts.begin() + 1, counts.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t tar = tar_at_most ? sorted.back() : sorted[sorted.size() / 2];
  shaped_input made;
  made.text = std::to_string(records) + " " + std::to_string(tar) + "\n" + body;
  for (std::size_t w = 1; w <= 110; ++w) {
    if (counts[w] >= tar) made.report += std::to_string(w);
  }
  return made;
}

// Threads are for speed: under an address-space cap, the program on every CPU gives the report
// wherever the same program on one CPU (its one-thread road) gives it, whatever the threads
// cannot have costing time, not the run. Inputs shaped like the benchmark's sets A (dense ips,
// only reported words), C (sparse ips, every word of the table) and E (sparse ips, only reported
// words, the most pairs to hold), each of some 28 MB, enough for several threads. A capped run that fails,
// on either road, ends with status 2 and the out-of-memory line, and leaves the report before
// byte for byte.
TEST(e2e_limits, every_cpu_manages_wherever_one_cpu_does) {
#ifdef MDEOUT_E2E_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than any cap here";
#endif
  if (on_windows()) GTEST_SKIP() << "address-space caps are a Linux test";
  struct set_case {
    char name;
    std::uint64_t records;
  };
  const std::string before = std::string("the report before\r\n\0", 20);
  const std::uint64_t caps_mib[] = {16, 24, 32, 48, 64, 80, 96, 128, 192, 256};
  int one_cpu_fits = 0;
  for (const set_case c : {set_case{'A', 2800000}, set_case{'C', 2000000}, set_case{'E', 2000000}}) {
    SCOPED_TRACE(std::string("shaped like set ") + c.name);
    const shaped_input input = shaped_like(c.name, c.records);
    ASSERT_NE(input.report, "");
    ASSERT_GT(input.text.size(), mdeout::min_bytes_for_threads + 3 * mdeout::bytes_per_thread);
    temp_dir t;
    write_bytes(t.dir / "tolvane.in", input.text);
    const fs::path out = t.dir / "tolvane.out";
    const ran free_run = run_program(t.dir, t.base, {});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    ASSERT_EQ(read_bytes(out), input.report);
    // A run gives the report, or fails as it should: whether it gave the report.
    const auto capped_run = [&](std::uint64_t mib, bool one_cpu) {
      write_bytes(out, before);
      launch how;
      how.address_space = mib << 20;
      how.one_cpu = one_cpu;
      const ran got = run_program(t.dir, t.base, {}, how);
      if (got.status == 0) {
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_bytes(out), input.report);
        return true;
      }
      EXPECT_EQ(got.status, 2) << got.err;
      expect_one_line(got.err);
      EXPECT_NE(got.err.find("out of memory"), std::string::npos) << got.err;
      EXPECT_EQ(read_bytes(out), before) << "tolvane.out was touched";
      return false;
    };
    // More room never hurts: once a cap gives the report, every larger one does, on either road.
    bool one_cpu_fitted = false;
    bool every_cpu_fitted = false;
    for (const std::uint64_t mib : caps_mib) {
      SCOPED_TRACE("address space capped at " + std::to_string(mib) + " MiB");
      const bool one_cpu = capped_run(mib, true);
      const bool every_cpu = capped_run(mib, false);
      if (one_cpu) {
        ++one_cpu_fits;
        EXPECT_TRUE(every_cpu) << "one CPU gave the report, every CPU did not";
      }
      EXPECT_TRUE(one_cpu || !one_cpu_fitted) << "one CPU gave the report under a smaller cap";
      EXPECT_TRUE(every_cpu || !every_cpu_fitted) << "every CPU gave the report under a smaller cap";
      one_cpu_fitted = one_cpu_fitted || one_cpu;
      every_cpu_fitted = every_cpu_fitted || every_cpu;
    }
  }
  EXPECT_GT(one_cpu_fits, 0) << "no cap was wide enough to test anything";
}

// The program on a shaped input under caps in steps of 1 MiB, on one CPU and on every CPU.
struct capped_runs {
  const shaped_input* input = nullptr;
  temp_dir t;
  std::string before = std::string("the report before\r\n\0", 20);

  explicit capped_runs(const shaped_input& shaped) : input(&shaped) {
    write_bytes(t.dir / "tolvane.in", shaped.text);
  }

  // Whether the run under the cap gave the report; a run that fails must fail as it should.
  bool gives_report(std::uint64_t mib, bool one_cpu) {
    const fs::path out = t.dir / "tolvane.out";
    write_bytes(out, before);
    launch how;
    how.address_space = mib << 20;
    how.one_cpu = one_cpu;
    const ran got = run_program(t.dir, t.base, {}, how);
    if (got.status == 0) {
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(read_bytes(out), input->report);
      return true;
    }
    EXPECT_EQ(got.status, 2) << got.err;
    expect_one_line(got.err);
    EXPECT_NE(got.err.find("out of memory"), std::string::npos) << got.err;
    EXPECT_EQ(read_bytes(out), before) << "tolvane.out was touched";
    return false;
  }

  // The smallest cap in MiB, from low (which fails) to high (which gives the report), under
  // which one CPU gives the report, found by halving, as if more room never hurt: the caps
  // around it are then run one by one.
  std::uint64_t smallest_for_one_cpu(std::uint64_t low, std::uint64_t high) {
    while (high - low > 1) {
      const std::uint64_t mid = low + (high - low) / 2;
      (gives_report(mid, true) ? high : low) = mid;
    }
    return high;
  }

  // Cap by cap, in ascending order: every CPU gives the report wherever one CPU does, and once a
  // cap gives it, every larger one does, on either road. Returns the caps one CPU passed.
  int check_caps(const std::vector<std::uint64_t>& caps_mib) {
    bool one_cpu_fitted = false;
    bool every_cpu_fitted = false;
    int one_cpu_fits = 0;
    for (const std::uint64_t mib : caps_mib) {
      SCOPED_TRACE("address space capped at " + std::to_string(mib) + " MiB");
      const bool one_cpu = gives_report(mib, true);
      const bool every_cpu = gives_report(mib, false);
      if (one_cpu) {
        ++one_cpu_fits;
        EXPECT_TRUE(every_cpu) << "one CPU gave the report, every CPU did not";
      }
      EXPECT_TRUE(one_cpu || !one_cpu_fitted) << "one CPU gave the report under a smaller cap";
      EXPECT_TRUE(every_cpu || !every_cpu_fitted) << "every CPU gave the report under a smaller cap";
      one_cpu_fitted = one_cpu_fitted || one_cpu;
      every_cpu_fitted = every_cpu_fitted || every_cpu;
    }
    return one_cpu_fits;
  }
};

// Where the sets fill the cap, the threaded attempt runs out and the file is tallied again on one
// thread, which must then have all the room one thread has alone: the threads' stacks, pools and
// heap given back, the heap taking its chunks as a fresh one would. Shaped like the benchmark's
// sets A (dense ips, bitmap sets, whose band rises slowly with the records: some 34 MiB at 16M
// records, 158 MB) and E (sparse ips, the most pairs to hold: some 39 MiB at 7M records, 98 MB),
// large enough that the band lies above the cap from which a run starts 2 threads, and that the
// fault shows: with the stacks of ended threads left mapped, or the heap the threads grew kept,
// one CPU gives the report 1 to 4 MiB
// below where every CPU does. The band is found on one CPU, then the caps around it are run one
// by one, both roads at each.
TEST(e2e_limits, every_cpu_manages_wherever_one_cpu_does_in_the_band_where_the_sets_fill_the_cap) {
#ifdef MDEOUT_E2E_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than any cap here";
#endif
  if (on_windows()) GTEST_SKIP() << "address-space caps are a Linux test";
  struct set_case {
    char name;
    std::uint64_t records;
  };
  for (const set_case c : {set_case{'A', 16000000}, set_case{'E', 7000000}}) {
    SCOPED_TRACE(std::string("shaped like set ") + c.name + ", " + std::to_string(c.records) + " records");
    const shaped_input input = shaped_like(c.name, c.records);
    ASSERT_NE(input.report, "");
    capped_runs runs(input);
    // Some 2 MiB load the program; the sets fill far less than 256 MiB.
    ASSERT_FALSE(runs.gives_report(16, true));
    ASSERT_TRUE(runs.gives_report(256, true));
    const std::uint64_t band = runs.smallest_for_one_cpu(16, 256);
    SCOPED_TRACE("one CPU gives the report from " + std::to_string(band) + " MiB on");
    // Below 32 MiB a run starts no second thread, and every CPU would be one CPU.
    ASSERT_GE(band, 2 * mdeout::address_space_per_thread >> 20) << "the sets fill too small a cap";
    std::vector<std::uint64_t> caps;
    for (std::uint64_t mib = band - 3; mib <= band + 5; ++mib) caps.push_back(mib);
    EXPECT_GT(runs.check_caps(caps), 0);
  }
}

// The same on an input whose sets fill most of a cap of a few hundred MiB: shaped like E at 24M
// records (336 MB, some 24M distinct pairs), tar at the largest set, so that every other set is
// held to the end. There a run on every CPU starts a dozen threads or more, each of which, given
// a heap arena of its own, would keep 64 MiB of address space for the rest of the process (and
// take 128 MiB for a moment to align it): more room, more threads, and the run can fail where
// less room let it through. The caps in steps of 1 MiB around where one CPU gives the report,
// then every 32 MiB up to 512 MiB.
TEST(e2e_limits, more_room_never_fails_a_run_that_less_room_let_through_up_to_512_mib) {
#ifdef MDEOUT_E2E_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than any cap here";
#endif
  if (on_windows()) GTEST_SKIP() << "address-space caps are a Linux test";
  const shaped_input input = shaped_like('E', 24000000, true);
  ASSERT_NE(input.report, "");
  capped_runs runs(input);
  ASSERT_FALSE(runs.gives_report(16, true));
  ASSERT_TRUE(runs.gives_report(512, true));
  const std::uint64_t band = runs.smallest_for_one_cpu(16, 512);
  SCOPED_TRACE("one CPU gives the report from " + std::to_string(band) + " MiB on");
  // Most of the room goes to the sets: the threads' own share (address_space_per_thread each)
  // is then small beside theirs.
  ASSERT_GE(band, std::uint64_t{96}) << "the sets fill too small a cap";
  std::vector<std::uint64_t> caps;
  for (std::uint64_t mib = band - 3; mib <= band + 5; ++mib) caps.push_back(mib);
  for (std::uint64_t mib = (band + 5) / 32 * 32 + 32; mib <= 512; mib += 32) caps.push_back(mib);
  EXPECT_GT(runs.check_caps(caps), 0);
}

} // namespace
