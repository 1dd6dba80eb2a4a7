// The whole run in-process, tally_input and report over a temporary file, against model::run:
// the output bytes, n, tar, the records read, the problem count and the first problem (kind,
// item, record, byte offset, value). Every input runs on 1, 2, 3 and 8 threads with pieces of
// 1, 7, 64 and 4096 bytes and small read blocks, so that piece and block ends fall inside
// whitespace runs, right after a sign and on the failing read; and once with default options.
// Inputs are seeded and generated, well-formed and with every kind of problem, small and larger
// than one block, plus a few fixtures that put boundaries where they hurt. With the Windows rule
// that a 0x1A byte ends the input, a run must equal the model of the input cut at that byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "input.hpp"
#include "model.hpp"
#include "printable.hpp"
#include "report.hpp"
#include "table.hpp"
#include "tally.hpp"

namespace {

// Everything the run decides, as one comparable line.
std::string summary(const std::string& out, std::int64_t n, std::int64_t tar, std::int64_t records,
                    std::uint64_t problems, const std::string& first) {
  std::ostringstream os;
  os << "out \"" << out << "\" n " << n << " tar " << tar << " records " << records << " problems "
     << problems;
  if (problems > 0) os << " first {" << first << "}";
  return os.str();
}

std::string model_summary(const std::string& bytes) {
  const model::outcome m = model::run(bytes);
  std::string first;
  if (!m.problems.empty()) {
    const model::problem& p = m.problems.front();
    static const char* const kinds[] = {"end", "not_a_number", "out_of_range", "negative_tar",
                                        "word_outside"};
    std::ostringstream os;
    os << kinds[static_cast<int>(p.what)] << " " << p.item << " record " << p.record << " at " << p.offset;
    if (p.what == model::kind::negative_tar || p.what == model::kind::word_outside_table)
      os << " value " << p.value;
    first = os.str();
  }
  return summary(m.out, m.n, m.tar, m.records, m.problems.size(), first);
}

struct config {
  unsigned threads;
  std::size_t piece_bytes;
  std::size_t block_bytes;
  bool ctrl_z_ends_input = false;
};

std::string run_summary(std::FILE* f, const config& c) {
  std::rewind(f);
  mdeout::input in;
  in.ctrl_z_ends_input = c.ctrl_z_ends_input;
  mdeout::start_input(in, f, c.block_bytes);
  mdeout::table s;
  mdeout::tally_options options;
  if (c.threads > 0) options.threads = c.threads;
  if (c.piece_bytes > 0) options.piece_bytes = c.piece_bytes;
  const mdeout::tally_result r = mdeout::tally_input(in, s, options);
  const std::string out = mdeout::report(s);
  mdeout::release(s);
  if (r.read_error != 0 || r.out_of_memory) return "read error or out of memory";
  std::string first;
  if (r.problems > 0) {
    const mdeout::problem& p = r.first;
    std::string kind = "?";
    switch (p.kind) {
    case mdeout::problem_kind::read_failed:
      kind = p.failure == mdeout::read_failure::end_of_input   ? "end"
             : p.failure == mdeout::read_failure::not_a_number ? "not_a_number"
                                                               : "out_of_range";
      break;
    case mdeout::problem_kind::negative_tar:
      kind = "negative_tar";
      break;
    case mdeout::problem_kind::word_outside_table:
      kind = "word_outside";
      break;
    case mdeout::problem_kind::none:
      kind = "none";
      break;
    }
    static const char* const items[] = {"n", "tar", "ip", "word"};
    std::ostringstream os;
    os << kind << " " << items[static_cast<int>(p.item)] << " record " << p.record << " at " << p.offset;
    if (p.kind != mdeout::problem_kind::read_failed) os << " value " << p.value;
    first = os.str();
  }
  return summary(out, r.h.n, r.h.tar, r.records, r.problems, first);
}

std::string escape(const std::string& text) { return printable(text, 600); }

// Runs the text under every configuration against the model of `as_if`; false after the first
// mismatch, which it reports.
bool check_as(const std::string& text, const std::string& as_if, const std::vector<config>& configs) {
  const std::string want = model_summary(as_if);
  std::FILE* f = std::tmpfile();
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    ADD_FAILURE() << "cannot write a temporary file";
    if (f != nullptr) std::fclose(f);
    return false;
  }
  bool same = true;
  for (const config& c : configs) {
    const std::string got = run_summary(f, c);
    if (got != want) {
      ADD_FAILURE() << "threads " << c.threads << " piece_bytes " << c.piece_bytes << " block_bytes "
                    << c.block_bytes << (c.ctrl_z_ends_input ? " ctrl_z_ends_input" : "") << " on \""
                    << escape(text) << "\"\n  model: " << want << "\n  run:   " << got;
      same = false;
      break;
    }
  }
  std::fclose(f);
  return same;
}

bool check(const std::string& text, const std::vector<config>& configs) {
  return check_as(text, text, configs);
}

// 1, 2, 3 and 8 threads by the given piece sizes, read blocks cycling through small sizes;
// then the defaults.
std::vector<config> configs(const std::vector<std::size_t>& pieces) {
  static const std::size_t blocks[] = {1, 5, 64, 1000};
  std::vector<config> list;
  std::size_t k = 0;
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    for (const std::size_t piece : pieces) list.push_back({threads, piece, blocks[k++ % std::size(blocks)]});
  }
  list.push_back({0, 0, mdeout::default_block_bytes});
  return list;
}

enum class shape {
  well_formed,
  early_end,
  junk_in_records,
  overflow_n,
  overflow_tar,
  overflow_ip,
  overflow_word,
  negative_tar,
  words_outside_table,
  negative_n,
  n_zero,
  extra_numbers_after,
  junk_after,
  crlf,
  one_line,
  tar_zero,
  count
};

struct generator {
  std::mt19937_64 rng;
  explicit generator(std::uint64_t seed) : rng(seed) {}
  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  bool chance(std::uint64_t one_in) { return below(one_in) == 0; }

  std::string separator(shape sh) {
    if (sh == shape::one_line) return " ";
    if (sh == shape::crlf) return chance(2) ? "\r\n" : " ";
    switch (below(12)) {
    case 0:
      return "\r\n";
    case 1:
      return "\t";
    case 2:
      return std::string(1 + below(40), ' '); // a run that pieces cut into
    case 3:
      return " \v\f\r\n\t";
    case 4:
    case 5:
    case 6:
      return "\n";
    default:
      return " ";
    }
  }

  std::string number(std::int64_t v) {
    std::string s = std::to_string(v);
    if (chance(20)) s = (v < 0 ? "-" : "+") + std::string(below(12), '0') + std::to_string(v < 0 ? -v : v);
    return s;
  }

  std::string overflow() {
    static const char* const beyond[] = {"2147483648",
                                         "-2147483649",
                                         "99999999999",
                                         "-4294967296",
                                         "000000000000002147483648",
                                         "123456789012345678901234567890"};
    return beyond[below(std::size(beyond))];
  }

  std::string junk() {
    static const char* const bad[] = {"x", "-", "+", "+-3", "\xEF\xBB\xBF", "\x80", "\xFF", ".5", "- 4"};
    if (chance(5)) return std::string(1, '\0');
    return bad[below(std::size(bad))];
  }

  std::string text(shape sh, bool large) {
    std::int64_t n =
        large ? 2000 + static_cast<std::int64_t>(below(6000)) : static_cast<std::int64_t>(below(25));
    const std::int64_t words = 1 + static_cast<std::int64_t>(below(large ? 140 : 12));
    const std::int64_t ips = 1 + static_cast<std::int64_t>(below(large ? 300 : 8));
    std::int64_t tar = static_cast<std::int64_t>(below(large ? 60 : 5));
    if (sh == shape::tar_zero) tar = 0;
    if (sh == shape::negative_tar) tar = -1 - static_cast<std::int64_t>(below(3));
    if (sh == shape::negative_n) n = -1 - static_cast<std::int64_t>(below(5));
    if (sh == shape::n_zero) n = 0;
    const std::int64_t records =
        (n > 0 ? n : 0) +
        (n <= 0 || sh == shape::extra_numbers_after ? 1 + static_cast<std::int64_t>(below(5)) : 0);
    const std::uint64_t bad_record = below(static_cast<std::uint64_t>(records > 0 ? records : 1));

    std::vector<std::string> tokens;
    tokens.push_back(sh == shape::overflow_n ? overflow() : number(n));
    tokens.push_back(sh == shape::overflow_tar ? overflow() : number(tar));
    for (std::int64_t k = 0; k < records; ++k) {
      const bool bad = static_cast<std::uint64_t>(k) == bad_record;
      const std::int64_t ip = static_cast<std::int64_t>(below(static_cast<std::uint64_t>(ips))) - ips / 3;
      std::int64_t word = static_cast<std::int64_t>(below(static_cast<std::uint64_t>(words)));
      if (chance(50)) word = 111 + static_cast<std::int64_t>(below(899));
      tokens.push_back(sh == shape::overflow_ip && bad ? overflow() : number(ip));
      if (sh == shape::words_outside_table && (bad || chance(large ? 500 : 6))) {
        static const std::int64_t outside[] = {-1, 1010, 1011, 5000, -2147483648LL, 2147483647};
        word = outside[below(std::size(outside))];
      }
      tokens.push_back(sh == shape::overflow_word && bad ? overflow() : number(word));
    }
    const std::size_t due = 2 + 2 * static_cast<std::size_t>(n > 0 ? n : 0);
    if (sh == shape::junk_in_records) {
      const std::size_t at = static_cast<std::size_t>(below(due));
      tokens[at] = chance(2) ? junk() : tokens[at] + junk();
    }
    std::string s;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      s += tokens[i];
      // Glued signs: "12-5" is two numbers.
      if (i + 1 < tokens.size() && tokens[i + 1][0] == '-' && chance(6)) continue;
      s += separator(sh);
    }
    if (sh == shape::junk_after) s += chance(2) ? junk() + " 5 7" : overflow();
    if (sh == shape::early_end) s.resize(static_cast<std::size_t>(below(s.size())));
    if (chance(4) && !s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back(); // no final newline
    return s;
  }
};

// Fixtures that put a piece or block end where it hurts, under every piece size from 1 to 17.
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
  std::vector<std::size_t> pieces;
  for (std::size_t p = 1; p <= 17; ++p) pieces.push_back(p);
  pieces.push_back(4096);
  for (const std::string& text : fixtures) check(text, configs(pieces));
}

// Where a 0x1A byte ends the input (Windows), the run is the run of the input cut there, whatever
// follows: a 0x1A at every position of small fixtures (inside a number, in whitespace, after a
// sign, first and last byte) under tiny blocks and pieces, so it also falls on every block end.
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
  generator g(121314);
  std::string text = "300000 25\n";
  for (int k = 0; k < 300000; ++k) {
    text +=
        std::to_string(static_cast<std::int64_t>(g.below(2000)) - 1000) + " " + std::to_string(g.below(125));
    text += g.chance(3) ? "\r\n" : "\n";
  }
  ASSERT_GT(text.size(), 2 * mdeout::default_block_bytes);
  const std::vector<config> list = {{0, 0, mdeout::default_block_bytes, true},
                                    {1, 0, mdeout::default_block_bytes, true},
                                    {2, 0, mdeout::default_block_bytes, true},
                                    {3, 100000, 300000, true},
                                    {8, 4096, 70000, true}};
  for (const std::size_t at : {std::size_t{12}, text.size() / 2 + 1, text.size() - 7}) {
    check_as(text.substr(0, at) + '\x1A' + text.substr(at), text.substr(0, at), list);
  }
}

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
  const std::vector<config> one_thread = {{1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 7}, {1, 0, 16}};
  for (int i = 0; i < 200; ++i) {
    if (!check(g.text(static_cast<shape>(GetParam()), false), i < 8 ? all : one_thread)) return;
  }
}

// Inputs of tens of kilobytes, many read blocks and pieces each.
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
  generator g(91011);
  std::string text = "400000 30\n";
  for (int k = 0; k < 400000; ++k) {
    text +=
        std::to_string(static_cast<std::int64_t>(g.below(2000)) - 1000) + " " + std::to_string(g.below(125));
    text += g.chance(3) ? "\r\n" : "\n";
  }
  ASSERT_GT(text.size(), 2 * mdeout::default_block_bytes);
  check(text,
        {{0, 0, mdeout::default_block_bytes}, {1, 0, mdeout::default_block_bytes}, {3, 100000, 300000}});
  // The same with a problem near the end: the offset must survive every block before it.
  text.replace(text.size() - 30, 1, "x");
  check(text,
        {{0, 0, mdeout::default_block_bytes}, {1, 0, mdeout::default_block_bytes}, {3, 100000, 300000}});
}

} // namespace
