// The reader against std::istringstream >> int in the classic locale, read after read: the same
// values, the same failure (end of input leaves the target unchanged, no digit sets it to 0, a
// value beyond int32 clamps it), the same item start and the same stop position, where the
// stream's is rdbuf()->pubseekoff(0, cur, in) after the failing read. Every input is checked
// three ways: parse_numbers over the whole padded text, parse_numbers one value at a time from
// where the last read stopped, and the block road (blocks of the text, served from memory, cut,
// parsed and placed one by one, with tiny blocks so that block ends fall inside numbers and digit
// runs outgrow a block and get squeezed at the seams).
// Inputs: a table of hostile strings, each cut at every position; every byte value around a
// number; and 100k seeded generated strings of whitespace (\v \f \r too), signs (doubled and
// lone), zero padding of 0 to 60 digits, values at and just beyond both int32 bounds, huge digit
// runs and junk bytes (NUL, 0x80 to 0xFF, a byte-order mark); and long texts of records with
// one hostile token at every position, split in two at every cut a block could make, so that
// the vector readers meet every case at every offset in their 64-byte view; and every token
// after 0 to 200 bytes of whitespace, so that it falls on every byte of the first windows.
// The stream's trace of a text is made once, and every implementation this CPU can execute is
// held to it in turn (those it cannot are named by a skipped test). A mismatch prints the
// implementation and both traces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "input/input.hpp"
#include "parse/implementations.hpp"
#include "parse/reader.hpp"
#include "support/printable.hpp"
#include "support/reader_trace.hpp"
#include "support/sequenced_values.hpp"
#include "support/temp_file.hpp"

namespace {

using mdeout::read_failure;

using support::add_failure;
using support::show;
using support::stream_trace;
using support::trace;
using support::whole_trace;

std::string escape(const std::string& text) { return support::printable(text, 400); }

// The implementations this CPU can execute, the portable one first.
const std::vector<mdeout::reader_implementation>& runnable() {
  static const std::vector<mdeout::reader_implementation> list = [] {
    const mdeout::reader_list all = mdeout::available_readers();
    return std::vector<mdeout::reader_implementation>(all.items, all.items + all.count);
  }();
  return list;
}

// Every test leaves parse_numbers on the reader the program would pick, whichever it tried last.
class reader : public testing::Test {
protected:
  void TearDown() override { mdeout::use_reader(mdeout::picked_reader().parse); }
};

// parse_numbers (set to the implementation `name`) over the whole text, and one value at a
// time, against the stream's trace; reports a mismatch.
bool whole_matches(const char* name, const std::string& text, const trace& want) {
  const trace whole = whole_trace(text);
  if (!(whole == want)) {
    ADD_FAILURE() << name << ": parse_numbers differs on \"" << escape(text) << "\"\n  stream: " << show(want)
                  << "\n  reader: " << show(whole);
    return false;
  }
  const trace one_by_one = support::one_by_one_trace(text);
  if (one_by_one == want) return true;
  ADD_FAILURE() << name << ": parse_numbers one value at a time differs on \"" << escape(text)
                << "\"\n  stream: " << show(want) << "\n  reader: " << show(one_by_one);
  return false;
}

// Every implementation, whole and one value at a time, against the stream's trace of the text.
void check_whole(const std::string& text, const trace& want) {
  for (const mdeout::reader_implementation& r : runnable()) {
    mdeout::use_reader(r.parse);
    whole_matches(r.name, text, want);
  }
}

constexpr std::size_t every_block_size = static_cast<std::size_t>(-1);
constexpr std::size_t block_sizes[] = {1, 2, 3, 5, 7, 16, 64};

// Compares the roads on one text, for every implementation; block_choice picks the block sizes
// (all when it is every_block_size).
void check(const std::string& text, std::size_t block_choice = every_block_size) {
  const trace want = stream_trace(text);
  const std::string input = support::sequenced_input(text);
  for (const mdeout::reader_implementation& r : runnable()) {
    mdeout::use_reader(r.parse);
    if (!whole_matches(r.name, text, want)) continue;
    for (std::size_t k = 0; k < std::size(block_sizes); ++k) {
      if (block_choice != every_block_size && k != block_choice % std::size(block_sizes)) continue;
      std::string problem;
      trace blocks;
      support::block_trace(input, block_sizes[k], want, blocks, problem);
      if (!(blocks == want) || !problem.empty()) {
        ADD_FAILURE() << r.name << ": blocks of " << block_sizes[k] << " differ on \"" << escape(text)
                      << "\" " << problem << "\n  stream: " << show(want) << "\n  blocks: " << show(blocks);
        break;
      }
    }
  }
}

std::string zeros(std::size_t n) { return std::string(n, '0'); }

const std::vector<std::string>& hostile() {
  static const std::vector<std::string> table = {
      "",
      " \t\n\v\f\r",
      "0",
      "-0",
      "+0",
      "+",
      "-",
      "+-5",
      "-+5",
      "--5",
      "++5",
      "+ 5",
      "- 5",
      "-\n",
      "12-5",
      "12+5",
      "12ab",
      "12 ab",
      "+007",
      "-007",
      zeros(60) + "7",
      "-" + zeros(60) + "7",
      zeros(61),
      "2147483647",
      "2147483648",
      "-2147483648",
      "-2147483649",
      "+2147483647",
      "02147483647",
      zeros(40) + "2147483648",
      "-" + zeros(40) + "2147483648",
      "2147483650",
      "4294967295",
      "4294967296",
      "9999999999",
      "10000000000",
      "12345678901",
      "99999999999999999999999",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1",
      "12",
      "1234567",
      "12345678",
      "123456789",
      "1234567890",
      "00000001",
      "000000001",
      "0000000001",
      "00000000001",
      "1 2 3 4 5 x",
      "1\n2\r\n3\r4\v5\f6\t7",
      "1\r\n2\r\n",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): split to end the hex escape, as below
      "\xEF\xBB\xBF"
      "5",
      "5\xEF\xBB\xBF",
      std::string("\0"
                  "5",
                  2),
      std::string("5\0"
                  "6",
                  3),
      "\x80"
      "1",
      "1\xFF",
      "\xA0"
      "5",
      "\x85"
      "5",
      "1234567\x80",
      "12345678\xB0",
      "123456789\xBA",
      "1234567:",
      "1234567/",
      "12345678/",
      "0.5",
      "1e5",
      "0x10",
      "1,000",
      "7\x1A",
      "\x1A"
      "7",
      zeros(5000) + "1",
      "-" + zeros(3000) + "2147483648 1",
      zeros(2000) + "2147483648",
      zeros(1000) + "12345678901",
      std::string(300, '9'),
      " " + zeros(700) + " " + zeros(70) + "3-" + zeros(90) + "4",
  };
  return table;
}

// Every implementation this build has is held to the stream by the tests below, or, where the
// CPU cannot run it, named here as skipped: a run on an older CPU says what it left untested.
TEST_F(reader, every_implementation_built_runs_here_or_is_skipped) {
  std::string missing;
  for (const mdeout::reader_implementation& built : mdeout::built_readers) {
    bool here = false;
    for (const mdeout::reader_implementation& r : runnable())
      here = here || std::string(r.name) == built.name;
    if (!here) missing += std::string(missing.empty() ? "" : ", ") + built.name;
  }
  if (!missing.empty()) GTEST_SKIP() << missing << ": skipped, this CPU lacks what they need";
}

// The block road of these tests reads from memory; here it is held to the road from a file of
// the same bytes, started by start_input and read as the program reads a file: the same values,
// the same failed read at the same offset, the same read error (none). The reader is the
// picked one: what could differ is how the input starts and is read, not the parsing.
TEST(block_road, from_memory_reads_what_the_road_from_a_file_reads) {
  for (const std::string& hostile_text : hostile()) {
    for (const std::string& text : {hostile_text, hostile_text + " 17 -3"}) {
      const std::string input = support::sequenced_input(text);
      std::FILE* file = support::temp_file(input);
      ASSERT_NE(file, nullptr) << "cannot write a temporary file";
      for (const std::size_t block_bytes : block_sizes) {
        const support::sequenced_values from_file = support::read_sequenced_file(file, block_bytes);
        const support::sequenced_values from_memory = support::read_sequenced(input, block_bytes);
        EXPECT_EQ(from_memory.read, from_file.read)
            << "blocks of " << block_bytes << " on \"" << escape(text) << "\"";
        EXPECT_EQ(from_memory.failed_read.kind, from_file.failed_read.kind)
            << "on \"" << escape(text) << "\"";
        EXPECT_EQ(from_memory.failed_read.offset, from_file.failed_read.offset)
            << "on \"" << escape(text) << "\"";
        EXPECT_EQ(from_memory.failed_read.index, from_file.failed_read.index)
            << "on \"" << escape(text) << "\"";
        EXPECT_EQ(from_memory.read_error, from_file.read_error) << "on \"" << escape(text) << "\"";
      }
      std::fclose(file);
    }
  }
}

TEST_F(reader, hostile_strings_cut_at_every_position) {
  for (const std::string& text : hostile()) {
    // Long texts take one block size per cut, in turn, to keep this quadratic loop quick.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      check(text.substr(0, cut), text.size() > 100 ? cut : static_cast<std::size_t>(-1));
    }
    // With records after it, so that what follows the failure point is never read.
    check(text + " 17 -3");
    check("1 " + text + "\n9");
  }
}

// A block lent from a mapped file may change while it is read (a writer), so the byte at
// `size` may turn out a digit after all: whatever the values then, no read may start past
// `size` or load past the padding. The buffer is exactly text and padding (the sanitizers see
// any load beyond), with digits, zeros or signs up to and through the padding.
TEST_F(reader, a_digit_at_the_end_of_the_text_keeps_every_load_in_the_padding) {
  const std::string tails[] = {"7", "0", "-0", "+12345678901"};
  for (const std::string& lead : {std::string(), std::string("12 -5 "), std::string(70, ' ') + "3 "}) {
    for (const std::string& tail : tails) {
      for (std::size_t size = lead.size(); size <= lead.size() + 130; ++size) {
        std::string text = lead;
        while (text.size() < size + mdeout::read_padding) text += tail;
        std::vector<char> bytes(text.begin(),
                                text.begin() + static_cast<std::ptrdiff_t>(size + mdeout::read_padding));
        std::vector<std::int32_t> out(size / 2 + 2);
        for (const mdeout::reader_implementation& r : runnable()) {
          mdeout::use_reader(r.parse);
          for (const bool at_end : {false, true}) {
            const mdeout::parse_result got =
                mdeout::parse_numbers(bytes.data(), size, at_end, out.data(), out.size());
            ASSERT_LE(got.stop, size) << r.name << ": size " << size << " tail " << tail;
            ASSERT_LE(got.count, out.size()) << r.name;
          }
        }
      }
    }
  }
}

TEST_F(reader, every_byte_around_a_number) {
  const std::vector<std::string> before = {"",         "7",         "-7",         "+",          "1234567",
                                           "12345678", "123456789", "2147483647", "2147483648", "0000000000"};
  for (const std::string& lead : before) {
    for (int c = 0; c < 256; ++c) {
      const std::string byte(1, static_cast<char>(c));
      check(lead + byte + "5 6", static_cast<std::size_t>(c));
      check(byte + lead + " 6", static_cast<std::size_t>(c) + 3);
    }
  }
}

// Generated texts: tokens of number-like shapes and junk, glued by random whitespace or none.
struct generator {
  std::mt19937_64 rng;
  explicit generator(std::uint64_t seed) : rng(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
  bool chance(std::size_t one_in) { return below(one_in) == 0; }

  std::string whitespace() {
    static const char ws[] = {' ', '\t', '\n', '\v', '\f', '\r'};
    std::string s;
    const std::size_t n = chance(5) ? 0 : 1 + below(chance(8) ? 12 : 2);
    for (std::size_t i = 0; i < n; ++i) s += ws[below(6)];
    return s;
  }

  std::string digits() {
    static const char* const edges[] = {"2147483647", "2147483648", "2147483646", "2147483649", "2147483657",
                                        "3000000000", "4294967295", "4294967296", "9999999999", "0",
                                        "1000000000", "999999999",  "10000000000"};
    switch (below(6)) {
    case 0:
      return edges[below(std::size(edges))];
    case 1:
      return std::to_string(rng() % 100);
    case 2:
      return std::to_string(rng() % 4294967296u);
    case 3:
      return std::to_string(2147483647u - 5 + rng() % 11);
    case 4: { // a long run: up to far beyond 64 digits
      std::string s(1, static_cast<char>('1' + below(9)));
      const std::size_t n = below(chance(4) ? 200 : 20);
      for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
      return s;
    }
    default:
      return std::to_string(rng() % 100000);
    }
  }

  std::string number() {
    std::string s;
    switch (below(10)) {
    case 0:
      s += '+';
      break;
    case 1:
    case 2:
    case 3:
      s += '-';
      break;
    case 4:
      if (chance(3)) s += "+-"[below(2)];
      s += "+-"[below(2)];
      break;
    default:
      break;
    }
    if (chance(3)) s += zeros(chance(10) ? below(3000) : below(61));
    if (!chance(40)) s += digits();
    return s;
  }

  std::string junk() {
    switch (below(6)) {
    case 0:
      return std::string(1, '\0');
    case 1:
      return std::string(1, static_cast<char>(0x80 + below(128)));
    case 2:
      return "\xEF\xBB\xBF";
    case 3:
      return std::string(1, "+-"[below(2)]);
    case 4:
      return std::string(1, "x.,e:/ab"[below(8)]);
    default:
      return std::string(1, static_cast<char>(below(256)));
    }
  }

  std::string text() {
    std::string s;
    const std::size_t tokens = below(12);
    for (std::size_t i = 0; i < tokens; ++i) {
      s += whitespace();
      s += chance(12) ? junk() : number();
    }
    if (!chance(3)) s += whitespace();
    if (chance(4) && !s.empty()) s.resize(below(s.size() + 1));
    return s;
  }
};

TEST_F(reader, generated_strings_match_the_stream) {
  generator g(20240611);
  for (std::size_t i = 0; i < 100000; ++i) {
    const std::string text = g.text();
    check(text, i);
    if (testing::Test::HasFailure()) break; // one printed mismatch is enough to start from
  }
}

// The whole text every time, the block road one time in eight, each time at the next block
// size: enough for the seams, and it keeps the big families quick.
void check_mostly_whole(const std::string& text, std::size_t turn) {
  if (turn % 8 == 0) {
    check(text, turn / 8);
  } else {
    check_whole(text, stream_trace(text));
  }
}

// The vector readers' window edge: every item starts a fresh 64-byte view at its first byte,
// so k bytes of whitespace (k = 0 to 200) put the token at every position of the first to
// fourth window, and at k = 63, 127 and 191 a sign is the last byte of a window whose other
// bytes are all whitespace. Spaces alone, and the six whitespace bytes in turn.
TEST_F(reader, every_token_at_every_window_position_after_whitespace) {
  const std::vector<std::string> leads = {"", "1 1 5", "-3"};
  const std::vector<std::string> tokens = {"7",          "-7",  "+7",  "-2147483648", "2147483648",
                                           "1234567890", "--5", "+-5", "-+5",         "-",
                                           "+",          "- 5", "-x",  "-7-",         "x"};
  const std::vector<std::string> tails = {"", " 9\n", "\n-1 2", "x"};
  static const char ws[] = {' ', '\t', '\n', '\v', '\f', '\r'};
  std::size_t turn = 0;
  for (const bool mixed : {false, true}) {
    for (std::size_t k = 0; k <= 200; ++k) {
      std::string gap(k, ' ');
      if (mixed)
        for (std::size_t i = 0; i < k; ++i) gap[i] = ws[(i * 5 + k) % std::size(ws)];
      for (const std::string& lead : leads) {
        for (const std::string& token : tokens) {
          for (const std::string& tail : tails) {
            std::string text = lead;
            text.append(gap).append(token).append(tail);
            check_mostly_whole(text, turn++);
          }
        }
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

// A sign at every byte position of a window that follows one to three windows of nothing but
// whitespace, with a digit after it or not, and the same for a run of two signs.
TEST_F(reader, a_sign_at_every_position_after_whitespace_windows) {
  std::size_t turn = 0;
  for (std::size_t windows = 1; windows <= 3; ++windows) {
    for (std::size_t at = 0; at < 64; ++at) {
      const std::string gap = std::string(64 * windows + at, ' ');
      for (const char* token : {"-7", "+7", "-", "+", "--5", "+-5", "-\n8"}) {
        check_mostly_whole("4" + gap + token + " 6", turn++);
        check_mostly_whole(gap + token, turn++);
      }
    }
    if (testing::Test::HasFailure()) return;
  }
}

// One digit run outgrowing many blocks: squeezing keeps the value and the file offsets exact.
TEST_F(reader, digit_runs_longer_than_a_block) {
  for (const std::size_t run : {64u, 65u, 66u, 100u, 1000u, 4097u, 20000u}) {
    for (const char* tail : {"7", "2147483647", "2147483648", "12345678901", ""}) {
      check(" " + zeros(run) + tail + " 5");
      check("-" + zeros(run) + tail + "x");
      check(zeros(run) + tail);
      check("9 " + std::string(run, '1') + " 5");
    }
  }
}

// A text of records as the program reads them, with `token` at byte `at`, parsed by the
// implementation `name` as two blocks cut at `cut` (a cut falls before a non-digit, as the block
// reader makes them).
void check_cut(const char* name, const std::string& text, std::size_t cut, const trace& want) {
  std::vector<char> padded(text.begin(), text.end());
  padded.resize(text.size() + mdeout::read_padding, '\0');
  std::vector<std::int32_t> out(text.size() + 2);
  trace t;
  const mdeout::parse_result first =
      mdeout::parse_numbers(padded.data(), cut, cut == text.size(), out.data(), out.size());
  t.values.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first.count));
  if (first.failure != read_failure::none) {
    add_failure(t, first, first.failure_at, first.stop);
  } else if (first.stop != cut) {
    ADD_FAILURE() << name << ": the first block stopped at " << first.stop << " of " << cut << " on \""
                  << escape(text) << "\"";
    return;
  } else if (cut < text.size()) {
    const mdeout::parse_result second =
        mdeout::parse_numbers(padded.data() + cut, text.size() - cut, true, out.data(), out.size());
    t.values.insert(t.values.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(second.count));
    if (second.failure != read_failure::none)
      add_failure(t, second, cut + second.failure_at, cut + second.stop);
  }
  t.starts = want.starts;
  if (!(t == want))
    ADD_FAILURE() << name << ": cut at " << cut << " differs on \"" << escape(text)
                  << "\"\n  stream: " << show(want) << "\n  blocks: " << show(t);
}

TEST_F(reader, records_with_a_hostile_token_at_every_offset_and_every_cut) {
  std::string records;
  generator g(7);
  for (int i = 0; i < 12; ++i) {
    records += std::to_string(static_cast<std::int32_t>(g.rng())) + " " + std::to_string(g.below(1010)) +
               (i % 3 == 0 ? "\r\n" : "\n");
  }
  const std::vector<std::string> tokens = {"",
                                           "x",
                                           "+",
                                           "-",
                                           "+-1",
                                           "2147483648",
                                           "-2147483649",
                                           "2147483647",
                                           "-2147483648",
                                           zeros(11) + "5",
                                           "123456789012",
                                           std::string("\0", 1),
                                           "\xB0",
                                           "12-5",
                                           " -0 "};
  for (const std::string& token : tokens) {
    for (std::size_t at = 0; at <= records.size(); ++at) {
      const std::string text = records.substr(0, at) + token + records.substr(at);
      const trace want = stream_trace(text);
      for (const mdeout::reader_implementation& r : runnable()) {
        mdeout::use_reader(r.parse);
        if (!whole_matches(r.name, text, want)) return;
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
          if (cut == text.size() || !mdeout::is_digit(static_cast<unsigned char>(text[cut])))
            check_cut(r.name, text, cut, want);
        }
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Texts long enough that a reader with two cursors (avx512_vbmi) reads them so, the second
// from a whitespace byte near the middle: records, and one-digit numbers packed as tight as they go
// (at every length from 500 to 700 bytes, so that the split falls on both parities and the
// second half, full to its room, goes on in the whole cursor), each with a hostile token at
// every offset, so that the failure, the stop and the values' order are checked with the token
// in either half, at the split and on both sides of it. The whole road alone: one value at a
// time, and the block road, read with one cursor.
TEST_F(reader, texts_read_with_two_cursors_match_the_stream) {
  std::string records;
  generator g(11);
  while (records.size() < 700) {
    records += std::to_string(static_cast<std::int32_t>(g.rng())) + (g.chance(2) ? " " : "\t") +
               std::to_string(g.below(1010)) + (g.chance(3) ? "\r\n" : "\n");
  }
  std::vector<std::string> texts = {records};
  for (std::size_t size = 500; size <= 700; ++size) {
    std::string packed;
    while (packed.size() < size) packed += packed.size() % 2 == 0 ? "1" : " ";
    texts.push_back(packed);
  }
  const std::vector<std::string> tokens = {"",
                                           "x",
                                           "-",
                                           "+-1",
                                           "2147483648",
                                           "-2147483649",
                                           zeros(11) + "5",
                                           std::string(80, '9'),
                                           " " + std::string(70, ' ') + "7"};
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::string& base = texts[k];
    // The packed texts take the token at a few offsets each, in turn, and at their end.
    const std::size_t stride = k == 0 ? 1 : 37;
    for (const std::string& token : tokens) {
      for (std::size_t at = k % stride; at <= base.size(); at += stride) {
        for (const std::size_t where : {at, base.size()}) {
          const std::string text = base.substr(0, where) + token + base.substr(where);
          trace want = stream_trace(text);
          want.starts.clear();
          for (const mdeout::reader_implementation& r : runnable()) {
            mdeout::use_reader(r.parse);
            const trace got = whole_trace(text, false);
            if (!(got == want)) {
              ADD_FAILURE() << r.name << ": parse_numbers differs on \"" << escape(text)
                            << "\"\n  stream: " << show(want) << "\n  reader: " << show(got);
              return;
            }
          }
          if (k == 0) break; // the records take every offset anyway
        }
      }
    }
  }
}

// Reads capped by max_count, from 1 to past the whole text: as many values as the stream's
// first reads, in order, stopping right where the stream stands after them, and nothing written
// to out past max_count (the readers may use out[count, max_count) as scratch, no more). Texts
// with many runs a window, long and short values and values beyond int32, so that the cap falls
// on every lane of a batch and cuts a window's runs at every count.
TEST_F(reader, max_count_caps_the_reads_and_the_writes) {
  generator g(99);
  std::string records;
  std::string shorts;
  for (int i = 0; i < 40; ++i) {
    records += std::to_string(static_cast<std::int32_t>(g.rng())) + (i % 2 == 0 ? " " : "\n");
    shorts += std::to_string(g.below(111)) + " ";
  }
  const std::vector<std::string> texts = {records, shorts, shorts + "2147483648 1", records + "-2147483649"};
  constexpr std::int32_t sentinel = 0x5EED5EED;
  for (const std::string& text : texts) {
    const std::vector<char> p = support::padded(text);
    const support::stream_reads all = support::read_stream(text);
    for (std::size_t max_count = 1; max_count <= all.values.size() + 2; ++max_count) {
      const std::size_t want = std::min(max_count, all.values.size());
      const bool capped = want == max_count && want < all.values.size();
      std::uint64_t stream_stop = 0;
      if (capped) {
        // The stream after `want` reads: where the next item's whitespace begins.
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        for (std::size_t i = 0; i < want; ++i) {
          int v = 0;
          in >> v;
        }
        stream_stop = support::stream_position(in);
      }
      for (const mdeout::reader_implementation& impl : runnable()) {
        mdeout::use_reader(impl.parse);
        std::vector<std::int32_t> out(max_count + 64, sentinel);
        const mdeout::parse_result r =
            mdeout::parse_numbers(p.data(), text.size(), true, out.data(), max_count);
        ASSERT_EQ(r.count, want) << impl.name << ": max_count " << max_count << " on \"" << escape(text)
                                 << "\"";
        for (std::size_t i = 0; i < want; ++i)
          ASSERT_EQ(out[i], all.values[i]) << impl.name << ": value " << i << ", max_count " << max_count;
        for (std::size_t i = max_count; i < out.size(); ++i)
          ASSERT_EQ(out[i], sentinel) << impl.name << ": written past max_count " << max_count << " at " << i;
        if (capped) {
          ASSERT_EQ(r.stop, stream_stop) << impl.name << ": max_count " << max_count;
          ASSERT_EQ(r.failure, read_failure::none) << impl.name;
        }
      }
    }
  }
}

// Where a 0x1A byte ends the input: the first one, at every position and alignment of texts up
// to 100 bytes, after a second one, and in texts of one filler byte each, some a bit or a borrow
// away from 0x1A; against std::string::find.
TEST_F(reader, text_end_finds_the_first_ctrl_z) {
  for (const char filler : {' ', '7', '\x1B', '\x19', '\x9A', '\0', '\xFF'}) {
    for (std::size_t size = 0; size <= 100; ++size) {
      for (std::size_t shift = 0; shift < 8; ++shift) {
        for (std::size_t at = 0; at <= size; ++at) {
          std::string text(shift + size, filler);
          if (at < size) text[shift + at] = '\x1A';
          if (at + 3 < size) text[shift + at + 3] = '\x1A';
          const std::size_t want = text.find('\x1A', shift);
          const std::size_t got = mdeout::text_end(text.data() + shift, size);
          ASSERT_EQ(got, want == std::string::npos ? size : want - shift)
              << "filler " << int{filler} << " size " << size << " at " << at;
        }
      }
    }
  }
}

} // namespace
