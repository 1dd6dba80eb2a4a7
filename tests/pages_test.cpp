// What the program asks of the system's pages, counted: the calls it makes hold still from run to
// run where timings do not, and a call made too often, too seldom or on the wrong range changes
// no report, only the cost. This executable alone links its own madvise in front of the C
// library's (-Wl,--wrap=madvise, tests/CMakeLists.txt): it notes each call the program makes,
// then makes it. Linux only, where these calls are.

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/words.hpp"
#include "platform/memory.hpp"
#include "platform/thread_setup.hpp"
#include "sets/storage.hpp"
#include "sets/table.hpp"
#include "support/in_process_run.hpp"
#include "support/model.hpp"
#include "support/prefetch_count.hpp"
#include "support/temp_file.hpp"

namespace {

struct advice_call {
  std::uintptr_t at;
  std::size_t bytes;
  int advice;
};

std::mutex calls_lock;
std::vector<advice_call> calls; // guarded by calls_lock
bool refuse_populate = false;   // set between runs only

std::vector<advice_call> take_calls() {
  const std::lock_guard<std::mutex> hold(calls_lock);
  std::vector<advice_call> got;
  got.swap(calls);
  return got;
}

std::vector<advice_call> calls_of(const std::vector<advice_call>& all, int advice) {
  std::vector<advice_call> got;
  for (const advice_call& c : all) {
    if (c.advice == advice) got.push_back(c);
  }
  return got;
}

// Pages given back: their values gone, to be faulted in again as zeros where written next.
std::size_t pages_given_back(const std::vector<advice_call>& all) {
  return calls_of(all, MADV_DONTNEED).size() + calls_of(all, MADV_FREE).size();
}

bool mapped_at(const void* at) {
  const std::size_t page = mdeout::space_page_bytes();
  const auto* p = static_cast<const unsigned char*>(at);
  p -= reinterpret_cast<std::uintptr_t>(p) % page;
  unsigned char resident = 0;
  return mincore(const_cast<unsigned char*>(p), page, &resident) == 0 || errno != ENOMEM;
}

} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the names the linker's --wrap gives
extern "C" int __real_madvise(void* at, std::size_t bytes, int advice);

// NOLINTNEXTLINE(bugprone-reserved-identifier): as above
extern "C" int __wrap_madvise(void* at, std::size_t bytes, int advice) {
  {
    const std::lock_guard<std::mutex> hold(calls_lock);
    calls.push_back({reinterpret_cast<std::uintptr_t>(at), bytes, advice});
  }
  if (refuse_populate && advice == MADV_POPULATE_READ) {
    errno = EINVAL; // as a kernel without the advice answers
    return -1;
  }
  return __real_madvise(at, bytes, advice);
}

// Heap settings the program makes other than the arena count, which it sets on every run.
std::atomic<int> heap_settings{0};

// NOLINTNEXTLINE(bugprone-reserved-identifier): as above
extern "C" int __real_mallopt(int parameter, int value);

// NOLINTNEXTLINE(bugprone-reserved-identifier): as above
extern "C" int __wrap_mallopt(int parameter, int value) {
  if (parameter != M_ARENA_MAX) heap_settings.fetch_add(1);
  return __real_mallopt(parameter, value);
}

// Threads the system still starts for the program; -1: every one it asks for.
std::atomic<int> threads_left_to_start{-1};

// NOLINTNEXTLINE(bugprone-reserved-identifier): as above
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*body)(void*), void* argument);

// NOLINTNEXTLINE(bugprone-reserved-identifier): as above
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*body)(void*), void* argument) {
  int left = threads_left_to_start.load();
  while (left > 0 && !threads_left_to_start.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) return EAGAIN; // as a system out of threads answers
  return __real_pthread_create(thread, attributes, body, argument);
}

namespace {

// Sets through every change of form and out of it: sparse arrays that qualify, dense arrays that
// become bitmaps, bitmaps that widen and turn back into arrays, narrow sets that are bitmaps from
// the start, each large enough that the pieces they leave span many pages.
void feed_every_form(mdeout::table& s, mdeout::merge_scratch& scratch) {
  for (int word = mdeout::first_reported; word <= mdeout::last_reported; ++word) {
    const auto w = static_cast<std::int32_t>(word);
    for (std::int32_t i = 0; i < 20000; ++i) {
      switch (word % 4) {
      case 0: // sparse: an array that grows, then qualifies
        mdeout::insert(s, word, i * 100003 - 2000000000 + w, scratch);
        break;
      case 1: // a dense array that becomes a bitmap, then a value far off: an array again
        mdeout::insert(s, word, i == 19999 ? 2000000000 : i * 3 + w, scratch);
        break;
      case 2: // narrow: a bitmap from the start, widened down and up
        mdeout::insert(s, word, (i % 2 == 0 ? 1 : -1) * (i / 2) + 1000 * w, scratch);
        break;
      default: // repeats: short of tar
        mdeout::insert(s, word, i % 5000, scratch);
        break;
      }
    }
  }
  for (int word = mdeout::first_reported; word <= mdeout::last_reported; ++word)
    mdeout::settle(s, word, scratch);
}

// While values are tallied the sets' pages stay theirs: giving pages back costs a system call
// each, splits a large page, and on many threads makes every core that runs one of them flush
// its TLB. On one thread, through every change of form; then the whole threaded run, read at
// offsets (a map lets its pages go behind the reading, which is not the sets').
TEST(pages, the_sets_give_back_no_page_while_values_are_tallied) {
  {
    mdeout::table s;
    std::atomic<bool> out_of_memory{false};
    mdeout::merge_scratch scratch{out_of_memory};
    mdeout::reset(s, 15000, 1 << 24);
    ASSERT_NE(s.space.base, nullptr) << "the sets have no reservation here";
    take_calls();
    feed_every_form(s, scratch);
    const std::vector<advice_call> got = take_calls();
    EXPECT_EQ(pages_given_back(got), 0u);
    EXPECT_FALSE(scratch.out_of_memory);
    mdeout::release(s);
    mdeout::release(scratch);
  }
  std::string text = "600000 15000\n";
  for (std::int64_t k = 0; k < 600000; ++k) {
    const std::int64_t word = 1 + k % 110;
    const std::int64_t ip = word % 2 == 0 ? (k / 110) * 7919 % 1000003 : (k / 110) % 4000 + word;
    text += std::to_string(ip) + " " + std::to_string(word) + "\n";
  }
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    support::run_config c{threads, std::size_t{1} << 16, false};
    c.map = mdeout::map_use::never;
    take_calls();
    const support::run_outcome o = support::run_in_process(f, c);
    const std::vector<advice_call> got = take_calls();
    EXPECT_EQ(o.out, support::run_model(text).out);
    EXPECT_EQ(o.result.threaded, threads > 1);
    EXPECT_EQ(pages_given_back(got), 0u);
  }
  std::fclose(f);
}

// A run whose system starts fewer threads than it planned must still end, each thread counting
// in at the end only those that started, with the report one thread gives.
TEST(pages, a_run_ends_with_the_report_when_the_system_starts_only_some_of_its_threads) {
  std::string text = "300000 900\n";
  for (std::int64_t k = 0; k < 300000; ++k)
    text += std::to_string((k * 7919) % 20011 - 10000) + " " + std::to_string(1 + k % 113) + "\n";
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  const std::string want = support::run_model(text).out;
  for (const int started : {0, 1, 3, 6}) {
    SCOPED_TRACE(std::to_string(started) + " of 7 threads started");
    support::run_config c{8, std::size_t{1} << 14, false};
    c.map = mdeout::map_use::never;
    threads_left_to_start.store(started);
    const support::run_outcome o = support::run_in_process(f, c);
    threads_left_to_start.store(-1);
    EXPECT_EQ(o.out, want);
    EXPECT_TRUE(o.result.threaded);
  }
  std::fclose(f);
}

// The parts of the sets' reservation that are mostly used once written come in large pages: the
// grown arrays and the bitmaps' first pieces. The first arrays, the grown bitmaps and the batches
// are often used in part only, which large pages would back whole: none of their pages is asked
// for. Each range asked for spans whole large pages, the only ones that can be had.
TEST(pages, large_pages_are_asked_for_the_grown_arrays_and_the_first_bitmaps_alone) {
  mdeout::table s;
  take_calls();
  mdeout::reset(s, 100000, 1 << 24);
  const std::vector<advice_call> large = calls_of(take_calls(), MADV_HUGEPAGE);
  ASSERT_NE(s.space.base, nullptr) << "the sets have no reservation here";
  const std::size_t large_page = mdeout::large_page_bytes();
  for (const advice_call& c : large) EXPECT_TRUE(c.at % large_page == 0 && c.bytes % large_page == 0);
  const mdeout::set_space& space = s.space;
  const auto asked = [&](std::uintptr_t from, std::uintptr_t to) { // any byte of [from, to)
    for (const advice_call& c : large) {
      if (c.at < to && from < c.at + c.bytes) return true;
    }
    return false;
  };
  const auto all_asked = [&](std::uintptr_t from, std::uintptr_t to) {
    for (std::uintptr_t at = from; at < to; at += mdeout::space_page_bytes()) {
      if (!asked(at, at + 1)) return false;
    }
    return true;
  };
  for (const mdeout::set_part part : {mdeout::grown_values, mdeout::first_bits, mdeout::first_values,
                                      mdeout::grown_bits, mdeout::pending_values}) {
    SCOPED_TRACE(static_cast<int>(part));
    ASSERT_GT(space.piece[part], 0u); // tar and n give every part pieces
    const bool wanted = part == mdeout::grown_values || part == mdeout::first_bits;
    for (int word = mdeout::first_reported; word <= mdeout::last_reported; ++word) {
      const auto from = reinterpret_cast<std::uintptr_t>(
          mdeout::piece_of<unsigned char>(space, part, static_cast<std::size_t>(word)));
      const std::uintptr_t to = from + space.piece[part];
      if (wanted) {
        ASSERT_TRUE(all_asked(from, to)) << "word " << word;
      } else {
        ASSERT_FALSE(asked(from, to)) << "word " << word;
      }
    }
  }
  mdeout::release(s);
}

// A reservation of whole large pages starts on a large page, and is mapped exactly: the large
// page more that was mapped to align it is given back at both ends, so no address space is held
// past it (under ulimit -v that is room the run lacks).
TEST(pages, a_reservation_of_large_pages_is_aligned_and_holds_nothing_past_its_end) {
  const std::size_t large = mdeout::large_page_bytes();
  for (const std::size_t pages : {1u, 3u}) {
    SCOPED_TRACE(pages);
    const std::size_t bytes = pages * large;
    void* p = mdeout::reserve_space(bytes);
    ASSERT_NE(p, nullptr);
    auto* const at = static_cast<unsigned char*>(p);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % large, 0u);
    EXPECT_TRUE(mapped_at(at));
    EXPECT_TRUE(mapped_at(at + bytes - 1));
    EXPECT_FALSE(mapped_at(at + bytes));
    mdeout::release_space(p, bytes);
  }
}

// The permissions of the mapping that holds `at`, as /proc/self/maps gives them ("rw-p"); empty
// where none does.
std::string permissions_at(const void* at) {
  const auto a = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::string perms;
    in >> std::hex >> from >> dash >> to >> perms;
    if (from <= a && a < to) return perms;
  }
  return {};
}

// A thread's stack is the program's own mapping, below a guard page that a call overrunning it
// faults on; once the thread is joined it is unmapped, not kept for a next thread as the C
// library keeps its own.
TEST(pages, a_thread_runs_on_a_guarded_stack_that_goes_when_it_is_joined) {
  struct seen {
    std::mutex lock;
    std::vector<const void*> stacks;
    std::vector<std::string> below; // the permissions of the page below each stack
  } s;
  mdeout::started_threads threads;
  const unsigned started = mdeout::start_threads(
      threads, 3, std::size_t{256} << 10,
      [](void* context, unsigned) {
        auto& me = *static_cast<seen*>(context);
        const int local = 0;
        pthread_attr_t attributes;
        void* low = nullptr;
        std::size_t bytes = 0;
        std::string below = "no attributes";
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
          if (pthread_attr_getstack(&attributes, &low, &bytes) == 0)
            below = permissions_at(static_cast<const unsigned char*>(low) - 1);
          pthread_attr_destroy(&attributes);
        }
        const std::lock_guard<std::mutex> hold(me.lock);
        me.stacks.push_back(&local);
        me.below.push_back(below);
      },
      &s);
  ASSERT_EQ(started, 3u);
  mdeout::join_threads(threads);
  ASSERT_EQ(s.stacks.size(), 3u);
  for (const std::string& below : s.below) EXPECT_EQ(below.substr(0, 3), "---");
  for (const void* stack : s.stacks) EXPECT_FALSE(mapped_at(stack));
}

// Linux 5.14 on: an older kernel refuses the advice, and every run touches its pages.
bool kernel_populates(std::FILE* f) {
  void* probe = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(f), 0);
  if (probe == MAP_FAILED) return false;
  const bool populates = __real_madvise(probe, 4096, MADV_POPULATE_READ) == 0;
  munmap(probe, 4096);
  return populates;
}

// A mapped file read on one thread, block after block: its pages come in with one call for a
// block and the blocks_populated_ahead after it, each call going on where the last ended, so
// that no page of the map is left to fault in alone. Threads lending blocks side by side touch
// their own: no call. A kernel that refuses the call is asked once; the run touches its pages
// from then on, with the same report.
TEST(pages, a_map_read_in_turn_is_populated_some_blocks_at_a_time_without_a_gap) {
  constexpr std::size_t block = std::size_t{1} << 14;
  std::string text = "200000 3\n";
  for (int k = 0; k < 200000; ++k) text += std::to_string(k % 9973) + " " + std::to_string(k % 113) + "\n";
  const std::string want = support::run_model(text).out;
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  if (!kernel_populates(f)) {
    std::fclose(f);
    GTEST_SKIP() << "the kernel populates no range";
  }
  const std::size_t blocks = text.size() / block;
  {
    support::run_config c{1, block, false};
    c.map = mdeout::map_use::always;
    take_calls();
    const support::run_outcome o = support::run_in_process(f, c);
    const std::vector<advice_call> populated = calls_of(take_calls(), MADV_POPULATE_READ);
    EXPECT_EQ(o.out, want);
    ASSERT_FALSE(populated.empty());
    // Each call brings 1 + blocks_populated_ahead blocks with their padding.
    EXPECT_LE(populated.size(), blocks / (1 + mdeout::blocks_populated_ahead) + 1);
    const std::uintptr_t map = populated.front().at;
    std::uintptr_t end = map;
    for (const advice_call& call : populated) {
      EXPECT_LE(call.at, end) << "a gap at offset " << (end - map);
      end = call.at + call.bytes > end ? call.at + call.bytes : end;
    }
    // Every block lent (all but the last, which has no padding after it in the file) is in.
    EXPECT_GE(end - map, (blocks - 1) * block);
  }
  {
    support::run_config c{4, block, false};
    c.map = mdeout::map_use::always;
    take_calls();
    const support::run_outcome o = support::run_in_process(f, c);
    EXPECT_EQ(o.out, want);
    EXPECT_TRUE(calls_of(take_calls(), MADV_POPULATE_READ).empty());
  }
  {
    refuse_populate = true;
    support::run_config c{1, block, false};
    c.map = mdeout::map_use::always;
    take_calls();
    const support::run_outcome o = support::run_in_process(f, c);
    refuse_populate = false;
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(calls_of(take_calls(), MADV_POPULATE_READ).size(), 1u);
  }
  {
    // A refusal holds for its map alone: the next one is populated again, from its start.
    support::run_config c{1, block, false};
    c.map = mdeout::map_use::always;
    take_calls();
    const support::run_outcome o = support::run_in_process(f, c);
    const std::vector<advice_call> populated = calls_of(take_calls(), MADV_POPULATE_READ);
    EXPECT_EQ(o.out, want);
    EXPECT_GE(populated.size(), blocks / (1 + mdeout::blocks_populated_ahead));
  }
  std::fclose(f);
}

// A block lent from a map populated ahead has none of its lines prefetched: the pages came in
// with the call, and the prefetch on top measured slower. A block whose pages are touched (the
// threads lending side by side, or a kernel that refuses the call) has every line prefetched,
// those of each lent block and its padding. The lines are counted in the core's mapped input
// compiled again for this test (prefetch_counted.cpp).
TEST(pages, only_the_lines_of_blocks_whose_pages_are_touched_are_prefetched) {
  constexpr std::size_t block = std::size_t{1} << 14;
  std::string text = "100000 3\n";
  for (int k = 0; k < 100000; ++k) text += std::to_string(k % 9973) + " " + std::to_string(k % 113) + "\n";
  const std::string want = support::run_model(text).out;
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  if (!kernel_populates(f)) {
    std::fclose(f);
    GTEST_SKIP() << "the kernel populates no range";
  }
  // Blocks lent: those whose padding lies inside the file.
  const std::size_t lent = (text.size() - mdeout::read_padding) / block;
  const std::size_t lines = (lent * block + mdeout::read_padding) / 64;
  struct road {
    unsigned threads;
    bool refused;
    bool prefetches;
  };
  for (const road r : {road{1, false, false}, road{1, true, true}, road{3, false, true}}) {
    SCOPED_TRACE(std::to_string(r.threads) + (r.refused ? " thread(s), populating refused" : " thread(s)"));
    support::run_config c{r.threads, block, false};
    c.map = mdeout::map_use::always;
    refuse_populate = r.refused;
    support::take_prefetches();
    const support::run_outcome o = support::run_in_process(f, c);
    refuse_populate = false;
    std::vector<std::uintptr_t> at = support::take_prefetches();
    EXPECT_EQ(o.out, want);
    if (!r.prefetches) {
      EXPECT_EQ(at.size(), 0u);
      continue;
    }
    // Every line of the lent blocks from the map's start, each at least once (a held-up block
    // may be lent again), and no other.
    ASSERT_FALSE(at.empty());
    const std::uintptr_t start = *std::min_element(at.begin(), at.end());
    for (std::uintptr_t& a : at) a = (a - start) / 64;
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    EXPECT_EQ(at.size(), lines);
    EXPECT_EQ(at.back(), lines - 1);
  }
  std::fclose(f);
}

} // namespace

namespace {

// The heap keeps the C library's own settings, which adapt to the run, unless an address-space
// limit is set: under one, the heap takes fixed settings so that a run tallied again on one
// thread finds it as a fresh heap (platform/thread_setup.hpp). Without a limit, on one thread and
// on threads, no setting is made; under one (in a child process, which the limit would outlast),
// the three.
TEST(pages, the_heap_takes_settings_of_its_own_under_an_address_space_limit_alone) {
  if (mdeout::address_space_limit() != UINT64_MAX) GTEST_SKIP() << "an address-space limit is set already";
  const std::string text = "4000 3\n" + [] {
    std::string records;
    for (int k = 0; k < 4000; ++k) records += std::to_string(k % 97) + " " + std::to_string(k % 111) + "\n";
    return records;
  }();
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  for (const unsigned threads : {1u, 3u}) {
    heap_settings.store(0);
    const support::run_outcome o = support::run_in_process(f, support::run_config{threads, 1024, false});
    EXPECT_EQ(o.out, support::run_model(text).out);
    EXPECT_EQ(heap_settings.load(), 0) << threads << " threads";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory is reserved at start, far beyond any limit a child could set.
  std::fclose(f);
  return;
#endif
  std::fflush(f);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{std::uint64_t{16} << 30, std::uint64_t{16} << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    if (mdeout::address_space_limit() == UINT64_MAX) _exit(102); // not kept (an emulator's own)
    heap_settings.store(0);
    const support::run_outcome o = support::run_in_process(f, support::run_config{1, 1024, false});
    _exit(o.out == support::run_model(text).out ? heap_settings.load() : 101);
  }
  std::fclose(f);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 102) GTEST_SKIP() << "the limit set does not hold here";
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

} // namespace

namespace {

std::atomic<int> blocks_lent{0};
void count_lent(std::uint64_t, std::size_t) { blocks_lent.fetch_add(1); }

// A mapped file lends every block that has its padding inside the file, the map's pages serving
// as the block, and copies only those that do not: a block whose padding ends exactly at the
// file's end is lent too, not copied.
TEST(pages, a_mapped_file_lends_every_block_whose_padding_lies_inside_it) {
  constexpr std::size_t block = 4096;
  constexpr std::size_t blocks = 6;
  for (const int beyond : {-1, 0, 1}) {
    SCOPED_TRACE(beyond);
    const std::size_t size = beyond < 0
                                 ? blocks * block + mdeout::read_padding - 1
                                 : blocks * block + mdeout::read_padding + static_cast<std::size_t>(beyond);
    std::string records;
    int n = 0;
    for (; records.size() + 40 < size; ++n)
      records += std::to_string(n % 613) + " " + std::to_string(n % 111) + "\n";
    std::string text = std::to_string(n) + " 4\n" + records;
    ASSERT_LE(text.size(), size);
    text.resize(size, '\n');
    std::FILE* f = support::temp_file(text);
    ASSERT_NE(f, nullptr);
    support::run_config c{1, block, false};
    c.map = mdeout::map_use::always;
    c.mapped_hook = count_lent;
    blocks_lent.store(0);
    const support::run_outcome o = support::run_in_process(f, c);
    std::fclose(f);
    EXPECT_EQ(o.out, support::run_model(text).out);
    EXPECT_EQ(blocks_lent.load(), static_cast<int>(blocks) - (beyond < 0 ? 1 : 0));
  }
}

} // namespace
