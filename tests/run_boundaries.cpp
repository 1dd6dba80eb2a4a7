// Block ends where they hurt, against the model: fixtures under every block size from 1 to 17,
// so that a block ends inside whitespace runs, right after a sign and on the failing read;
// mapped files that end at and around page and block edges; and the Windows rule that a 0x1A
// byte ends the input, under which a run must equal the model of the input cut at that byte.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "input/input.hpp"
#include "support/run_cases.hpp"

namespace {

using support::check;
using support::check_as;
using support::config;
using support::configs;
using support::large_text;
using support::mapped;
using support::most_mapped_threads;
using support::positional;
using support::records_text;

// Fixtures that put a block end where it hurts, under every block size from 1 to 17.
TEST(run, boundaries_inside_whitespace_after_signs_and_on_failures) {
  const std::vector<std::string> fixtures = {
      "3 1" + std::string(50, ' ') + "5" + std::string(33, '\n') + "7\r\n\r\n\r\n6 7\t\t\t\t8 9",
      "4 2\n1 -5\n2 -5\n-3 +5\n-3 8\n",
      "3 1\n5 - 7\n8 9\n",
      "3 1\n5 + 7\n8 9\n",
      "3 1\n5 +-7\n8 9\n",
      "3 1\n5 7-8 9-10 11",
      "3 1\n5 7\n8 x 9\n",
      "3 1\n5 7\n8 2147483648 9 10\n",
      "3 1\n5 7\n8 -" + std::string(300, '0') + "9 10 11\n",
      "3 1 " + std::string(500, '0') + "5 " + std::string(64, '0') + "7 8 9 1 1",
      "2 1\n5 7\n8 9 x y z",
      "2 1\n5 1010\n8 -1 junk",
      "2 -1 5 7 8 9",
      "2 1\n5 7\n8",
      "2 1\n5 7\n8     \n\n",
  };
  std::vector<std::size_t> blocks;
  for (std::size_t b = 1; b <= 17; ++b) blocks.push_back(b);
  blocks.push_back(4096);
  for (const std::string& text : fixtures) check(text, configs(blocks));
}

// Where a 0x1A byte ends the input (Windows), the run is the run of the input cut there, whatever
// follows: a 0x1A at every position of small fixtures (inside a number, in whitespace, after a
// sign, first and last byte) under tiny blocks, so it also falls on every block end.
TEST(run, ctrl_z_ends_the_input_where_it_stands) {
  const std::vector<std::string> fixtures = {
      "5 2\n10 1\r\n11 1\n-12 2\n+13 2\n7 1010\n",
      "3 1 " + std::string(80, '0') + "5 7\t8 9 6\n",
      "2 1\n5 x\n6 7\n",
  };
  std::vector<config> ctrl_z;
  for (config c : configs({1, 7, 4096})) {
    c.ctrl_z_ends_input = true;
    ctrl_z.push_back(c);
  }
  for (const std::string& text : fixtures) {
    for (std::size_t at = 0; at <= text.size(); ++at) {
      // A second 0x1A further on changes nothing: the first one ended the input.
      const std::string tail = text.substr(at) + "\x1A" + "9 9";
      if (!check_as(text.substr(0, at) + '\x1A' + tail, text.substr(0, at), ctrl_z)) return;
    }
  }
  // Without the rule a 0x1A is one more byte that can start no number.
  const std::string junk = "3 1\n5 7\n\x1A"
                           "6 7\n";
  check(junk, configs({1, 4096}));
}

// The same over many blocks, on the many-thread road: 0x1A near the start, in the middle, near
// the end.
TEST(run, ctrl_z_ends_a_large_input_where_it_stands) {
  std::string text = large_text(121314, 300000, 25);
  ASSERT_GT(text.size(), 2 * mdeout::default_block_bytes);
  const std::vector<config> list = {{0, mdeout::default_block_bytes, false, true},
                                    {1, mdeout::default_block_bytes, false, true},
                                    positional({2, mdeout::default_block_bytes, false, true}),
                                    {2, mdeout::default_block_bytes, true, true},
                                    {3, 100000, false, true},
                                    {8, 4096, true, true}};
  for (const std::size_t at : {std::size_t{12}, text.size() / 2 + 1, text.size() - 7}) {
    check_as(text.substr(0, at) + '\x1A' + text.substr(at), text.substr(0, at), list);
  }
}

// Where a mapped block ends: a block is lent from the map only while its padding lies inside
// the file, and the last one is copied. Files of a multiple of the page size, one byte more and
// one less, and sizes where the last lent block's padding just fits, just does not, or ends the
// file; each ends inside a number. Against the model on every road.
TEST(run, mapped_files_that_end_at_and_around_page_and_block_edges) {
  const std::string text = records_text(61, 12000, 0);
  std::vector<std::size_t> sizes;
  for (const std::size_t pages : {1u, 2u, 3u, 16u}) {
    for (const std::size_t size : {pages * 4096 - 1, pages * 4096, pages * 4096 + 1}) sizes.push_back(size);
  }
  const std::vector<std::size_t> blocks = {64, 1000, 4033, 4096};
  for (const std::size_t block : blocks) {
    for (const std::size_t whole : {1u, 2u, 9u}) {
      const std::size_t lent_end =
          whole * block + mdeout::read_padding; // the last lent block's padding ends here
      for (const std::size_t size : {lent_end - 1, lent_end, lent_end + 1, whole * block})
        sizes.push_back(size);
    }
  }
  std::vector<config> list;
  for (const unsigned threads : {1u, 3u, 8u}) {
    for (const std::size_t block : blocks) {
      if (threads <= most_mapped_threads) list.push_back(mapped({threads, block, false}));
      list.push_back(positional({threads, block, false}));
    }
  }
  list.push_back({1, 4096, false}); // mapped after its first block, read alone
  list.push_back({1, 4096, true});
  for (const std::size_t size : sizes) {
    ASSERT_LT(size, text.size());
    std::string cut = text.substr(0, size);
    if (!mdeout::is_digit(static_cast<unsigned char>(cut.back())))
      cut.back() = '7'; // the end inside a number
    if (!check(cut, list)) return;
  }
}

} // namespace
