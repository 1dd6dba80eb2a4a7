// The table `s` and its report: distinct counting through batched sort-and-merge, the exact
// threshold, and the thresholds that decide every word at once without storing anything.

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/report.hpp"
#include "sets/loose_take.hpp"
#include "sets/sorting.hpp"
#include "sets/table.hpp"
#include "sets/tuning.hpp"

namespace {

std::string all_words() {
  std::string s;
  for (int w = 1; w <= 110; ++w) s += std::to_string(w);
  return s;
}

struct fixture {
  mdeout::table s;
  std::atomic<bool> out_of_memory{false};
  mdeout::merge_scratch scratch{out_of_memory};
  fixture(std::int64_t tar, std::int64_t n) { mdeout::reset(s, tar, n); }
  ~fixture() {
    mdeout::release(s);
    mdeout::release(scratch);
  }
  fixture(const fixture&) = delete;
  fixture& operator=(const fixture&) = delete;
  void add(int word, std::int32_t ip) { mdeout::insert(s, word, ip, scratch); }
  void settle() {
    for (int w = mdeout::first_reported; w <= mdeout::last_reported; ++w) mdeout::settle(s, w, scratch);
  }
};

// Runs `check` once with the sets' vector kernels where the CPU has them (the merge, the loose
// take), then with the portable ones, which a CPU with vector kernels would otherwise never run
// through the table.
template <typename Check> void with_each_kernel(Check check) {
  const mdeout::cpu_features cpu = mdeout::detect_cpu();
  const mdeout::merge_into_function merge = mdeout::vector_merge_for(cpu);
  const mdeout::take_loose_function vector_take = mdeout::vector_take_for(cpu);
  const mdeout::take_loose_function take = vector_take != nullptr ? vector_take : mdeout::take_loose_scalar;
  if (merge != nullptr || vector_take != nullptr) {
    SCOPED_TRACE("the vector kernels");
    mdeout::use_vector_merge(merge);
    mdeout::use_loose_take(take);
    check();
  }
  {
    SCOPED_TRACE("the portable kernels");
    mdeout::use_vector_merge(nullptr);
    mdeout::use_loose_take(mdeout::take_loose_scalar);
    check();
  }
  mdeout::use_vector_merge(merge);
  mdeout::use_loose_take(take);
}

TEST(table, duplicates_count_once_and_one_ip_counts_under_each_word) {
  fixture f(3, 100);
  for (int i = 0; i < 10; ++i) f.add(5, 7);
  f.add(9, 7);
  f.add(9, -7);
  f.add(9, 0);
  f.settle();
  EXPECT_EQ(mdeout::set_size(f.s, 5), 1u);
  EXPECT_FALSE(mdeout::qualifies(f.s, 5));
  EXPECT_TRUE(mdeout::qualifies(f.s, 9));
  f.add(5, 8);
  f.add(5, 8);
  f.add(5, -2147483647 - 1);
  f.settle();
  EXPECT_TRUE(mdeout::qualifies(f.s, 5));
  EXPECT_EQ(mdeout::report(f.s), "59");
  EXPECT_FALSE(f.scratch.out_of_memory);
}

// tar - 1 distinct values fall short, tar reach it; large tars reach it only after several merges.
TEST(table, qualifies_at_exactly_tar) {
  for (const std::int64_t tar : {1, 2, 255, 256, 2048, 2049, 5000, 70000}) {
    SCOPED_TRACE(tar);
    fixture f(tar, 3 * tar);
    for (std::int64_t i = 0; i + 1 < tar; ++i) {
      const auto ip = static_cast<std::int32_t>(i * 7919 - tar); // scattered, negatives too
      f.add(2, ip);
      f.add(2, ip); // a repeat in the same batch
      f.add(110, ip);
    }
    f.settle();
    EXPECT_FALSE(mdeout::qualifies(f.s, 2));
    EXPECT_FALSE(mdeout::qualifies(f.s, 110));
    EXPECT_EQ(mdeout::set_size(f.s, 2), static_cast<std::size_t>(tar - 1));
    f.add(2, 2147483647);
    if (tar > 1) f.add(110, static_cast<std::int32_t>(-tar)); // already held: still short
    f.settle();
    EXPECT_TRUE(mdeout::qualifies(f.s, 2));
    EXPECT_FALSE(mdeout::qualifies(f.s, 110));
    EXPECT_EQ(mdeout::report(f.s), "2");
    // Qualified for good: the set's memory is given back at once, not at the end of the run.
    const mdeout::word_set& done = f.s.sets[2];
    EXPECT_TRUE(done.array.values.data == nullptr && done.bitmap.bits.data == nullptr &&
                done.pending.values.data == nullptr);
  }
}

// Thousands of values with repeats, over many batches: the count matches std::set at every check.
TEST(table, many_values_across_merge_batches_match_std_set) {
  with_each_kernel([] {
    std::mt19937_64 rng(99);
    const std::int64_t n = 400000;
    fixture f(n, n); // never reached, so every set stays held
    std::set<std::int32_t> want[4];
    const int words[4] = {1, 10, 64, 110};
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::size_t k = static_cast<std::size_t>(rng() % 4);
      // Ranges of different widths give some words many repeats and others few.
      const std::uint64_t range = std::uint64_t{1000} << (6 * k);
      const auto ip = static_cast<std::int32_t>(static_cast<std::int64_t>(rng() % range) -
                                                static_cast<std::int64_t>(range / 2));
      f.add(words[k], ip);
      want[k].insert(ip);
      if (i % 99991 == 0 || i == n) {
        f.settle();
        for (std::size_t w = 0; w < 4; ++w)
          ASSERT_EQ(mdeout::set_size(f.s, words[w]), want[w].size()) << words[w] << " at " << i;
      }
    }
    EXPECT_EQ(mdeout::report(f.s), "");
    EXPECT_FALSE(f.scratch.out_of_memory);
  });
}

// One merge of a sorted set with a batch, for batches below, above, across and inside the set,
// and repeats at its middle value (where a merge may split its work). Values are spread out so
// that the set stays an array. Feeding everything again must change nothing: a merge that left
// the array out of order or with a repeat would count some value twice.
TEST(table, a_merge_keeps_the_set_exact_wherever_the_batch_falls) {
  with_each_kernel([] {
    struct row {
      const char* name;
      int set_from, set_step, set_count;
      int batch_from, batch_step, batch_count;
    };
    for (const row& r : {
             row{"batch below", 10000, 1, 5000, 0, 1, 3000},
             row{"batch above", 0, 1, 5000, 9000, 1, 3000},
             row{"interleaved", 0, 2, 5000, 1, 2, 3000},
             row{"inside, all repeats", 0, 1, 5000, 1000, 1, 3000},
             row{"around the middle value", 0, 2, 5000, 4900, 1, 400},
             row{"the middle value alone", 0, 1, 5000, 2500, 0, 100},
             row{"small set, large batch", 0, 3, 70, 0, 1, 3000},
         }) {
      SCOPED_TRACE(r.name);
      fixture f(1 << 30, 1 << 30);
      std::set<std::int32_t> want;
      std::vector<std::int32_t> all;
      all.reserve(static_cast<std::size_t>(r.set_count) + static_cast<std::size_t>(r.batch_count));
      const auto spread = [](int v) { return static_cast<std::int32_t>(v * 100003 - 900000000); };
      for (int k = 0; k < r.set_count; ++k) all.push_back(spread(r.set_from + k * r.set_step));
      for (std::int32_t v : all) f.add(7, v);
      f.settle();
      for (int k = 0; k < r.batch_count; ++k) all.push_back(spread(r.batch_from + k * r.batch_step));
      for (std::size_t k = static_cast<std::size_t>(r.set_count); k < all.size(); ++k) f.add(7, all[k]);
      f.settle();
      want.insert(all.begin(), all.end());
      ASSERT_EQ(mdeout::set_size(f.s, 7), want.size());
      for (std::int32_t v : all) f.add(7, v);
      f.settle();
      EXPECT_EQ(mdeout::set_size(f.s, 7), want.size());
      EXPECT_FALSE(f.scratch.out_of_memory);
    }
  });
}

// Every change of representation and its edges, each step checked against std::set. A set of
// at least 1024 values over a range at most 32 times their count is a bitmap whose base is the
// smallest value rounded down to 64; values outside it wait in the batch until a merge widens the
// bitmap (down or up) or, were it to grow too sparse, turns it back into an array. Each step
// feeds its values twice, then settles; the row names the representation it must reach, so that
// no row passes by never leaving the array. Last, every value and its neighbours within 70 are
// fed again: a bit copied to the wrong place or a value dropped in a conversion shows up as a
// count that differs from std::set's. Every row runs one value at a time and in one batch.
TEST(table, every_change_between_array_and_bitmap_matches_std_set) {
  with_each_kernel([] {
    constexpr std::int32_t lowest = -2147483647 - 1;
    constexpr std::int32_t highest = 2147483647;
    enum form { array, bitmap };
    struct step {
      std::int32_t from, to, stride;
      form after;
    };
    struct row {
      const char* name;
      std::vector<step> steps;
    };
    // The bitmap of 1000..3047 starts at 960 and ends at 3071 (the end of the word holding 3047).
    const std::vector<row> rows = {
        {"1023 values stay an array, the 1024th makes a bitmap",
         {{0, 1022, 1, array}, {1023, 1023, 1, bitmap}}},
        {"1024 values every 32nd span 512 words: a bitmap", {{0, 32736, 32, bitmap}}},
        {"the same shifted by 32 span 513 words: a bitmap still, within the allowance for a narrow range",
         {{32, 32768, 32, bitmap}}},
        {"1024 values over the allowance's 16384 words: a bitmap",
         {{0, 1022, 1, array}, {1048575, 1048575, 1, bitmap}}},
        {"over 16385 words: an array", {{0, 1022, 1, array}, {1048576, 1048576, 1, array}}},
        {"at the base and at the last bit: inside",
         {{1000, 3047, 1, bitmap}, {960, 960, 1, bitmap}, {3071, 3071, 1, bitmap}}},
        {"just below the base: one word more below", {{1000, 3047, 1, bitmap}, {959, 959, 1, bitmap}}},
        {"just past the last bit: one word more above", {{1000, 3047, 1, bitmap}, {3072, 3072, 1, bitmap}}},
        {"all four edges in turn",
         {{1000, 3047, 1, bitmap},
          {960, 960, 1, bitmap},
          {959, 959, 1, bitmap},
          {3071, 3071, 1, bitmap},
          {3072, 3072, 1, bitmap},
          {895, 895, 1, bitmap}}},
        {"widened down by many words over old bits", {{1000, 3047, 1, bitmap}, {-1000, 999, 3, bitmap}}},
        {"widened up by many words", {{1000, 3047, 1, bitmap}, {3048, 6000, 2, bitmap}}},
        {"far below: back to an array", {{1000, 3047, 1, bitmap}, {-10000000, -10000000, 1, array}}},
        {"far above: back to an array", {{1000, 3047, 1, bitmap}, {5000000, 5000000, 1, array}}},
        // Values that only ever lived in the bitmap, in its last word: an array built from the
        // bitmap must hold them too, not what an earlier array left in reused memory.
        {"the last bit set, then far above: back to an array",
         {{1000, 3047, 1, bitmap}, {3071, 3071, 1, bitmap}, {5000000, 5000000, 1, array}}},
        {"widened up by a word, then far below: back to an array",
         {{1000, 3047, 1, bitmap}, {3072, 3135, 1, bitmap}, {-10000000, -10000000, 1, array}}},
        {"widened down by a word, then far above: back to an array",
         {{1000, 3047, 1, bitmap}, {896, 959, 1, bitmap}, {5000000, 5000000, 1, array}}},
        {"back to an array, then the gap filled: a bitmap again",
         {{0, 2047, 1, bitmap}, {2000000, 2000000, 1, array}, {2048, 1999999, 16, bitmap}}},
        {"a batch straddling both ends", {{1000, 3047, 1, bitmap}, {700, 3400, 1, bitmap}}},
        {"widened past the allowance, its old bits kept",
         {{0, 2047, 1, bitmap}, {2048, 2100000, 30, bitmap}}},
        {"a batch straddling the base, more outside than the batch holds",
         {{1000, 3047, 1, bitmap}, {-4000, 1500, 1, bitmap}}},
        {"across ip 0", {{-1024, 1023, 1, bitmap}, {-1088, -1025, 1, bitmap}, {1024, 1087, 1, bitmap}}},
        {"at the lowest ip, then the highest: an array",
         {{lowest, lowest + 2047, 1, bitmap}, {highest, highest, 1, array}}},
        {"ending at the highest ip, then the lowest: an array",
         {{highest - 2047, highest, 1, bitmap}, {lowest, lowest, 1, array}}},
        {"ending at the highest ip, widened down",
         {{highest - 2047, highest, 1, bitmap}, {highest - 4000, highest - 2048, 7, bitmap}}},
    };
    const auto values_of = [](const step& st) {
      std::vector<std::int32_t> v;
      for (std::int64_t x = st.from; x <= st.to; x += st.stride) v.push_back(static_cast<std::int32_t>(x));
      return v;
    };
    for (const row& r : rows) {
      for (const bool batched : {false, true}) {
        SCOPED_TRACE(std::string(r.name) + (batched ? ", in one batch" : ", one value at a time"));
        fixture f(1 << 30, 1 << 30);
        std::set<std::int32_t> want;
        const auto feed = [&](const std::vector<std::int32_t>& v) {
          if (batched) {
            mdeout::insert_batch(f.s, 7, v.data(), v.size(), f.scratch);
          } else {
            for (const std::int32_t ip : v) f.add(7, ip);
          }
          want.insert(v.begin(), v.end());
        };
        for (std::size_t k = 0; k < r.steps.size(); ++k) {
          const step& st = r.steps[k];
          const std::vector<std::int32_t> v = values_of(st);
          feed(v);
          feed(v);
          f.settle();
          ASSERT_EQ(mdeout::set_size(f.s, 7), want.size()) << "after step " << k;
          ASSERT_EQ(f.s.sets[7].form == mdeout::set_form::bitmap, st.after == bitmap)
              << "representation after step " << k;
        }
        for (const step& st : r.steps) {
          feed(values_of(st));
          f.settle();
          ASSERT_EQ(mdeout::set_size(f.s, 7), want.size()) << "the same values again";
        }
        for (const step& st : r.steps) {
          const std::int64_t from = std::max<std::int64_t>(lowest, std::int64_t{st.from} - 70);
          const std::int64_t to = std::min<std::int64_t>(highest, std::int64_t{st.to} + 70);
          feed(values_of({static_cast<std::int32_t>(from), static_cast<std::int32_t>(to), 1, array}));
        }
        f.settle();
        EXPECT_EQ(mdeout::set_size(f.s, 7), want.size()) << "with every neighbour";
        EXPECT_FALSE(f.scratch.out_of_memory);
      }
    }
  });
}

// Beyond the byte rule, a set may be a bitmap only while the bitmap takes no more than the array
// of tar values would: 1024 values under tar 1500 (6000 bytes, 750 words), over a span at and
// past that edge, and over one the byte rule allows anyway.
TEST(table, a_narrow_set_is_a_bitmap_only_while_that_costs_no_more_than_reaching_tar) {
  struct row {
    std::size_t words;
    bool bitmap;
  };
  for (const row r : {row{512, true}, row{750, true}, row{751, false}}) {
    SCOPED_TRACE(r.words);
    fixture f(1500, 1 << 20);
    std::vector<std::int32_t> v(1024);
    std::iota(v.begin(), v.end() - 1, 0);
    v.back() = static_cast<std::int32_t>((r.words - 1) * 64);
    mdeout::insert_batch(f.s, 3, v.data(), v.size(), f.scratch);
    f.settle();
    EXPECT_EQ(mdeout::set_size(f.s, 3), 1024u);
    EXPECT_FALSE(mdeout::qualifies(f.s, 3));
    EXPECT_EQ(f.s.sets[3].form == mdeout::set_form::bitmap, r.bitmap);
  }
}

// A set one value short of tar, reached by a merge of values outside its bitmap or beside its
// array: a repeat of any of them, inside or outside, keeps it short, and one new value makes it
// qualify. A merge that counted the batch without keeping its values would take the repeat for
// a new value.
TEST(table, a_set_one_short_of_tar_takes_repeats_as_repeats_in_either_form) {
  with_each_kernel([] {
    struct row {
      const char* name;
      std::int32_t step; // 1: a dense range, a bitmap; far apart: an array
    };
    for (const row r : {row{"a bitmap", 1}, row{"an array", 100003}}) {
      SCOPED_TRACE(r.name);
      constexpr std::int64_t held = 2048;
      constexpr std::int64_t outside = 75;
      constexpr std::int64_t tar = held + outside + 1;
      fixture f(tar, 1 << 20);
      std::vector<std::int32_t> first;
      for (std::int64_t i = 0; i < held; ++i)
        first.push_back(static_cast<std::int32_t>(i * r.step - 1000000000));
      mdeout::insert_batch(f.s, 4, first.data(), first.size(), f.scratch);
      f.settle();
      EXPECT_EQ(f.s.sets[4].form == mdeout::set_form::bitmap, r.step == 1);
      const auto far = [](std::int64_t i) { return static_cast<std::int32_t>(1500000000 + i * 1000); };
      for (std::int64_t i = 0; i < outside; ++i) f.add(4, far(i));
      f.settle();
      ASSERT_FALSE(mdeout::qualifies(f.s, 4));
      EXPECT_EQ(mdeout::set_size(f.s, 4), static_cast<std::size_t>(tar - 1));
      f.add(4, far(0));
      f.add(4, far(outside - 1));
      f.add(4, first[7]);
      f.settle();
      EXPECT_FALSE(mdeout::qualifies(f.s, 4));
      EXPECT_EQ(mdeout::set_size(f.s, 4), static_cast<std::size_t>(tar - 1));
      f.add(4, far(outside));
      f.settle();
      EXPECT_TRUE(mdeout::qualifies(f.s, 4));
      EXPECT_FALSE(f.scratch.out_of_memory);
    }
  });
}

// A set whose first batch is all distinct takes its values loose, unsorted: it must still tell
// tar - 1 distinct values from tar exactly, whether a repeat hides among its loose values or
// comes after them, fed one by one or in one batch that runs past tar - 1; and a set whose
// values turn to repeats must leave the loose form before its repeats fill memory.
TEST(table, a_loose_set_counts_exactly_and_is_sorted_once_it_repeats) {
  with_each_kernel([] {
    const auto sparse = [](std::int64_t i) { return static_cast<std::int32_t>(i * 524287 - 2000000000); };
    for (const std::int64_t tar : {8192, 8193, 70001}) {
      for (const bool hidden_repeat : {false, true}) {
        for (const bool batched : {false, true}) {
          SCOPED_TRACE("tar " + std::to_string(tar) + (hidden_repeat ? ", a repeat among them" : "") +
                       (batched ? ", in one batch" : ""));
          fixture f(tar, 4 * tar);
          std::vector<std::int32_t> ips;
          for (std::int64_t i = 0; i + 1 < tar; ++i) ips.push_back(sparse(i));
          if (hidden_repeat) ips[static_cast<std::size_t>(tar / 2)] = ips[3000];
          const std::size_t distinct = static_cast<std::size_t>(tar - 1) - (hidden_repeat ? 1 : 0);
          ips.push_back(ips[5]); // a repeat once tar - 1 values are in
          ips.push_back(sparse(tar));
          if (batched) {
            mdeout::insert_batch(f.s, 6, ips.data(), ips.size() - 1, f.scratch);
          } else {
            for (std::size_t k = 0; k + 1 < ips.size(); ++k) {
              f.add(6, ips[k]);
              if (k == 4000) {
                ASSERT_EQ(f.s.sets[6].form, mdeout::set_form::loose);
              }
            }
          }
          f.settle();
          EXPECT_FALSE(mdeout::qualifies(f.s, 6));
          EXPECT_EQ(mdeout::set_size(f.s, 6), distinct);
          f.add(6, ips.back());
          f.settle();
          EXPECT_EQ(mdeout::qualifies(f.s, 6), !hidden_repeat);
          if (hidden_repeat) {
            EXPECT_EQ(mdeout::set_size(f.s, 6), distinct + 1);
            f.add(6, sparse(tar + 1));
            f.settle();
            EXPECT_TRUE(mdeout::qualifies(f.s, 6));
          }
          EXPECT_FALSE(f.scratch.out_of_memory);
        }
      }
    }
    // Distinct values, then the same values again and again: a quarter of repeats at most stays
    // loose, so the set holds about a third more values than it has distinct ones, and an eighth
    // more before the sketch is read again, give or take the sketch's error. Values a fixed step
    // apart too, as real ips often lie, which a weak hash would take for far more than they are.
    for (const std::int64_t step : {524287, 1009, 4096, 7919}) {
      SCOPED_TRACE("values " + std::to_string(step) + " apart");
      fixture f(1000000, 4000000);
      const auto value = [&](std::int64_t i) {
        return static_cast<std::int32_t>((i % 20000) * step - 2000000000);
      };
      for (std::int64_t i = 0; i < 300000; ++i) {
        f.add(9, value(i));
        if (i == 20000) {
          ASSERT_EQ(f.s.sets[9].form, mdeout::set_form::loose);
        }
        ASSERT_LE(mdeout::held_values(f.s.sets[9]), 20000u * 5 / 3);
      }
      f.settle();
      EXPECT_NE(f.s.sets[9].form, mdeout::set_form::loose);
      EXPECT_EQ(mdeout::set_size(f.s, 9), 20000u);
      EXPECT_FALSE(f.scratch.out_of_memory);
    }
  });
}

// The radix sort leaves out a pass whose digit every value shares, and splits many values by
// their top bits first: values that share their top, middle or low digit, or all of them, or
// none, must still come out in order, extremes and repeats included. Against std::sort.
TEST(table, the_radix_sort_orders_values_whatever_digits_they_share) {
  struct row {
    const char* name;
    std::uint32_t fixed;  // these bits are the same in every value
    std::uint32_t varied; // these are random
  };
  for (const row& r : {
           row{"every bit varies", 0, 0xFFFFFFFFu},
           row{"the top digit shared (ips of a narrow range)", 0x80000000u, 0x000FFFFFu},
           row{"the middle digit shared", 0x00155000u, 0xFFC007FFu},
           row{"the low digit shared", 0x00000555u, 0xFFFFF800u},
           row{"only the low digit varies", 0xABCDE800u, 0x000007FFu},
           row{"only the top digit varies", 0x0012A5A5u, 0xFFC00000u},
           row{"one value repeated", 0x7FFFFFFFu, 0},
           row{"the lowest and the highest key", 0, 0},
       }) {
    // The largest count is split by its top bits first (min_split_sort).
    for (const std::size_t count : {std::size_t{1}, std::size_t{256}, std::size_t{3001}, std::size_t{40000},
                                    mdeout::min_split_sort + 3}) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(count) + " values");
      std::mt19937 rng(static_cast<std::uint32_t>(count));
      std::vector<std::uint32_t> v(count);
      for (std::size_t k = 0; k < count; ++k) v[k] = r.fixed | (static_cast<std::uint32_t>(rng()) & r.varied);
      if (r.fixed == 0 && r.varied == 0) {
        for (std::size_t k = 0; k < count; ++k) v[k] = k % 3 == 0 ? 0xFFFFFFFFu : 0;
      }
      std::vector<std::uint32_t> want = v;
      std::sort(want.begin(), want.end());
      std::vector<std::uint32_t> temp(count);
      mdeout::radix_sort(v.data(), count, temp.data());
      EXPECT_EQ(v, want);
    }
  }
}

// Both merges of a sorted batch into a sorted array, the portable one in place and the vector
// one where the CPU has it, against std::set_union: sizes on either side of the vector's 16
// values and of the split's 16 a half, values both sides hold (at vector edges too), a batch
// that repeats values (the vector merge's own), all of one side below the other, and the
// lowest and highest keys.
TEST(table, both_merges_give_the_union_of_array_and_batch) {
  struct row {
    const char* name;
    std::uint32_t array_step, batch_step; // values are multiples of the step, from `from`
    std::uint32_t from;
    bool batch_repeats;
  };
  const row rows[] = {
      {"interleaved, some shared", 3, 2, 0, false},
      {"the batch a subset", 1, 2, 5, false},
      {"sparse array, dense batch", 97, 1, 1000, false},
      {"shared and repeated in the batch", 2, 3, 0, true},
      {"across the highest key, wrapping to the lowest", 1, 1, 0xFFFFFFFFu - 200u, true},
  };
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 64, 65, 200, 5000};
  std::mt19937 rng(5);
  const mdeout::merge_into_function vector = mdeout::vector_merge();
  for (const row& r : rows) {
    for (const std::size_t size : sizes) {
      for (const std::size_t batch : sizes) {
        SCOPED_TRACE(std::string(r.name) + ", array " + std::to_string(size) + ", batch " +
                     std::to_string(batch));
        std::set<std::uint32_t> in_array;
        while (in_array.size() < size)
          in_array.insert(r.from + r.array_step * static_cast<std::uint32_t>(rng() % (4 * size + 8)));
        std::vector<std::uint32_t> b;
        while (b.size() < batch) {
          const std::uint32_t v = r.from + r.batch_step * static_cast<std::uint32_t>(rng() % (4 * batch + 8));
          b.push_back(v);
          if (r.batch_repeats && b.size() < batch) b.push_back(v);
        }
        std::sort(b.begin(), b.end());
        std::vector<std::uint32_t> want;
        std::set_union(in_array.begin(), in_array.end(), b.begin(), b.end(), std::back_inserter(want));
        want.erase(std::unique(want.begin(), want.end()), want.end());
        if (vector != nullptr) {
          const std::vector<std::uint32_t> a(in_array.begin(), in_array.end());
          std::vector<std::uint32_t> out(size + batch + mdeout::merge_slack);
          out.resize(vector(a.data(), size, b.data(), batch, out.data()));
          EXPECT_EQ(out, want) << "vector";
        }
        {
          const std::vector<std::uint32_t> a(in_array.begin(), in_array.end());
          std::vector<std::uint32_t> out(size + batch + mdeout::merge_slack);
          out.resize(mdeout::merge_into_scalar(a.data(), size, b.data(), batch, out.data()));
          EXPECT_EQ(out, want) << "scalar, into the scratch";
        }
        std::vector<std::uint32_t> distinct = b;
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::vector<std::uint32_t> a(in_array.begin(), in_array.end());
        a.resize(size + distinct.size());
        const mdeout::merge_split split =
            mdeout::split_for_merge(a.data(), size, distinct.data(), distinct.size());
        std::vector<std::uint32_t> low(split.in_set + split.in_batch);
        a.resize(mdeout::merge_sorted(a.data(), size, distinct.data(), distinct.size(), split, low.data()));
        EXPECT_EQ(a, want) << "portable";
      }
    }
  }
  // The lowest key first on either side or both: nothing written before it may pass for it.
  struct edge {
    std::vector<std::uint32_t> a, b, want;
  };
  for (const edge& e : {edge{{0}, {}, {0}}, edge{{}, {0, 0}, {0}}, edge{{0, 1}, {0, 2}, {0, 1, 2}}}) {
    std::vector<std::uint32_t> out(e.a.size() + e.b.size() + mdeout::merge_slack);
    out.resize(mdeout::merge_into_scalar(e.a.data(), e.a.size(), e.b.data(), e.b.size(), out.data()));
    EXPECT_EQ(out, e.want) << "scalar";
    if (vector != nullptr) {
      std::vector<std::uint32_t> v(e.a.size() + e.b.size() + mdeout::merge_slack);
      v.resize(vector(e.a.data(), e.a.size(), e.b.data(), e.b.size(), v.data()));
      EXPECT_EQ(v, e.want) << "vector";
    }
  }
}

// A bitmap set takes a batch in one of two ways, by its size against the bitmap's lines: the
// lines read in order first, or each insert with a hint for the line of a value further on.
// Batches of both sizes, with values outside the bitmap anywhere in them (the first, the last,
// within a hint's distance of the end, just below its base and just past its last bit), and
// saturation at tar in the middle of a batch. Against std::set.
TEST(table, a_bitmap_takes_batches_of_any_size_exactly) {
  // A bitmap over 0..2^20 (16,384 words, 2,048 lines): 40,000 values make it one.
  constexpr std::int32_t range = 1 << 20;
  struct row {
    const char* name;
    std::size_t batch;
    std::vector<std::size_t> outside_at; // positions in each batch that take a value outside
  };
  const std::vector<row> rows = {
      {"small batches, nothing outside", 100, {}},
      {"small batches, outside first and last", 100, {0, 99}},
      {"small batches, outside within the hint's reach of the end", 100, {70, 80, 98}},
      {"one value", 1, {}},
      {"large batches, nothing outside", 5000, {}},
      {"large batches, outside first, in the middle and last", 5000, {0, 2500, 4999}},
  };
  for (const row& r : rows) {
    for (const std::int64_t tar : {std::int64_t{1} << 30, std::int64_t{60000}}) {
      SCOPED_TRACE(std::string(r.name) + ", tar " + std::to_string(tar));
      fixture f(tar, 1 << 30);
      std::set<std::int32_t> want;
      std::vector<std::int32_t> first;
      first.reserve(40000);
      for (std::int32_t k = 0; k < 40000; ++k) first.push_back(k * 26 + 5);
      mdeout::insert_batch(f.s, 9, first.data(), first.size(), f.scratch);
      want.insert(first.begin(), first.end());
      f.settle();
      ASSERT_EQ(f.s.sets[9].form, mdeout::set_form::bitmap);
      const std::uint32_t base = f.s.sets[9].bitmap.base;
      const auto ip_of = [](std::uint64_t key) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(key) ^ 0x80000000u);
      };
      const std::int32_t outside[] = {ip_of(base - 1u), ip_of(base + f.s.sets[9].bitmap.words * 64),
                                      range + 5000, -7};
      std::mt19937 rng(3);
      std::size_t outside_used = 0;
      for (int round = 0; round < 12 && !mdeout::qualifies(f.s, 9); ++round) {
        std::vector<std::int32_t> batch(r.batch);
        for (std::int32_t& ip : batch)
          ip = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(range));
        for (const std::size_t at : r.outside_at) batch[at] = outside[outside_used++ % 4];
        mdeout::insert_batch(f.s, 9, batch.data(), batch.size(), f.scratch);
        want.insert(batch.begin(), batch.end());
        if (static_cast<std::int64_t>(want.size()) >= tar) break;
        f.settle();
        ASSERT_EQ(mdeout::set_size(f.s, 9), want.size()) << "after round " << round;
      }
      f.settle();
      EXPECT_EQ(mdeout::qualifies(f.s, 9), static_cast<std::int64_t>(want.size()) >= tar);
      if (!mdeout::qualifies(f.s, 9)) {
        EXPECT_EQ(mdeout::set_size(f.s, 9), want.size());
      }
      EXPECT_FALSE(f.scratch.out_of_memory);
    }
  }
}

// tar <= 0 qualifies every word and tar > n none: the table is not fed at all.
TEST(table, thresholds_outside_one_to_n_decide_without_storing) {
  struct row {
    std::int64_t tar, n;
    std::string report;
  };
  for (const row& r :
       {row{0, 10, all_words()}, row{-1, 10, all_words()}, row{-2147483648LL, 5, all_words()},
        row{0, 0, all_words()}, row{11, 10, ""}, row{1, 0, ""}, row{2147483647, 2147483646, ""}}) {
    SCOPED_TRACE(r.tar);
    fixture f(r.tar, r.n);
    EXPECT_FALSE(f.s.tallying);
    if (r.tar <= 0) {
      f.add(7, 1);
      f.settle();
      EXPECT_EQ(mdeout::set_size(f.s, 7), 0u);
    }
    EXPECT_EQ(mdeout::report(f.s), r.report);
  }
  fixture f(1, 1);
  EXPECT_TRUE(f.s.tallying);
}

// The report is digits back to back: words 1 and 10 read like word 110 alone.
TEST(table, report_runs_digits_together) {
  struct row {
    std::vector<int> words;
    std::string report;
  };
  for (const row& r :
       {row{{2, 5}, "25"}, row{{1, 10}, "110"}, row{{110}, "110"}, row{{9, 10, 99, 100}, "91099100"}}) {
    fixture f(1, 10);
    for (const int w : r.words) f.add(w, 0);
    f.settle();
    EXPECT_EQ(mdeout::report(f.s), r.report);
  }
}

} // namespace

namespace {

// The sets' memory is bounded from n and tar when the table is set up (a reservation on
// platforms that have one). Exactly n records, at the tightest tars, in the patterns that make a
// set need the most room: all distinct, dense enough for a bitmap, a bitmap turned back into an
// array, and a batch full of repeats. Nothing may run out, and every count must be std::set's.
TEST(table, sets_fed_all_n_records_stay_within_the_room_n_and_tar_allow) {
  enum pattern { distinct_sparse, distinct_dense, dense_then_far, repeats };
  struct row {
    const char* name;
    pattern p;
  };
  const auto ip_at = [](pattern p, std::int64_t i, std::int64_t n) -> std::int32_t {
    switch (p) {
    case distinct_sparse:
      return static_cast<std::int32_t>(i * 1000003 - 2000000000);
    case distinct_dense:
      return static_cast<std::int32_t>(i);
    case dense_then_far:
      return i + 1 == n ? 2000000000 : static_cast<std::int32_t>(i);
    case repeats:
      return static_cast<std::int32_t>(i % 3000);
    }
    return 0;
  };
  for (const row& r : {row{"distinct, sparse", distinct_sparse}, row{"distinct, dense", distinct_dense},
                       row{"a bitmap, then a value far above", dense_then_far}, row{"repeats", repeats}}) {
    // 32767 to 32769: a set of distinct values doubles its batch up to half of tar, the edge of
    // the batch's room.
    for (const std::int64_t n : {1, 2047, 2048, 2049, 2051, 5000, 32767, 32768, 32769, 70000}) {
      for (const std::int64_t tar : {n, n / 2 + 1, std::int64_t{1}}) {
        for (const bool batched : {false, true}) {
          SCOPED_TRACE(std::string(r.name) + ", n " + std::to_string(n) + ", tar " + std::to_string(tar) +
                       (batched ? ", in one batch" : ""));
          fixture f(tar, n);
          std::vector<std::int32_t> ips;
          for (std::int64_t i = 0; i < n; ++i) ips.push_back(ip_at(r.p, i, n));
          if (batched) {
            mdeout::insert_batch(f.s, 3, ips.data(), ips.size(), f.scratch);
          } else {
            for (const std::int32_t ip : ips) f.add(3, ip);
          }
          f.settle();
          const std::set<std::int32_t> want(ips.begin(), ips.end());
          EXPECT_FALSE(f.scratch.out_of_memory);
          EXPECT_EQ(mdeout::qualifies(f.s, 3), static_cast<std::int64_t>(want.size()) >= tar);
          if (!mdeout::qualifies(f.s, 3)) {
            EXPECT_EQ(mdeout::set_size(f.s, 3), want.size());
          }
        }
      }
    }
  }
}

} // namespace

namespace {

// A thread's merge scratch outlives the table it served (a benchmark keeps one over many runs):
// it must serve a small table, a larger one and a small one again, each exactly.
TEST(table, one_scratch_serves_tables_of_any_size_in_turn) {
  std::atomic<bool> out_of_memory{false};
  mdeout::merge_scratch scratch{out_of_memory};
  for (const std::int64_t n : {3000, 400000, 3000}) {
    SCOPED_TRACE(n);
    mdeout::table s;
    mdeout::reset(s, n + 1, n + 1); // one short of tar: every value stays held
    std::set<std::int32_t> want;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto ip = static_cast<std::int32_t>(static_cast<std::uint32_t>(i) * 2654435761u);
      mdeout::insert(s, 4, ip, scratch);
      want.insert(ip);
    }
    mdeout::settle(s, 4, scratch);
    EXPECT_FALSE(scratch.out_of_memory);
    EXPECT_EQ(mdeout::set_size(s, 4), want.size());
    mdeout::release(s);
  }
  mdeout::release(scratch);
}

} // namespace

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
namespace {

// Under an address-space limit of 40 MiB more than the process maps already, as `ulimit -v`
// sets, no reservation for tar and n of 2^31 - 1 can be had: the sets take the heap, count
// exactly while memory lasts, and once it runs out say so to every thread. Run in a child, whose limit ends
// with it; a crash shows as a signal. (AddressSanitizer maps terabytes of shadow, so not under it.)
TEST(table, under_an_address_space_limit_sets_count_on_the_heap_then_run_out_without_a_crash) {
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{mapped + (rlim_t{40} << 20), mapped + (rlim_t{40} << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    {
      fixture f(2147483647, 2147483647);
      std::set<std::int32_t> want;
      for (std::int32_t i = 0; i < 300000; ++i) {
        const auto ip = static_cast<std::int32_t>(static_cast<std::uint32_t>(i) * 2654435761u);
        f.add(5, ip);
        f.add(6, i);
        want.insert(ip);
      }
      f.settle();
      if (f.scratch.out_of_memory) _exit(11);
      if (mdeout::set_size(f.s, 5) != want.size() || mdeout::set_size(f.s, 6) != 300000) _exit(12);
      // 60M distinct values need 240 MB as an array: far past the limit.
      for (std::uint32_t i = 0; i < 60000000 && !f.scratch.out_of_memory; ++i)
        f.add(7, static_cast<std::int32_t>(i * 2654435761u));
      f.settle();
      if (!f.scratch.out_of_memory) _exit(13);
      // The scratch that ran out feeds nothing more: its caller's run is over.
      mdeout::insert(f.s, 8, 1, f.scratch);
      mdeout::settle(f.s, 8, f.scratch);
      if (mdeout::set_size(f.s, 8) != 0) _exit(14);
      // Set up again, the table serves a fresh caller as before.
      mdeout::reset(f.s, 2, 10);
      std::atomic<bool> other_out_of_memory{false};
      mdeout::merge_scratch other{other_out_of_memory};
      mdeout::insert(f.s, 8, 1, other);
      mdeout::insert(f.s, 8, 2, other);
      mdeout::settle(f.s, 8, other);
      if (!mdeout::qualifies(f.s, 8) || other.out_of_memory) _exit(15);
      mdeout::release(other);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
#endif
