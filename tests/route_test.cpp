// The routing of committed blocks: each select (the portable one, and the vector one where this CPU
// runs it) against a plain loop over records of every kind of word and every count around its
// vector widths; then whole blocks, cut anywhere and so with straddling records, routed by
// route_block with each select against the branch-per-record routing, batches and problems alike.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "platform/cpu_features.hpp"
#include "run/block.hpp"
#include "run/route.hpp"
#include "run/route_select.hpp"
#include "sets/table.hpp"

namespace {

struct named_select {
  const char* name;
  mdeout::select_function select;
};

std::vector<named_select> selects() {
  std::vector<named_select> all = {{"portable", mdeout::select_records}};
  if (const mdeout::select_function vector = mdeout::vector_select_for(mdeout::detect_cpu());
      vector != nullptr)
    all.push_back({"vector", vector});
  return all;
}

// Words of every kind, the edges of each range included: reported, in the table only, outside it.
const std::int32_t word_kinds[] = {1,    2,    55,   109, 110,   111,       0,         500,
                                   1009, 1010, 1011, -1,  -1009, INT32_MAX, INT32_MIN, 1 << 16};

// Records of words drawn from `words` (their first `kinds` only) with ips that name the record.
std::vector<std::int32_t> records_of(std::size_t count, std::size_t kinds, std::mt19937& random) {
  std::vector<std::int32_t> pairs;
  for (std::size_t k = 0; k < count; ++k) {
    pairs.push_back(static_cast<std::int32_t>(k) - 7);
    pairs.push_back(word_kinds[random() % kinds]);
  }
  return pairs;
}

// The vector select takes AVX-512 F: a CPU that has it (every one credited with AVX-512 BW) gets
// it on x86-64, any other the portable select, which a select for the wrong feature would send an
// instruction it cannot run.
TEST(route_select, the_vector_select_is_for_cpus_with_avx512_alone) {
  mdeout::cpu_features avx2;
  avx2.ssse3 = avx2.popcnt = avx2.lzcnt = avx2.avx2 = true;
  mdeout::cpu_features avx512 = avx2;
  avx512.avx512bw = true;
  mdeout::cpu_features vbmi = avx512;
  vbmi.avx512vbmi = true;
#if defined(__x86_64__)
  constexpr bool x86 = true;
#else
  constexpr bool x86 = false;
#endif
  struct row {
    const char* name;
    mdeout::cpu_features cpu;
    bool vector;
  };
  for (const row& r : {row{"nothing", {}, false}, row{"AVX2", avx2, false}, row{"AVX-512 BW", avx512, x86},
                       row{"AVX-512 VBMI", vbmi, x86}}) {
    EXPECT_EQ(mdeout::vector_select_for(r.cpu) != nullptr, r.vector) << r.name;
  }
}

TEST(route_select, selects_the_reported_records_in_order_and_counts_those_outside_the_table) {
  std::mt19937 random(7);
  const std::size_t all_kinds = sizeof word_kinds / sizeof word_kinds[0];
  for (const named_select& p : selects()) {
    // Only reported words, none, and every kind; counts around the widths of 8 and 16 records.
    for (const std::size_t kinds : {std::size_t{5}, all_kinds}) {
      for (std::size_t count = 0; count <= 70; ++count) {
        const std::vector<std::int32_t> pairs = records_of(count, kinds, random);
        std::vector<std::int32_t> want;
        std::size_t outside = 0;
        std::size_t first_outside = count;
        std::int32_t first_outside_word = 0;
        for (std::size_t k = 0; k < count; ++k) {
          const std::int32_t word = pairs[2 * k + 1];
          if (word >= 1 && word <= 110) {
            want.push_back(pairs[2 * k]);
            want.push_back(word);
          }
          if ((word < 0 || word >= 1010) && outside++ == 0) {
            first_outside = k;
            first_outside_word = word;
          }
        }
        // Past the end of the records: a select that read or wrote there would show it.
        std::vector<std::int32_t> padded = pairs;
        padded.insert(padded.end(), 32, 5);
        // Into a buffer of exactly the records' room (a write past it is a heap overflow under the
        // sanitizers), and in place.
        std::vector<std::int32_t> out(2 * count);
        std::vector<std::int32_t> in_place = padded;
        for (const bool same : {false, true}) {
          std::int32_t* const to = same ? in_place.data() : out.data();
          const mdeout::selected_records got = p.select(same ? in_place.data() : padded.data(), count, to);
          const std::string where =
              std::string(p.name) + ", " + std::to_string(count) + " records" + (same ? ", in place" : "");
          ASSERT_EQ(got.reported, want.size() / 2) << where;
          ASSERT_EQ(std::vector<std::int32_t>(to, to + want.size()), want) << where;
          ASSERT_EQ(got.outside, outside) << where;
          ASSERT_EQ(got.first_outside, first_outside) << where;
          ASSERT_EQ(got.first_outside_word, first_outside_word) << where;
        }
        ASSERT_EQ(std::vector<std::int32_t>(in_place.begin() + static_cast<std::ptrdiff_t>(2 * count),
                                            in_place.end()),
                  std::vector<std::int32_t>(32, 5))
            << p.name << ", " << count << " records: written past the records";
      }
    }
  }
}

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

// The routing with one branch per record: what route_block must give.
void route_by_branches(const mdeout::table& s, const mdeout::block_slot& slot, mdeout::word_batches& batches,
                       mdeout::problem_log& problems) {
  const mdeout::placement& pl = slot.placed;
  if (pl.record_from == pl.record_to && !pl.straddles) return;
  if (pl.straddles && s.tallying && mdeout::is_reported(pl.straddle_word))
    batches[static_cast<std::size_t>(pl.straddle_word)].push_back(pl.straddle_ip);
  const std::int32_t* v = slot.parsed.values.get();
  for (std::size_t i = pl.record_from; i < pl.record_to; i += 2) {
    const std::int32_t word = v[i + 1];
    if (mdeout::is_reported(word)) {
      if (s.tallying) batches[static_cast<std::size_t>(word)].push_back(v[i]);
    } else if (!mdeout::in_table(word)) {
      mdeout::note_word_outside(slot, i + 1, pl.first_index + (i + 1 - pl.record_from), word, problems);
    }
  }
}

struct routed {
  mdeout::word_batches batches;
  mdeout::problem_log problems;
};

// The text cut every `cut` bytes; each block committed and routed both ways. Blocks are routed
// in reverse order, as threads may route them: only the earliest word outside may be first.
void route_both_ways(const std::string& text, std::size_t cut, routed& selected, routed& branched) {
  mdeout::sequencer q;
  mdeout::table s;
  std::vector<mdeout::block_slot> slots;
  for (std::size_t from = 0, k = 0; from < text.size() && !q.ended; from += cut, ++k) {
    const std::size_t to = std::min(text.size(), from + cut);
    slots.emplace_back();
    mdeout::block_slot& slot = slots.back();
    slot.raw = make_block(text, from, to, k, to == text.size());
    mdeout::parse_block(slot.raw, slot.parsed);
    mdeout::commit_block(q, s, slot, UINT64_MAX);
  }
  for (std::size_t k = slots.size(); k-- > 0;) {
    // The branches first: route_block selects in place, over the block's values.
    route_by_branches(s, slots[k], branched.batches, branched.problems);
    mdeout::route_block(s, slots[k], selected.batches, selected.problems);
  }
  mdeout::release(s);
}

TEST(route_block, routes_cut_blocks_as_the_branch_per_record_routing_does) {
  std::mt19937 random(11);
  struct text_case {
    const char* name;
    std::size_t kinds; // of word_kinds
    std::int32_t tar;  // negative: the table is not tallying, words outside are still noted
  };
  const text_case cases[] = {{"reported_words_only", 5, 3},
                             {"every_kind_of_word", sizeof word_kinds / sizeof word_kinds[0], 3},
                             {"not_tallying", sizeof word_kinds / sizeof word_kinds[0], -1}};
  for (const text_case& c : cases) {
    const std::size_t records = 300;
    std::string text = std::to_string(records) + " " + std::to_string(c.tar) + "\n";
    for (std::size_t k = 0; k < records; ++k)
      text += std::to_string(random() % 1000) + " " + std::to_string(word_kinds[random() % c.kinds]) + "\n";
    // Cuts of a few bytes straddle nearly every record; large ones give blocks of many vectors.
    for (const std::size_t cut :
         {std::size_t{3}, std::size_t{7}, std::size_t{64}, std::size_t{500}, text.size()})
      for (const named_select& p : selects()) {
        mdeout::use_select(p.select);
        routed selected;
        routed branched;
        route_both_ways(text, cut, selected, branched);
        const std::string where = std::string(c.name) + ", blocks of " + std::to_string(cut) + ", " + p.name;
        for (std::size_t w = 0; w < selected.batches.size(); ++w)
          ASSERT_EQ(selected.batches[w], branched.batches[w]) << where;
        ASSERT_EQ(selected.problems.count, branched.problems.count) << where;
        const mdeout::problem& a = selected.problems.first_problem;
        const mdeout::problem& b = branched.problems.first_problem;
        EXPECT_EQ(a.kind, b.kind) << where;
        EXPECT_EQ(a.index, b.index) << where;
        EXPECT_EQ(a.offset, b.offset) << where;
        EXPECT_EQ(a.record, b.record) << where;
        EXPECT_EQ(a.value, b.value) << where;
        // The case shows what it tests: words outside where there are any (in blocks of many
        // records; in the smallest most records straddle, and the sequencer checks those), records
        // routed exactly when the table is tallying.
        EXPECT_TRUE(cut < 64 || (selected.problems.count > 1) == (c.kinds > 5)) << where;
        std::size_t routed_records = 0;
        for (const std::vector<std::int32_t>& batch : selected.batches) routed_records += batch.size();
        EXPECT_EQ(routed_records > 0, c.tar >= 0) << where;
      }
  }
  mdeout::use_select(selects().back().select); // the program's: the vector select where there is one
}

} // namespace
