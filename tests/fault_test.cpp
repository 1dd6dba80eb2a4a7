// Failures injected at every point a small run reaches, as a database's test suite does it: the
// k-th allocation fails (operator new, replaced in this executable alone), for every k the run
// makes, once or from then on; and the k-th read fails. Every such run, on 1 to 8 threads and on
// both reading roads, must end with the model's report or with the failure said (out of memory,
// or the read's error), never with a wrong report, never unfinished, and within a bounded time: a
// watchdog ends the whole test with the run it was in when one hangs. Under AddressSanitizer
// (the debug preset) nothing may leak either. The program's own road, report included, runs in
// child processes: status 0 or 1 with the right tolvane.out, or status 2 with one line and the
// old tolvane.out untouched.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "app/messages.hpp"
#include "app/program.hpp"
#include "input/input.hpp"
#include "run/tuning.hpp"
#include "support/in_process_run.hpp"
#include "support/model.hpp"
#include "support/run_summary.hpp"
#include "support/scratch_dir.hpp"
#include "support/watchdog.hpp"

// operator new and delete are replaced together below, both over malloc and free; g++ sees a
// free of what its own idea of new returned and warns, wrongly here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// The allocations from now on that succeed before one fails; negative: none fails.
std::atomic<long> allocations_before_failure{-1};
std::atomic<bool> failures_go_on{false}; // every allocation after the first failure fails too
std::atomic<long> allocations_counted{0};

bool allocation_fails() {
  allocations_counted.fetch_add(1, std::memory_order_relaxed);
  long left = allocations_before_failure.load(std::memory_order_relaxed);
  for (;;) {
    if (left < 0) return false;
    if (left == 0) {
      if (failures_go_on.load(std::memory_order_relaxed)) return true;
      // Once: the one that takes the count from 0 to disarmed fails.
      if (allocations_before_failure.compare_exchange_weak(left, -1)) return true;
      continue;
    }
    if (allocations_before_failure.compare_exchange_weak(left, left - 1)) return false;
  }
}

} // namespace

void* operator new(std::size_t size) {
  if (allocation_fails()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (allocation_fails()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& nt) noexcept { return ::operator new(size, nt); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Where the build links this executable's malloc_trim in front of the C library's
// (-Wl,--wrap=malloc_trim, tests/CMakeLists.txt), each time the program gives its free heap back
// is counted, then done. Each time, the table of the run (run_with_failure) must hold no set
// any more: the heap is given back for the one thread to start again, which the sets would hold
// in part.
namespace {
std::atomic<int> heap_trims{0};
const mdeout::table* watched_table = nullptr;
} // namespace
#ifdef MDEOUT_TESTS_COUNT_HEAP_TRIMS
namespace {
std::atomic<int> trims_with_sets_held{0};
bool holds_sets(const mdeout::table& s) {
  if (s.space.base != nullptr) return true;
  for (const mdeout::word_set& w : s.sets) {
    if (w.array.values.data != nullptr || w.bitmap.bits.data != nullptr || w.pending.values.data != nullptr)
      return true;
  }
  return false;
}
} // namespace
// NOLINTNEXTLINE(bugprone-reserved-identifier): the names the linker's --wrap gives
extern "C" int __real_malloc_trim(std::size_t pad);
// NOLINTNEXTLINE(bugprone-reserved-identifier): as above
extern "C" int __wrap_malloc_trim(std::size_t pad) {
  heap_trims.fetch_add(1);
  if (watched_table != nullptr && holds_sets(*watched_table)) trims_with_sets_held.fetch_add(1);
  return __real_malloc_trim(pad);
}
#endif

namespace {

using config = support::run_config;

using support::watchdog;

// Half the records go to word 7, so that its set grows past its first room and merges; the
// rest spread over words 0..114.
std::string records_text(std::uint64_t seed, int n, int tar, int ips) {
  std::mt19937_64 rng(seed);
  std::string text = std::to_string(n) + " " + std::to_string(tar) + "\n";
  for (int k = 0; k < n; ++k) {
    const std::uint64_t word = rng() % 2 == 0 ? 7 : rng() % 115;
    text += std::to_string(static_cast<int>(rng() % static_cast<std::uint64_t>(ips))) + " " +
            std::to_string(word) + "\n";
  }
  return text;
}

// The configurations a small run is tried under: threads by road, with blocks small enough that
// every thread has blocks to take.
std::vector<config> configs() {
  std::vector<config> list;
  for (const unsigned threads : {1u, 2u, 3u, 8u})
    for (const bool stream : {false, true}) list.push_back({threads, 256, stream});
  return list;
}

std::string describe(const config& c) {
  return std::to_string(c.threads) + " threads" + (c.as_stream ? ", as a stream" : ", positional");
}

struct counted_run {
  support::run_outcome o;
  long allocations = 0;
};

counted_run run_with_failure(std::FILE* f, const config& c, long k, bool go_on) {
  failures_go_on.store(go_on);
  allocations_counted.store(0);
  allocations_before_failure.store(k);
  counted_run r;
  try {
    // As support::run_in_process, with the table in view of the heap's trim.
    std::fflush(f);
    std::rewind(f);
    mdeout::input in;
    const mdeout::run_plan plan = mdeout::start_input(in, f, support::settings_of(c), support::hooks_of(c));
    r.o.first_block_error = in.block0.error;
    mdeout::table s;
    watched_table = &s;
    r.o.result = mdeout::tally_input(in, s, plan);
    watched_table = nullptr;
    r.o.out = mdeout::report(s);
    mdeout::release(s);
  } catch (const std::bad_alloc&) {
    // Outside the tally (start_input, the report): the program says so the same way.
    watched_table = nullptr;
    r.o.result.out_of_memory = true;
  }
  allocations_before_failure.store(-1);
  r.allocations = allocations_counted.load();
  return r;
}

// The allocations of a small run fail in turn, once and from then on: the model's report or
// out of memory, nothing else. A text whose sets grow well past their first room (tar high, ip
// values many) and one whose words qualify early.
TEST(fault, every_allocation_that_fails_ends_the_run_cleanly_or_not_at_all) {
  watchdog dog;
  for (const auto& [seed, tar, ips] : {std::tuple{1u, 3000, 5000}, std::tuple{2u, 3, 40}}) {
    const std::string text = records_text(seed, 5000, tar, ips);
    const std::string want = support::summary(support::run_model(text));
    std::FILE* f = support::temp_file(text);
    ASSERT_NE(f, nullptr);
    for (const config& c : configs()) {
      const long total = run_with_failure(f, c, -1, false).allocations;
      ASSERT_GT(total, 0);
      int recovered = 0;
      int said = 0;
      for (const bool go_on : {false, true}) {
        // Every one of the first allocations (the setting up, the first blocks), then a spread
        // over the rest, so that a run of many threads, which makes a thousand, stays quick
        // under the sanitizers.
        const long every_up_to = 128;
        const long stride = std::max(1L, (total - every_up_to) / 128);
        for (long k = 0; k <= total; k += k < every_up_to ? 1 : stride) {
          dog.current = describe(c) + ", allocation " + std::to_string(k) + (go_on ? " and on" : " once");
          const counted_run r = run_with_failure(f, c, k, go_on);
          dog.runs.fetch_add(1);
          const mdeout::tally_result& res = r.o.result;
          if (res.out_of_memory) {
            ++said;
            EXPECT_FALSE(res.unfinished) << dog.current;
            continue;
          }
          ++recovered;
          const std::string got = support::summary(r.o.out, res);
          EXPECT_EQ(got, want) << dog.current;
          if (got != want) break;
        }
      }
      EXPECT_GT(said, 0) << describe(c) << ": no failure was said; the hook failed nothing";
      (void)recovered;
    }
    std::fclose(f);
  }
}

// Memory that runs out on threads, in a file that can be read again: the whole file is tallied
// again on one thread, which starts no thread and so needs none of the threads' own memory (a
// retry on threads could run out the same way). The first allocations fail in turn, once, on
// a file large enough that threads would be started for it wherever there are CPUs for them;
// the first that falls in the threads' setting up must give the report, tallied on one thread
// (the result says which road gave it). Before it starts again the heap the threads grew is
// given back, once (where that is counted), the attempt's sets gone before; a run that did not
// run out gives back nothing.
TEST(fault, memory_that_runs_out_on_threads_is_tallied_again_on_one_thread) {
#ifdef MDEOUT_PORTABLE_FILE
  GTEST_SKIP() << "every file is read as a stream here, which cannot be read twice";
#endif
  watchdog dog;
  std::string text = "3000000 40\n";
  for (int k = 0; text.size() < mdeout::min_bytes_for_threads + 4 * mdeout::default_block_bytes; ++k)
    text += std::to_string(k % 4093) + " " + std::to_string(k % 117) + "\n";
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  const config c{2, mdeout::default_block_bytes};
  heap_trims.store(0);
  const counted_run clean = run_with_failure(f, c, -1, false);
  ASSERT_TRUE(clean.o.result.threaded);
#ifdef MDEOUT_TESTS_COUNT_HEAP_TRIMS
  EXPECT_EQ(heap_trims.load(), 0);
#endif
  const std::string want = support::summary(clean.o.out, clean.o.result);
  bool tallied_again = false;
  for (long k = 0; k <= clean.allocations && !tallied_again; ++k) {
    dog.current = "allocation " + std::to_string(k) + " once";
    heap_trims.store(0);
    const counted_run r = run_with_failure(f, c, k, false);
    dog.runs.fetch_add(1);
    if (r.o.result.out_of_memory) continue;
    EXPECT_EQ(support::summary(r.o.out, r.o.result), want) << dog.current;
    tallied_again = !r.o.result.threaded;
#ifdef MDEOUT_TESTS_COUNT_HEAP_TRIMS
    EXPECT_EQ(heap_trims.load(), tallied_again ? 1 : 0) << dog.current;
    EXPECT_EQ(trims_with_sets_held.exchange(0), 0) << dog.current;
#endif
  }
  EXPECT_TRUE(tallied_again) << "no run that ran out of memory on threads was tallied again on one thread";
  std::fclose(f);
}

// The k-th read call fails with EIO, for every k a small run makes: the model's report when the
// read was of nothing that was due, or the read's error; never a wrong report, never a hang.
std::atomic<long> reads_before_failure{-1};
std::atomic<long> reads_counted{0};

std::size_t read_failing_kth(std::FILE* file, bool positional, char* into, std::size_t size,
                             std::uint64_t offset, int& error) {
  reads_counted.fetch_add(1);
  if (reads_before_failure.fetch_sub(1) == 0) {
    error = EIO;
    return 0;
  }
  return mdeout::read_file(file, positional, into, size, offset, error);
}

TEST(fault, every_read_that_fails_ends_the_run_with_its_error_or_not_at_all) {
  watchdog dog;
  const std::string text = records_text(3, 3000, 4, 200);
  const std::string want = support::summary(support::run_model(text));
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  for (const config& each : configs()) {
    const config c = support::reading_with(each, read_failing_kth);
    reads_before_failure.store(-1);
    reads_counted.store(0);
    (void)support::run_in_process(f, c);
    const long total = reads_counted.load();
    for (long k = 0; k < total + 2; ++k) {
      dog.current = describe(c) + ", read " + std::to_string(k);
      reads_before_failure.store(k);
      const support::run_outcome o = support::run_in_process(f, c);
      dog.runs.fetch_add(1);
      const int error = o.first_block_error != 0 ? o.first_block_error : o.result.read_error;
      if (error != 0) {
        EXPECT_EQ(error, EIO) << dog.current;
        EXPECT_FALSE(o.result.unfinished) << dog.current;
        continue;
      }
      EXPECT_EQ(support::summary(o.out, o.result), want) << dog.current;
    }
  }
  reads_before_failure.store(-1);
  std::fclose(f);
}

namespace fs = std::filesystem;

// The program's road in a child, with the k-th allocation failing from then on: status 0 with the
// right report, or status 2 with one line saying memory ran out and tolvane.out as it was.
TEST(fault, the_program_keeps_the_old_report_when_any_allocation_fails) {
  const std::string text = records_text(4, 3000, 3, 100);
  const support::model_outcome want = support::run_model(text);
  ASSERT_TRUE(want.problems.empty());
  support::temp_dir t;
  support::write_bytes(t.dir / "tolvane.in", text);
  const std::string before = "the report before";
  for (const unsigned threads : {1u, 4u}) {
    mdeout::run_settings options;
    options.threads = threads;
    options.block_bytes = 512;
    int said = 0;
    // Every one of the first allocations, then every fourth, until one passes them all.
    for (long k = 0;; k += k < 128 ? 1 : 4) {
      SCOPED_TRACE(std::to_string(threads) + " threads, allocation " + std::to_string(k) + " and on");
      support::write_bytes(t.dir / "tolvane.out", before);
      const fs::path err = t.base / "stderr";
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        if (chdir(t.dir.c_str()) != 0 || std::freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
        failures_go_on.store(true);
        allocations_before_failure.store(k);
        int status = 2;
        try {
          status = mdeout::run(options);
        } catch (const std::bad_alloc&) {
          std::fprintf(stderr, "%s\n", mdeout::out_of_memory_text); // as main does
        }
        allocations_before_failure.store(-1);
        std::fflush(stderr);
        std::exit(status); // exit, not _exit: the leak check runs at exit
      }
      int status = 0;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      pid_t done = 0;
      while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the run hangs";
      }
      ASSERT_TRUE(WIFEXITED(status)) << "the run crashed";
      const std::string message = support::read_bytes(err);
      if (WEXITSTATUS(status) == 0) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(support::read_bytes(t.dir / "tolvane.out"), want.out);
        break; // k passed every allocation the run makes
      }
      ++said;
      EXPECT_EQ(WEXITSTATUS(status), 2) << message;
      EXPECT_NE(message.find("out of memory"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
      EXPECT_EQ(support::read_bytes(t.dir / "tolvane.out"), before) << "tolvane.out was touched";
    }
    EXPECT_GT(said, 0);
  }
}

} // namespace
