// The operating system's side of reading: which files take positional reads, what a read at an
// offset returns (short only at the end), and how many CPUs the process may use, checked in a
// child process whose affinity is narrowed to one CPU.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/cpus.hpp"
#include "platform/file.hpp"
#include "platform/map.hpp"
#include "support/temp_file.hpp"

namespace {

TEST(file, a_regular_file_is_read_at_any_offset_and_short_only_at_its_end) {
  const std::string text = "0123456789abcdefghij";
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
#ifdef MDEOUT_PORTABLE_FILE
  EXPECT_FALSE(mdeout::supports_positional_reads(f));
#else
  ASSERT_TRUE(mdeout::supports_positional_reads(f));
  struct read_case {
    std::uint64_t offset;
    std::size_t size;
    std::string want;
  };
  for (const read_case& c : {read_case{0, 4, "0123"}, read_case{10, 5, "abcde"}, read_case{17, 8, "hij"},
                             read_case{20, 4, ""}, read_case{400, 4, ""}}) {
    char buffer[16] = {};
    int error = 0;
    const std::size_t got = mdeout::read_at(f, buffer, c.size, c.offset, error);
    EXPECT_EQ(std::string(buffer, got), c.want) << "at " << c.offset;
    EXPECT_EQ(error, 0);
  }
  // Positional reads leave the stream's own position alone.
  EXPECT_EQ(std::ftell(f), static_cast<long>(text.size()));
#endif
  std::fclose(f);
}

// The map of a regular file shows its bytes. Once the file is cut, the pages past its new end
// are either gone (loading or copying them says so: the fault is caught and the thread goes
// on) or, where the system keeps a large page across the cut, read as zeros, never as the old
// bytes; either way the map says it went wrong. Pages that were never there always fail. Nothing maps a pipe,
// and the portable build maps nothing at all.
TEST(file, a_mapped_file_cut_under_the_map_fails_the_pages_past_its_end) {
  constexpr std::size_t page = 4096;
  std::string text(5 * page + 100, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const std::size_t cut = 2 * page + 10;
  (void)cut; // unused where nothing is mapped
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  mdeout::file_map map = mdeout::map_file(f, text.size());
#ifdef MDEOUT_PORTABLE_FILE
  EXPECT_EQ(map.bytes, nullptr);
#else
  ASSERT_NE(map.bytes, nullptr);
  EXPECT_EQ(std::string(map.bytes, text.size()), text);
  EXPECT_TRUE(mdeout::load_mapped(map, 0, text.size(), 0));
  EXPECT_FALSE(mdeout::map_went_wrong(map, f));
  ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(cut)), 0);
  char copy[page] = {};
  for (std::size_t at = 3 * page; at < text.size(); at += page) {
    SCOPED_TRACE("page at " + std::to_string(at));
    if (mdeout::load_mapped(map, at, 64, 0)) {
      ASSERT_TRUE(mdeout::copy_mapped(map, copy, at, 64));
      EXPECT_EQ(std::string(copy, 64), std::string(64, '\0'));
    } else {
      EXPECT_FALSE(mdeout::copy_mapped(map, copy, at, 64));
    }
  }
  // The page the cut falls in reads as the file up to it, and zeros after.
  EXPECT_TRUE(mdeout::load_mapped(map, 0, 3 * page, 0));
  ASSERT_TRUE(mdeout::copy_mapped(map, copy, 2 * page, sizeof copy));
  EXPECT_EQ(std::string(copy, 10), text.substr(2 * page, 10));
  EXPECT_EQ(std::string(copy + 10, 20), std::string(20, '\0'));
  EXPECT_TRUE(mdeout::map_went_wrong(map, f));
  mdeout::unmap_file(map);
  EXPECT_EQ(map.bytes, nullptr);

  // Mapped longer than it ever was (as a file cut before its map is used): no page of the
  // file lies 16 pages in or further, not even part of a large one.
  map = mdeout::map_file(f, 64 * page);
  ASSERT_NE(map.bytes, nullptr);
  EXPECT_TRUE(mdeout::load_mapped(map, 0, cut, 0));
  for (std::size_t at = 16 * page; at < 64 * page; at += 5 * page) {
    SCOPED_TRACE("never there, page at " + std::to_string(at));
    EXPECT_FALSE(mdeout::load_mapped(map, at, 64, 0));
    EXPECT_FALSE(mdeout::copy_mapped(map, copy, at - 100, 200)); // from the page before into it
  }
  EXPECT_TRUE(mdeout::map_went_wrong(map, f));
  mdeout::unmap_file(map);
#endif
  std::fclose(f);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::FILE* p = fdopen(ends[0], "rb");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mdeout::map_file(p, page).bytes, nullptr);
  std::fclose(p);
  close(ends[1]);
}

// Ranges loaded with pages ahead, as the one-thread road loads its blocks: those past the
// file's end still cannot be had once it is cut, whether the failing call is the one that
// populates or the touch after it; those before it still load.
TEST(file, a_mapped_file_loaded_ahead_fails_the_pages_past_its_end) {
  constexpr std::size_t page = 4096;
  std::string text(20 * page, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::FILE* f = support::temp_file(text);
  ASSERT_NE(f, nullptr);
  mdeout::file_map map = mdeout::map_file(f, text.size());
#ifdef MDEOUT_PORTABLE_FILE
  EXPECT_EQ(map.bytes, nullptr);
#else
  ASSERT_NE(map.bytes, nullptr);
  for (std::size_t at = 0; at < 4 * page; at += page)
    EXPECT_TRUE(mdeout::load_mapped(map, at, page, 3 * page));
  char copy[page] = {};
  ASSERT_TRUE(mdeout::copy_mapped(map, copy, 5 * page, page));
  EXPECT_EQ(std::string(copy, page), text.substr(5 * page, page));
  EXPECT_FALSE(mdeout::map_went_wrong(map, f));
  ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(2 * page + 10)), 0);
  for (std::size_t at = 8 * page; at < text.size(); at += 3 * page) {
    SCOPED_TRACE("page at " + std::to_string(at));
    // Linux says so when it populates or when the pages are touched; a system that takes the
    // advice as a hint and does nothing (qemu's user mode) lets the load pass, but the bytes
    // still cannot be had.
    EXPECT_FALSE(mdeout::load_mapped(map, at, 64, 3 * page) && mdeout::copy_mapped(map, copy, at, 64));
  }
  EXPECT_TRUE(mdeout::load_mapped(map, 0, 2 * page, 3 * page));
  EXPECT_TRUE(mdeout::map_went_wrong(map, f));
  mdeout::unmap_file(map);
#endif
  std::fclose(f);
}

TEST(file, a_pipe_is_read_as_a_stream) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::FILE* f = fdopen(ends[0], "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(mdeout::supports_positional_reads(f));
  std::fclose(f);
  close(ends[1]);
}

TEST(file, the_cpus_are_those_the_process_may_run_on) {
  const unsigned all = mdeout::usable_cpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::max(std::thread::hardware_concurrency(), 1u));
#ifndef MDEOUT_PORTABLE_FILE
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(sched_getcpu()), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(100);
    _exit(static_cast<int>(mdeout::usable_cpus()));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "pinned to one CPU";
#endif
}

} // namespace
