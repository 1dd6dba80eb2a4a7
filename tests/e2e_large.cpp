// The built program on large inputs: many blocks against the model, on one thread and on
// several; a file cut by another thread while the program reads it; a long mapped file whose
// pages are let go as the run goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input/input.hpp"
#include "support/e2e_inputs.hpp"
#include "support/launcher.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using support::all_words;
using support::expect_one_line;
using support::generate_large;
using support::launch;
using support::many_thread_records;
using support::on_windows;
using support::ran;
using support::read_bytes;
using support::run_program;
using support::temp_dir;
using support::write_bytes;

// Every pair of a reported word appears once, at a spot of its own spread over the whole file,
// and each word ends at tar - 1, tar or tar + 1; the blocks are filled out with records of the
// words never reported, and one in every 997 records has a word outside the table. A block lost,
// routed twice or routed in another's place changes the report or the count of problems.
std::string near_tar_records() {
  std::mt19937_64 rng(13);
  const int tar = 40;
  std::vector<std::pair<int, int>> pairs; // word, ip
  for (int w = 1; w <= 110; ++w) {
    for (int j = 0; j < tar - 1 + w % 3; ++j) pairs.emplace_back(w, w * 1000 + j * 7 - 300);
  }
  std::shuffle(pairs.begin(), pairs.end(), rng);
  const std::size_t n = 600000;
  const std::size_t every = n / pairs.size();
  std::string text = std::to_string(n) + " " + std::to_string(tar) + "\n";
  text.reserve(8u << 20);
  std::size_t placed = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t ip = static_cast<std::int64_t>(rng() % 200000) - 100000;
    std::int64_t word = rng() % 2 == 0 ? 0 : 111 + static_cast<std::int64_t>(rng() % 899);
    if (k % every == every / 2 && placed < pairs.size()) {
      word = pairs[placed].first;
      ip = pairs[placed].second;
      ++placed;
    } else if (k % 997 == 5) {
      word = rng() % 2 == 0 ? -1 : 1010;
    }
    text += std::to_string(ip) + " " + std::to_string(word) + (k % 5 == 0 ? "\r\n" : "\n");
  }
  return text;
}

TEST(e2e_large, many_blocks_match_the_model) {
  enum class variant { well_formed, with_problems, ctrl_z, near_tar, many_threads };
  for (const variant v : {variant::well_formed, variant::with_problems, variant::ctrl_z, variant::near_tar,
                          variant::many_threads}) {
    const bool with_problems = v == variant::with_problems;
    SCOPED_TRACE(with_problems                ? "with problems"
                 : v == variant::ctrl_z       ? "0x1A inside"
                 : v == variant::near_tar     ? "every pair once, words near tar"
                 : v == variant::many_threads ? "large enough to start several threads"
                                              : "well-formed");
    std::string bytes = v == variant::near_tar       ? near_tar_records()
                        : v == variant::many_threads ? generate_large(11, false, many_thread_records())
                                                     : generate_large(with_problems ? 7 : 3, with_problems);
    ASSERT_GT(bytes.size(), std::size_t{5} << 20);
    if (v == variant::many_threads) {
      ASSERT_GT(bytes.size(), mdeout::min_bytes_for_threads + 3 * mdeout::bytes_per_thread);
    }
    // Far past the first blocks, which are read on one thread: on Windows the input ends there,
    // elsewhere it is a byte that can start no number.
    std::string modelled = bytes;
    if (v == variant::ctrl_z) {
      const std::size_t at = bytes.find('\n', bytes.size() * 3 / 5) + 1;
      bytes.insert(at, "\x1A");
      modelled = on_windows() ? bytes.substr(0, at) : bytes;
    }
    const support::model_outcome m = support::run_model(modelled);
    ASSERT_NE(m.out, "");
    ASSERT_NE(m.out, all_words());

    temp_dir t;
    write_bytes(t.dir / "tolvane.in", bytes);
    const ran got = run_program(t.dir, t.base, {});
    EXPECT_EQ(got.status, m.status()) << got.err;
    EXPECT_EQ(read_bytes(t.dir / "tolvane.out"), m.out);
    if (m.problems.empty()) {
      EXPECT_EQ(got.err, "");
    } else {
      expect_one_line(got.err);
      const std::string at = "byte " + std::to_string(m.problems.front().offset) + ":";
      EXPECT_NE(got.err.find(at), std::string::npos) << got.err << " wants " << at;
      if (m.problems.size() > 1) {
        const std::string more = "(and " + std::to_string(m.problems.size() - 1) + " more";
        EXPECT_NE(got.err.find(more), std::string::npos) << got.err;
      } else {
        EXPECT_EQ(got.err.find("(and"), std::string::npos) << got.err;
      }
    }
  }
}

// A file cut by another thread while the program reads it. On one CPU the program maps it, and
// the run fails as on a failed read (status 2, one line, the report before left byte for byte);
// on a thread per CPU it reads it, and the first short read ends the input. Never a crash, a
// hang, or a report of what was not read. The cut may also come before the program maps the
// file, or after it is done: those runs give the report of the file as it then was. The cut
// comes a little later each time, until some have landed inside a mapped run.
TEST(e2e_map, a_file_cut_while_it_is_read_fails_the_run) {
  std::mt19937_64 rng(23);
  const int n = 3000000; // some 24 MB: enough for several threads where there are CPUs for them
  std::string text = std::to_string(n) + " 40\n";
  text.reserve(32u << 20);
  for (int k = 0; k < n; ++k) {
    text += std::to_string(static_cast<std::int32_t>(rng() % 5000));
    text += ' ';
    text += std::to_string(rng() % 120);
    text += '\n';
  }
  ASSERT_GT(text.size(), mdeout::min_bytes_for_threads + 3 * mdeout::bytes_per_thread);
  const std::size_t cut = text.size() / 3 + 4097; // inside a page, likely inside a number
  temp_dir t;
  const fs::path in = t.dir / "tolvane.in";
  const fs::path out = t.dir / "tolvane.out";
  const std::string before = "the report before\n";
  struct outcome {
    int status;
    std::string err;
    std::string out;
  };
  const auto run_on = [&](const std::string& bytes) {
    write_bytes(in, bytes);
    fs::remove(out);
    const ran r = run_program(t.dir, t.base, {});
    return outcome{r.status, r.err, read_bytes(out)};
  };
  const outcome whole = run_on(text);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const outcome cut_short = run_on(text.substr(0, cut));
  ASSERT_EQ(cut_short.status, 1) << cut_short.err;

  for (const bool one_core : {true, false}) {
    int landed = 0;
    for (int micros = 0; micros <= 200000 && landed < 3 && (one_core || micros < 20000);
         micros = micros * 23 / 20 + 200) {
      SCOPED_TRACE(std::string(one_core ? "one core" : "every CPU") + ", cut after " +
                   std::to_string(micros) + " us");
      write_bytes(in, text);
      write_bytes(out, before);
      std::thread cutter([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
        fs::resize_file(in, cut);
      });
      // The cutter was started before: the one CPU binds the program alone.
      launch how;
      how.one_cpu = one_core;
      const ran got = run_program(t.dir, t.base, {}, how);
      cutter.join();
      const std::string now = read_bytes(out);
      if (got.status == 2 && one_core) {
        ++landed;
        expect_one_line(got.err);
        EXPECT_NE(got.err.find(std::string("mdeout: tolvane.in: cannot read: ") + std::strerror(EIO)),
                  std::string::npos)
            << got.err;
        EXPECT_EQ(now, before) << "tolvane.out was touched";
        continue;
      }
      const bool as_whole = got.status == whole.status && got.err == whole.err && now == whole.out;
      const bool as_cut = got.status == cut_short.status && got.err == cut_short.err && now == cut_short.out;
      // Read, not mapped: blocks read before the cut hold their bytes, the first short read
      // ends the input past the cut, and a read racing the cut may see the zeros it leaves in
      // its last page: a report of what was read, with its one line.
      const bool read_as_cut_then =
          !one_core && got.status == 1 && now != before && got.err.rfind("mdeout: tolvane.in: byte ", 0) == 0;
      if (read_as_cut_then) expect_one_line(got.err);
      EXPECT_TRUE(as_whole || as_cut || read_as_cut_then) << "status " << got.status << ": " << got.err;
    }
    if (one_core) {
      EXPECT_GT(landed, 0) << "no cut came while the program was reading";
    }
  }
}

// A file read through the map on one CPU holds only the last map_resident_bytes (64 MiB) or so of it resident: the
// pages behind the block being read are let go as the run goes on, or a long file would count
// whole in the program's memory. On a file of three times that, of the cheapest records (word 0,
// never reported), the program's peak resident memory stays under twice that.
TEST(e2e_map, a_long_mapped_file_is_not_held_resident_whole) {
  // Windows can only be asked to take a view's pages out of the working set, and Wine keeps
  // them in the process either way.
  if (on_windows()) GTEST_SKIP() << "the Windows program cannot let go of a view's pages";
#ifdef MDEOUT_E2E_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the resident size";
#endif
  // An emulator (qemu-user) counts its own memory in the size, and may take a madvise as a
  // mere hint that it ignores.
  const char* launcher = std::getenv("MDEOUT_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0') GTEST_SKIP() << "run under " << launcher;
  const std::uint64_t let_go_after = mdeout::map_resident_bytes;
  const std::uint64_t records = 3 * let_go_after / 4; // "0 0\n", 4 bytes each
  temp_dir t;
  {
    std::ofstream w(t.dir / "tolvane.in", std::ios::binary);
    w << records << " 1\n";
    std::string chunk;
    for (int k = 0; k < 1 << 18; ++k) chunk += "0 0\n";
    for (std::uint64_t k = 0; k < records; k += 1 << 18)
      w.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    ASSERT_TRUE(w.good());
  }
  launch how;
  how.one_cpu = true;
  const ran got = run_program(t.dir, t.base, {}, how);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(read_bytes(t.dir / "tolvane.out"), "");
  EXPECT_LT(static_cast<std::uint64_t>(got.peak_kib), 2 * let_go_after / 1024)
      << "KiB resident at the peak, on a file of " << fs::file_size(t.dir / "tolvane.in") / 1024 << " KiB";
}

} // namespace
