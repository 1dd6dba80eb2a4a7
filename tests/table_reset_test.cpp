// A table reset again and again, as the sets fuzzer does: each reset keeps the sets'
// reservation where the new tar and n lay it out alike, and the sets fed after it count only
// their new values, whatever the kept pages still hold from before, against std::set.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "sets/table.hpp"

namespace {

// One use of the table: its thresholds, and for each of a few words a run of values from a
// start at a step (1 makes a bitmap, 1000 an array), some of them repeated.
struct round {
  std::int64_t tar;
  std::int64_t n;
  std::uint32_t start;
  std::uint32_t step;
  std::uint32_t count;
};

constexpr int fed_words[] = {1, 40, 110};

// Feeds the round's values, settles every word and checks each against std::set: the verdict,
// the count of a word short of tar, and nothing in the words not fed.
void play(mdeout::table& s, mdeout::merge_scratch& scratch, const round& r) {
  mdeout::reset(s, r.tar, r.n);
  std::set<std::int32_t> want[std::size(fed_words)];
  if (r.tar > 0 && r.tar <= r.n) {
    for (std::size_t k = 0; k < std::size(fed_words); ++k) {
      std::vector<std::int32_t> ips;
      // Every word a different run, each value of its second half given twice.
      const std::uint32_t start = r.start + static_cast<std::uint32_t>(k) * 7919u;
      for (std::uint32_t i = 0; i < r.count; ++i) {
        ips.push_back(static_cast<std::int32_t>(start + i * r.step));
        if (i >= r.count / 2) ips.push_back(ips.back());
      }
      for (std::size_t from = 0; from < ips.size(); from += 1000) {
        const std::size_t count = std::min<std::size_t>(1000, ips.size() - from);
        mdeout::insert_batch(s, fed_words[k], ips.data() + from, count, scratch);
      }
      want[k].insert(ips.begin(), ips.end());
    }
  }
  for (int word = mdeout::first_reported; word <= mdeout::last_reported; ++word)
    mdeout::settle(s, word, scratch);
  ASSERT_FALSE(scratch.out_of_memory);
  for (int word = mdeout::first_reported; word <= mdeout::last_reported; ++word) {
    SCOPED_TRACE(word);
    std::size_t distinct = 0;
    for (std::size_t k = 0; k < std::size(fed_words); ++k)
      if (fed_words[k] == word) distinct = want[k].size();
    const bool reaches = r.tar <= 0 || (r.tar <= r.n && static_cast<std::int64_t>(distinct) >= r.tar);
    EXPECT_EQ(mdeout::qualifies(s, word), reaches);
    if (!reaches) {
      EXPECT_EQ(mdeout::set_size(s, word), distinct);
    }
  }
}

TEST(table_reset, sets_fed_again_count_only_their_new_values) {
  // Rounds of the same tar and n, and of tars and ns whose layout differs or that decide every
  // word at reset (space released) or take the heap, in an order that takes every change of
  // reservation: kept, replaced, dropped and made again.
  const round rounds[] = {
      {5000, 1 << 20, 100, 1, 4000},          // bitmaps
      {5000, 1 << 20, 2000, 1, 3000},         // alike: the same bitmaps' pages, other values
      {5000, 1 << 20, 0, 1000, 3000},         // alike: arrays where the bitmaps were
      {5000, 1 << 20, 50, 1, 5000},           // alike: bitmaps over stale arrays, reaching tar
      {9000, 1 << 20, 7, 1000, 8999},         // laid out anew: loose sets, one short of tar
      {9000, 1 << 20, 3, 1000, 9000},         // alike: loose sets that reach tar
      {0, 10, 0, 1, 0},                       // every word qualifies: the space released
      {5000, 1 << 20, 100, 1, 4000},          // reserved again
      {2147483647, 2147483647, 100, 1, 3000}, // no reservation holds it: the heap
      {5000, 4000, 0, 1, 0},                  // tar above n: nothing fed
      {5000, 1 << 20, 100, 3, 4000},          // reserved again after the heap
  };
  mdeout::table s;
  std::atomic<bool> out_of_memory{false};
  mdeout::merge_scratch scratch{out_of_memory};
  const unsigned char* kept = nullptr;
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const round& r = rounds[i];
    const bool alike = i > 0 && r.tar == rounds[i - 1].tar && r.n == rounds[i - 1].n;
    play(s, scratch, r);
    if (alike && kept != nullptr) {
      EXPECT_EQ(s.space.base, kept) << "the reservation is laid out alike";
    }
    if (r.tar <= 0 || r.tar > r.n) {
      EXPECT_EQ(s.space.base, nullptr) << "a table decided at reset holds nothing";
    }
    kept = s.space.base;
  }
  mdeout::release(s);
  mdeout::release(scratch);
}

} // namespace
