// Files that fail or change while the run reads them: a read that fails after the first block,
// a file truncated between blocks, a mapped file cut or emptied and written back under the
// reader. The run gives the model's report of what was there, or fails as on a failed read;
// never a crash, a hang or a report of bytes that were not there.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "input/input.hpp"
#include "run/plan/plan.hpp"
#include "run/plan/tally.hpp"
#include "sets/table.hpp"
#include "support/failing_reads.hpp"
#include "support/in_process_run.hpp"
#include "support/model.hpp"
#include "support/run_cases.hpp"
#include "support/run_summary.hpp"
#include "support/temp_file.hpp"

namespace {

using support::config;
using support::records_text;
using support::tally_file;
using support::unique_temp_path;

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
      config run = support::mapped({threads, c.block, false});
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
    const mdeout::run_plan plan =
        mdeout::start_input(in, f, support::settings_of(run), support::hooks_of(run));
    rewritten_input = &in;
    rewriting = c;
    rewritten = false;
    mdeout::table s;
    const mdeout::tally_result r = mdeout::tally_input(in, s, plan);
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

} // namespace
