// The whole run in process against the model (support/model.hpp) on seeded inputs, well-formed
// and with every kind of problem, small and larger than a block and than a default block: every
// input on 1, 2, 3 and 8 threads with tiny blocks on every road (support/run_cases.hpp) and once
// with default options, compared on the output bytes, n, tar, the records read, the problem count
// and the first problem. Dense sets whose last batches have not ripened when the run ends.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "input/input.hpp"
#include "support/model.hpp"
#include "support/run_cases.hpp"

namespace {

using support::check;
using support::config;
using support::configs;
using support::generator;
using support::large_text;
using support::positional;
using support::shape;

const char* const shape_names[] = {
    "well_formed",         "early_end",   "junk_in_records", "overflow_n",
    "overflow_tar",        "overflow_ip", "overflow_word",   "negative_tar",
    "words_outside_table", "negative_n",  "n_zero",          "extra_numbers_after",
    "junk_after",          "crlf",        "one_line",        "tar_zero"};
static_assert(std::size(shape_names) == static_cast<std::size_t>(shape::count), "a name for every shape");

class generated : public testing::TestWithParam<int> {};

// Every configuration on some inputs; one thread, which is cheap, with tiny blocks on many more.
TEST_P(generated, small_inputs_match_the_model) {
  generator g(1234 + static_cast<std::uint64_t>(GetParam()));
  const std::vector<config> all = configs({1, 7, 64, 4096});
  const std::vector<config> one_thread = {{1, 1}, {1, 2, true}, {1, 3}, {1, 7, true}, {1, 16}};
  for (int i = 0; i < 200; ++i) {
    if (!check(g.text(static_cast<shape>(GetParam()), false), i < 8 ? all : one_thread)) return;
  }
}

// Inputs of tens of kilobytes, many blocks each.
TEST_P(generated, inputs_over_many_blocks_match_the_model) {
  generator g(5678 + static_cast<std::uint64_t>(GetParam()));
  const std::vector<config> list = configs({64, 500, 4096});
  for (int i = 0; i < 2; ++i) {
    if (!check(g.text(static_cast<shape>(GetParam()), true), list)) return;
  }
}

INSTANTIATE_TEST_SUITE_P(run, generated, testing::Range(0, static_cast<int>(shape::count)),
                         [](const testing::TestParamInfo<int>& p) {
                           return std::string(shape_names[p.param]);
                         });

// More than one default block, so that the default options take the many-thread road too.
TEST(run, input_larger_than_a_default_block_matches_the_model) {
  std::string text = large_text(91011, 400000, 30);
  ASSERT_GT(text.size(), 2 * mdeout::default_block_bytes);
  check(text, {{0, mdeout::default_block_bytes},
               positional({0, mdeout::default_block_bytes}),
               {0, mdeout::default_block_bytes, true},
               {1, mdeout::default_block_bytes},
               {3, 100000, true},
               {8, 4099}});
  // The same with a problem near the end: the offset must survive every block before it.
  text.replace(text.size() - 30, 1, "x");
  check(text, {{0, mdeout::default_block_bytes},
               positional({0, mdeout::default_block_bytes}),
               {0, mdeout::default_block_bytes, true},
               {1, mdeout::default_block_bytes},
               {3, 100000, true},
               {8, 4099}});
}

// Sets dense enough to be bitmaps over a range wide enough that a bitmap wants several batches
// at a time before it takes them in: the last batches of a run may not have ripened, and must
// still count. Word 5 ends at exactly tar, word 6 one below, word 7 above it early on, word 8
// far below; each ip comes twice, the records of the four words interleaved.
TEST(run, bitmap_sets_that_end_at_tar_and_one_below_count_every_last_batch) {
  constexpr int tar = 30000;
  const struct {
    int word;
    int distinct;
    std::uint32_t step; // coprime with the range, so k * step % range are distinct
  } words[] = {{5, tar, 7919}, {6, tar - 1, 104729 % 100000}, {7, tar + 5000, 3}, {8, 2500, 17}};
  generator g(4242);
  std::vector<std::string> records;
  for (const auto& w : words) {
    for (int k = 0; k < w.distinct; ++k) {
      const std::string ip = std::to_string(static_cast<std::uint64_t>(k) * w.step % 100000);
      records.push_back(ip + " " + std::to_string(w.word));
      records.push_back(ip + " " + std::to_string(w.word));
    }
  }
  for (std::size_t i = records.size() - 1; i > 0; --i) std::swap(records[i], records[g.below(i + 1)]);
  std::string text = std::to_string(records.size()) + " " + std::to_string(tar) + "\n";
  for (const std::string& r : records) text += r + "\n";
  ASSERT_EQ(support::run_model(text).out, "57");
  check(text, {{2, 4096}, {3, 4096, true}, {8, 4096}, {8, 65536}, {0, mdeout::default_block_bytes}});
}

} // namespace
