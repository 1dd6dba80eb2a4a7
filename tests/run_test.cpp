// The whole run in-process, tally_input and report over a temporary file, against the model:
// the output bytes, n, tar, the records read, the problem count and the first problem (kind,
// item, record, byte offset, value). Every input runs on 1, 2, 3 and 8 threads with blocks of
// 1, 7, 64 and 4096 bytes, so that block ends fall inside
// whitespace runs, right after a sign and on the failing read; and once with default options.
// Inputs are seeded and generated, well-formed and with every kind of problem, small and larger
// than one block, plus a few fixtures that put boundaries where they hurt. With the Windows rule
// that a 0x1A byte ends the input, a run must equal the model of the input cut at that byte.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "input/input.hpp"
#include "run/shared_run.hpp"
#include "run/tally.hpp"
#include "support/failing_reads.hpp"
#include "support/in_process_run.hpp"
#include "support/model.hpp"
#include "support/printable.hpp"
#include "support/run_summary.hpp"
#include "support/watchdog.hpp"

namespace {

// A fresh path in the temporary directory: the same test runs at once over both cores.
std::string unique_temp_path(const char* what) {
  return (std::filesystem::temp_directory_path() /
          ("mdeout-run-test-" + std::string(what) + "-" + std::to_string(std::random_device{}()) + ".in"))
      .string();
}

using config = support::run_config;

std::string run_summary(std::FILE* f, const config& c) {
  const support::run_outcome o = support::run_in_process(f, c);
  return support::summary(o.out, o.result);
}

std::string escape(const std::string& text) { return support::printable(text, 600); }

// Runs the text under every configuration against the model of `as_if`; false after the first
// mismatch, which it reports.
bool check_as(const std::string& text, const std::string& as_if, const std::vector<config>& configs) {
  const std::string want = support::summary(support::run_model(as_if));
  std::FILE* f = support::temp_file(text);
  if (f == nullptr) {
    ADD_FAILURE() << "cannot write a temporary file";
    return false;
  }
  bool same = true;
  for (const config& c : configs) {
    const std::string got = run_summary(f, c);
    if (got != want) {
      ADD_FAILURE() << "threads " << c.threads << " block_bytes " << c.block_bytes
                    << (c.as_stream                        ? " as a stream"
                        : c.map == mdeout::map_use::always ? " mapped"
                        : c.map == mdeout::map_use::alone  ? " mapped if alone"
                                                           : " positional")
                    << (c.ctrl_z_ends_input ? " ctrl_z_ends_input" : "") << " on \"" << escape(text)
                    << "\"\n  model: " << want << "\n  run:   " << got;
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

// A regular file read at each block's offset, not mapped.
config positional(config c) {
  c.map = mdeout::map_use::never;
  return c;
}

// A regular file mapped from its first block, on any number of threads.
config mapped(config c) {
  c.map = mdeout::map_use::always;
  return c;
}

// Under ThreadSanitizer, which is for the threads' races and runs every test many times slower,
// the mapped road runs on one thread only, as the program takes it: lent blocks change nothing
// of what the threads share.
#ifdef MDEOUT_TESTS_UNDER_TSAN
constexpr unsigned most_mapped_threads = 1;
#else
constexpr unsigned most_mapped_threads = 8;
#endif

// 1, 2, 3 and 8 threads by the given block sizes, on every road (mapped where the system maps
// the file, read at offsets, read as a stream); then the defaults.
std::vector<config> configs(const std::vector<std::size_t>& blocks) {
  std::vector<config> list;
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    for (const std::size_t block : blocks) {
      if (threads <= most_mapped_threads) list.push_back(mapped({threads, block, false}));
      list.push_back(positional({threads, block, false}));
      list.push_back({threads, block, true});
    }
  }
  list.push_back({0, mdeout::default_block_bytes});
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
      return std::string(1 + below(40), ' '); // a run that block ends cut into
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

// n records over ip -1000..999 and words 0..124, one line each, a third of them ending in CR LF:
// inputs of several default blocks.
std::string large_text(std::uint64_t seed, int n, int tar) {
  generator g(seed);
  std::string text = std::to_string(n) + " " + std::to_string(tar) + "\n";
  for (int k = 0; k < n; ++k) {
    text +=
        std::to_string(static_cast<std::int64_t>(g.below(2000)) - 1000) + " " + std::to_string(g.below(125));
    text += g.chance(3) ? "\r\n" : "\n";
  }
  return text;
}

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

// Many small runs on many threads, one after the other, for races that a run hits once in
// thousands: a block handed in and never committed, a wake-up lost. Each must match the model and
// end; the watchdog fails the suite on the first that hangs.
TEST(run, thousands_of_small_threaded_runs_each_end_with_the_model_report) {
  support::watchdog dog(20);
  const std::string text = large_text(778, 3000, 2);
  const std::string want = support::summary(support::run_model(text));
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int k = 0; k < 3000 && std::chrono::steady_clock::now() < until; ++k) {
    const config c{k % 2 == 0 ? 8u : 3u, k % 3 == 0 ? std::size_t{64} : std::size_t{256}, k % 5 == 4};
    dog.current = "run " + std::to_string(k) + ", " + std::to_string(c.threads) + " threads, blocks of " +
                  std::to_string(c.block_bytes) + (c.as_stream ? ", as a stream" : "");
    const std::string got = run_summary(f, c);
    dog.runs.fetch_add(1);
    ASSERT_EQ(got, want) << dog.current;
  }
  std::fclose(f);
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

std::string records_text(std::uint64_t seed, int n, int extra) {
  generator g(seed);
  std::string text = std::to_string(n) + " 3\n";
  for (int k = 0; k < n + extra; ++k)
    text += std::to_string(g.below(500)) + " " + std::to_string(g.below(120)) + (g.chance(3) ? "\r\n" : "\n");
  return text;
}

mdeout::tally_result tally_file(std::FILE* f, const config& c, std::string& out) {
  const support::run_outcome o = support::run_in_process(f, c);
  mdeout::tally_result r = o.result;
  if (o.first_block_error != 0) r.read_error = o.first_block_error;
  out = o.out;
  return r;
}

// A read that fails after the first block ends the run with the system's error, whichever thread
// meets it and on either road; one that fails only past the last record due changes nothing.
TEST(run, a_read_error_after_the_first_block_fails_the_run_unless_nothing_more_was_due) {
  const std::string text = records_text(31, 30000, 3000);
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  const std::size_t block = 4096;
  const support::model_outcome whole = support::run_model(text);
  const std::size_t records_end = text.size() - text.size() / 12; // inside the surplus records
  for (const std::uint64_t from : {std::uint64_t{block + 1}, std::uint64_t{2 * block},
                                   std::uint64_t{text.size() / 2}, std::uint64_t{text.size() - 100}}) {
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE("failing from byte " + std::to_string(from) + ", " + std::to_string(threads) +
                     " threads" + (stream ? ", as a stream" : ""));
        support::failing_from = from;
        std::string out;
        const mdeout::tally_result r =
            tally_file(f, support::reading_with({threads, block, stream}, support::read_failing), out);
        if (from < records_end) {
          EXPECT_EQ(r.read_error, EIO);
        } else {
          EXPECT_EQ(r.read_error, 0);
          EXPECT_EQ(out, whole.out);
          EXPECT_EQ(r.records, whole.records);
        }
      }
    }
  }
  std::fclose(f);
}

// A thread held up in the middle of a block (descheduled on a busy machine, or in a slow read)
// must not stop the others. The first reads of one block are held back until a number of reads
// of later blocks have happened, or for at most ten seconds, which counts as a failure: either
// the others never got that far without it (the run would wait for ever), or nobody read the
// held block again in its place.
#ifndef MDEOUT_PORTABLE_FILE
enum class then_read : std::uint8_t { whole, fails, half };
struct held_read {
  std::uint64_t offset = 0;                // the block held
  std::uint64_t release_after = 0;         // reads of later blocks before it is let go
  unsigned reads_held = 1;                 // its first reads held: 2 holds the second reading too
  then_read first_read = then_read::whole; // what its first read gives once let go
  std::atomic<unsigned> reads_of_block{0};
  std::atomic<std::uint64_t> later{0}; // reads of later blocks so far
  std::atomic<bool> timed_out{false};
};
held_read hold;

std::size_t read_holding(std::FILE* file, bool positional, char* into, std::size_t size, std::uint64_t offset,
                         int& error) {
  if (offset == hold.offset) {
    const unsigned nth = hold.reads_of_block.fetch_add(1);
    if (nth < hold.reads_held) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (hold.later.load() < hold.release_after) {
        if (std::chrono::steady_clock::now() > give_up) {
          hold.timed_out.store(true);
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    if (nth == 0 && hold.first_read == then_read::fails) {
      error = EIO; // as a flaky share may
      return 0;
    }
    // As a file that still grows, or a file system that returns a short read once.
    if (nth == 0 && hold.first_read == then_read::half) size /= 2;
  } else if (offset > hold.offset) {
    hold.later.fetch_add(1);
  }
  return mdeout::read_file(file, positional, into, size, offset, error);
}
#endif

TEST(run, a_held_up_block_stops_no_other_thread) {
#ifdef MDEOUT_PORTABLE_FILE
  GTEST_SKIP() << "no positional reads here: one stream, read by one thread at a time";
#else
  const std::string text = records_text(53, 20000, 700);
  const support::model_outcome want = support::run_model(text);
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  const std::size_t block = 64;
  const std::uint64_t blocks = (text.size() + block - 1) / block;
  const std::uint64_t held_block = 5;
  const support::model_outcome cut = support::run_model(text.substr(0, held_block * block + block / 2));
  for (const unsigned threads : {2u, 4u, 8u}) {
    const std::uint64_t budget = mdeout::slots_for(threads, block) - mdeout::copies_for(threads);
    ASSERT_GT(blocks, held_block + 2 * budget + 1) << "the input must outlast twice what may be read ahead";
    // The others read ahead the whole budget without it; then, held until the others have read
    // more than they may ahead, it must have been read again by a thread with nothing else to do,
    // and when that second reading is held too, read once more. The second reading stands
    // whatever the held read then gives: a failure, or half the block, which must not end the
    // input there (only what is committed may).
    struct held_case {
      std::uint64_t release_after;
      unsigned reads_held;
      then_read first_read;
    };
    for (const held_case c :
         {held_case{budget - threads, 1, then_read::whole}, held_case{2 * budget, 1, then_read::whole},
          held_case{2 * budget, 1, then_read::fails}, held_case{2 * budget, 1, then_read::half},
          held_case{2 * budget, 2, then_read::whole}, held_case{2 * budget, 2, then_read::half}}) {
      if (c.reads_held >= threads) continue; // every thread held: nobody is left to read it again
      SCOPED_TRACE(std::to_string(threads) + " threads, block " + std::to_string(held_block) + ", " +
                   std::to_string(c.reads_held) + " reads held until " + std::to_string(c.release_after) +
                   " later reads, then " +
                   (c.first_read == then_read::whole   ? "whole"
                    : c.first_read == then_read::fails ? "failing"
                                                       : "half"));
      hold.offset = held_block * block;
      hold.release_after = c.release_after;
      hold.reads_held = c.reads_held;
      hold.first_read = c.first_read;
      hold.reads_of_block.store(0);
      hold.later.store(0);
      hold.timed_out.store(false);
      std::string out;
      const mdeout::tally_result r =
          tally_file(f, support::reading_with({threads, block, false}, read_holding), out);
      EXPECT_GE(hold.reads_of_block.load(), c.reads_held);
      EXPECT_FALSE(hold.timed_out.load());
      EXPECT_EQ(r.read_error, 0);
      EXPECT_FALSE(r.unfinished);
      EXPECT_EQ(out, want.out);
      EXPECT_EQ(r.records, want.records);
      EXPECT_EQ(r.problems, want.problems.size());
    }
    // The other order: a short first read that nobody holds comes in first and is committed, so
    // the input ends where it ended; unless a second reading came first, on a busy machine.
    SCOPED_TRACE(std::to_string(threads) + " threads, block " + std::to_string(held_block) +
                 " read half at once");
    hold.release_after = 0;
    hold.reads_held = 0;
    hold.first_read = then_read::half;
    hold.reads_of_block.store(0);
    std::string out;
    const mdeout::tally_result r =
        tally_file(f, support::reading_with({threads, block, false}, read_holding), out);
    EXPECT_FALSE(r.unfinished);
    if (hold.reads_of_block.load() == 1 || r.records != want.records) {
      EXPECT_EQ(out, cut.out);
      EXPECT_EQ(r.records, cut.records);
      EXPECT_EQ(r.problems, cut.problems.size());
    } else {
      EXPECT_EQ(out, want.out);
    }
  }
  std::fclose(f);
#endif
}

// A file cut short while it is read ends the input where the first short read found its end: the
// run is the run over what was there, never a hole and never a byte twice.
std::string truncated_path;
std::uint64_t truncate_at = 0;
std::mutex truncating;
bool truncated = false; // under truncating

std::size_t read_truncating(std::FILE* file, bool positional, char* into, std::size_t size,
                            std::uint64_t offset, int& error) {
  if (offset + size > truncate_at) {
    const std::lock_guard<std::mutex> lock(truncating);
    if (!truncated) std::filesystem::resize_file(truncated_path, truncate_at);
    truncated = true;
  }
  return mdeout::read_file(file, positional, into, size, offset, error);
}

TEST(run, a_file_truncated_between_blocks_reads_as_its_remaining_bytes) {
  const std::string text = records_text(47, 40000, 0);
  const std::size_t block = 8192;
  truncated_path = unique_temp_path("truncated");
  for (const std::uint64_t at :
       {std::uint64_t{3 * block}, std::uint64_t{7 * block + 5}, std::uint64_t{20 * block}}) {
    const support::model_outcome want = support::run_model(text.substr(0, at));
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE("cut at " + std::to_string(at) + ", " + std::to_string(threads) + " threads" +
                     (stream ? ", as a stream" : ""));
        {
          std::ofstream w(truncated_path, std::ios::binary | std::ios::trunc);
          w.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        truncate_at = at;
        truncated = false;
        std::FILE* f = std::fopen(truncated_path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string out;
        const mdeout::tally_result r =
            tally_file(f, support::reading_with({threads, block, stream}, read_truncating), out);
        std::fclose(f);
        EXPECT_EQ(r.read_error, 0);
        EXPECT_EQ(out, want.out);
        EXPECT_EQ(r.records, want.records);
        EXPECT_EQ(r.problems, want.problems.size());
        if (r.problems > 0 && !want.problems.empty()) {
          EXPECT_EQ(r.first_problem.offset, want.problems.front().offset);
        }
      }
    }
  }
  std::filesystem::remove(truncated_path);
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

// A mapped file cut while it is read fails the run as a failed read does, whether the cut
// reaches pages already in (the reader then meets the fault) or only those still to come, on
// a page boundary or inside a page, on any thread; never a crash, a hang, or a report of
// zeros. The cut comes while block `at_block` is taken, once its pages are in.
#ifndef MDEOUT_PORTABLE_FILE
std::uint64_t mapped_cut_block = 0;

void cut_while_mapped(std::uint64_t offset, std::size_t size) {
  if (offset / size != mapped_cut_block) return;
  const std::lock_guard<std::mutex> lock(truncating);
  if (!truncated) std::filesystem::resize_file(truncated_path, truncate_at);
  truncated = true;
}
#endif

TEST(run, a_mapped_file_cut_while_it_is_read_fails_the_run) {
#ifdef MDEOUT_PORTABLE_FILE
  GTEST_SKIP() << "nothing is mapped here";
#else
  const std::string text = records_text(67, 90000, 0);
  truncated_path = unique_temp_path("mapped");
  struct cut_case {
    std::size_t block;
    std::uint64_t at_block;
    std::uint64_t cut;
  };
  // Blocks of 2 and 16 pages: cut in the block being taken, at its start, on a page boundary
  // inside it, inside a page, in its padding; and some blocks further on.
  for (const cut_case c :
       {cut_case{8192, 3, 3 * 8192}, cut_case{8192, 3, 3 * 8192 + 4096}, cut_case{8192, 3, 3 * 8192 + 5000},
        cut_case{8192, 3, 4 * 8192 + 10}, cut_case{8192, 3, 9 * 8192 + 77},
        cut_case{65536, 1, 65536 + 3 * 4096 + 1}, cut_case{65536, 2, 7 * 65536}}) {
    ASSERT_LT(c.cut + c.block, text.size());
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE("blocks of " + std::to_string(c.block) + ", cut at " + std::to_string(c.cut) +
                   " during block " + std::to_string(c.at_block) + ", " + std::to_string(threads) +
                   " threads");
      {
        std::ofstream w(truncated_path, std::ios::binary | std::ios::trunc);
        w.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
      truncate_at = c.cut;
      truncated = false;
      mapped_cut_block = c.at_block;
      std::FILE* f = std::fopen(truncated_path.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      config run = mapped({threads, c.block, false});
      run.mapped_hook = cut_while_mapped;
      std::string out;
      const mdeout::tally_result r = tally_file(f, run, out);
      std::fclose(f);
      EXPECT_TRUE(truncated);
      EXPECT_EQ(r.read_error, EIO);
    }
  }
  std::filesystem::remove(truncated_path);
#endif
}

// A mapped file emptied and written back while it is read, as a copy over it or an editor's save
// in place may do: a page read while the file was empty comes out as zeros, and the file has its
// size again by the end, so only the fault itself can tell. The run fails as on a failed read,
// never with a report of those zeros. One thread, mapped after its first block, as the program
// reads a file on one CPU; the file is emptied once block `at_block` is lent, a page of that
// block (`touched` bytes into it) is read meanwhile, as the reader would, and the file is
// written back before the reader goes on.
#ifndef MDEOUT_PORTABLE_FILE
struct rewrite_case {
  std::size_t block;
  std::uint64_t at_block;
  std::size_t touched;
};
const mdeout::input* rewritten_input = nullptr;
std::string rewritten_text; // what the file is written back with
rewrite_case rewriting{};
bool rewritten = false;

void empty_and_write_back(std::uint64_t offset, std::size_t size) {
  if (offset / size != rewriting.at_block || rewritten) return;
  rewritten = true;
  std::filesystem::resize_file(truncated_path, 0);
  const volatile char* page = rewritten_input->map.map.bytes + offset + rewriting.touched;
  (void)*page;
  std::ofstream w(truncated_path, std::ios::binary | std::ios::trunc);
  w.write(rewritten_text.data(), static_cast<std::streamsize>(rewritten_text.size()));
}
#endif

TEST(run, a_mapped_file_emptied_and_written_back_while_it_is_read_fails_the_run) {
#ifdef MDEOUT_PORTABLE_FILE
  GTEST_SKIP() << "nothing is mapped here";
#else
  const std::string text = records_text(71, 90000, 0);
  truncated_path = unique_temp_path("rewritten");
  rewritten_text = text;
  // The page read while the file is empty: at the block's start, and inside a later page of it.
  for (const rewrite_case c : {rewrite_case{65536, 5, 0}, rewrite_case{8192, 3, 4096 + 100}}) {
    SCOPED_TRACE("blocks of " + std::to_string(c.block) + ", emptied during block " +
                 std::to_string(c.at_block) + ", read " + std::to_string(c.touched) + " bytes into it");
    ASSERT_LT((c.at_block + 2) * c.block, text.size());
    {
      std::ofstream w(truncated_path, std::ios::binary | std::ios::trunc);
      w.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::FILE* f = std::fopen(truncated_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    config run{1, c.block};
    run.mapped_hook = empty_and_write_back;
    mdeout::input in;
    const mdeout::road road = mdeout::start_input(in, f, run);
    rewritten_input = &in;
    rewriting = c;
    rewritten = false;
    mdeout::table s;
    const mdeout::tally_result r = mdeout::tally_input(in, s, road);
    rewritten_input = nullptr;
    mdeout::release(s);
    std::fclose(f);
    ASSERT_TRUE(rewritten) << "the block was not lent from a map";
    ASSERT_EQ(std::filesystem::file_size(truncated_path), text.size())
        << "the file was not written back whole";
    EXPECT_EQ(r.read_error, EIO) << support::summary("", r);
  }
  std::filesystem::remove(truncated_path);
#endif
}

// The road a run takes, from its settings and what is known of the input, row by row. The whole
// runs above cannot see a wrong choice: every road gives the same report, only slower, or
// failing where it need not (a map or too many threads under an address-space limit).
TEST(road, is_chosen_from_the_settings_and_the_input) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  constexpr std::uint64_t all = UINT64_MAX;
  using mdeout::map_from;
  using mdeout::map_use;
  struct row {
    const char* what;
    unsigned threads; // asked
    map_use map;
    bool as_stream;
    std::uint64_t size; // UINT64_MAX: unknown
    bool regular;
    unsigned cpus;
    std::uint64_t limit;
    // the road
    bool positional;
    unsigned road_threads;
    std::uint64_t blocks_alone;
    map_from road_map;
    bool again_alone;
    map_from map_again;
  };
  const row rows[] = {
      {"a pipe", 0, map_use::alone, false, all, false, 8, all, false, 8, 4, map_from::none, false,
       map_from::none},
      {"a pipe under a 32 MiB limit", 0, map_use::alone, false, all, false, 8, 32 * mib, false, 2, 4,
       map_from::none, false, map_from::none},
      {"a file under a block and its padding", 0, map_use::alone, false, 1000, true, 8, all, true, 1, all,
       map_from::none, false, map_from::none},
      {"a small file", 0, map_use::alone, false, 7 * mib, true, 8, all, true, 1, all, map_from::block1, false,
       map_from::block1},
      {"a file that pays for 5 threads", 0, map_use::alone, false, 20 * mib, true, 8, all, true, 5, 1,
       map_from::none, true, map_from::block1},
      {"a large file", 0, map_use::alone, false, 1000 * mib, true, 8, all, true, 8, 1, map_from::none, true,
       map_from::block1},
      {"a large file on one CPU", 0, map_use::alone, false, 1000 * mib, true, 1, all, true, 1, all,
       map_from::block1, false, map_from::block1},
      {"a large file under a 64 MiB limit", 0, map_use::alone, false, 1000 * mib, true, 8, 64 * mib, true, 4,
       1, map_from::none, true, map_from::none},
      {"a small file under a limit", 0, map_use::alone, false, 7 * mib, true, 8, 1024 * mib, true, 1, all,
       map_from::none, false, map_from::none},
      {"a large file on one thread", 1, map_use::alone, false, 1000 * mib, true, 8, all, true, 1, all,
       map_from::block1, false, map_from::block1},
      {"a small file on 3 threads", 3, map_use::alone, false, 7 * mib, true, 8, all, true, 3, 1,
       map_from::none, true, map_from::block1},
      {"a large file mapped always", 0, map_use::always, false, 1000 * mib, true, 8, all, true, 8, 1,
       map_from::block0, true, map_from::block0},
      {"a small file never mapped", 0, map_use::never, false, 7 * mib, true, 8, all, true, 1, all,
       map_from::none, false, map_from::none},
      {"a large file read as a stream", 0, map_use::always, true, 1000 * mib, true, 8, all, false, 8, 1,
       map_from::none, false, map_from::none},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    mdeout::run_settings settings;
    settings.threads = w.threads;
    settings.map = w.map;
    settings.as_stream = w.as_stream;
    mdeout::input_facts facts;
    facts.size = w.size;
    facts.regular = w.regular;
    facts.cpus = w.cpus;
    facts.address_space_limit = w.limit;
    const mdeout::road r = mdeout::choose_road(settings, facts);
    EXPECT_EQ(r.positional, w.positional);
    EXPECT_EQ(r.threads, w.road_threads);
    EXPECT_EQ(r.blocks_alone, w.blocks_alone);
    EXPECT_EQ(r.map, w.road_map);
    EXPECT_EQ(r.again_alone, w.again_alone);
    EXPECT_EQ(r.map_again, w.map_again);
  }
}

} // namespace
