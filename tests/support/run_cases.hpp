// What the whole-run tests (run_*.cpp, one executable) share: the runs under many settings
// against the model, the settings' lists, and the seeded inputs they are run on.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "input/input.hpp"
#include "support/in_process_run.hpp"
#include "support/model.hpp"
#include "support/printable.hpp"
#include "support/run_summary.hpp"
#include "support/temp_file.hpp"

namespace support {

// A fresh path in the temporary directory: the same test runs at once over both cores.
inline std::string unique_temp_path(const char* what) {
  return (std::filesystem::temp_directory_path() /
          ("mdeout-run-test-" + std::string(what) + "-" + std::to_string(std::random_device{}()) + ".in"))
      .string();
}

using config = run_config;

// The run of the file under c in one line, as summary() puts the model's.
inline std::string run_summary(std::FILE* f, const config& c) {
  const run_outcome o = run_in_process(f, c);
  return summary(o.out, o.result);
}

inline std::string escape(const std::string& text) { return printable(text, 600); }

// Runs the text under every configuration against the model of `as_if`; false after the first
// mismatch, which it reports.
inline bool check_as(const std::string& text, const std::string& as_if, const std::vector<config>& configs) {
  const std::string want = summary(run_model(as_if));
  std::FILE* f = temp_file(text);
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

inline bool check(const std::string& text, const std::vector<config>& configs) {
  return check_as(text, text, configs);
}

// A regular file read at each block's offset, not mapped.
inline config positional(config c) {
  c.map = mdeout::map_use::never;
  return c;
}

// A regular file mapped from its first block, on any number of threads.
inline config mapped(config c) {
  c.map = mdeout::map_use::always;
  return c;
}

// Under ThreadSanitizer, which is for the threads' races and runs every test many times slower,
// the mapped road runs on one thread only, as the program takes it: lent blocks change nothing
// of what the threads share.
#ifdef MDEOUT_TESTS_UNDER_TSAN
inline constexpr unsigned most_mapped_threads = 1;
#else
inline constexpr unsigned most_mapped_threads = 8;
#endif

// 1, 2, 3 and 8 threads by the given block sizes, on every road (mapped where the system maps
// the file, read at offsets, read as a stream); then the defaults.
inline std::vector<config> configs(const std::vector<std::size_t>& blocks) {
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
inline std::string large_text(std::uint64_t seed, int n, int tar) {
  generator g(seed);
  std::string text = std::to_string(n) + " " + std::to_string(tar) + "\n";
  for (int k = 0; k < n; ++k) {
    text +=
        std::to_string(static_cast<std::int64_t>(g.below(2000)) - 1000) + " " + std::to_string(g.below(125));
    text += g.chance(3) ? "\r\n" : "\n";
  }
  return text;
}

// n records due over ip 0..499 and words 0..119 with tar 3, and `extra` more past them, a third
// of the lines ending in CR LF.
inline std::string records_text(std::uint64_t seed, int n, int extra) {
  generator g(seed);
  std::string text = std::to_string(n) + " 3\n";
  for (int k = 0; k < n + extra; ++k)
    text += std::to_string(g.below(500)) + " " + std::to_string(g.below(120)) + (g.chance(3) ? "\r\n" : "\n");
  return text;
}

// The run of the file under c: its result, with a failed first read as its read error, and its
// report in out.
inline mdeout::tally_result tally_file(std::FILE* f, const config& c, std::string& out) {
  const run_outcome o = run_in_process(f, c);
  mdeout::tally_result r = o.result;
  if (o.first_block_error != 0) r.read_error = o.first_block_error;
  out = o.out;
  return r;
}

} // namespace support
