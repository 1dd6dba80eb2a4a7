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
