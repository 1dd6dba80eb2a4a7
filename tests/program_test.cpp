// The whole program, run() in a child process of the test (it rebinds the standard streams and
// closes standard output), with reads that fail from a chosen byte on: a read that fails after
// the first block ends the run with status 2 and one line naming the input and the system's
// reason, at any thread count and on either road, and "tolvane.out" is left exactly as it was,
// or absent when it was absent; also when it may be written but not read, as an ordinary user.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/program.hpp"
#include "support/failing_reads.hpp"
#include "support/in_process_run.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using support::read_bytes;
using support::write_bytes;

struct outcome {
  int status = -1;
  std::string err;
};

// run() in a child, in dir, with standard error caught in a file beside dir; as the ordinary
// user when the test runs as root and as_ordinary_user is set.
outcome run_in_child(const fs::path& dir, const support::run_config& options, bool as_ordinary_user = false) {
  const fs::path err = dir.parent_path() / "stderr";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || std::freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
    if (as_ordinary_user && !support::drop_to_ordinary_user()) _exit(125);
    const int status = mdeout::run(support::settings_of(options), support::hooks_of(options));
    std::fflush(stderr); // _exit flushes nothing, and a rebound stderr may be buffered
    _exit(status);
  }
  outcome o;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.err = read_bytes(err);
  return o;
}

std::string records(int n) {
  std::string text = std::to_string(n) + " 2\n";
  for (int k = 0; k < n; ++k) text += std::to_string(k % 977) + " " + std::to_string(k % 113) + "\n";
  return text;
}

TEST(program, a_late_read_error_leaves_the_last_report_as_it_was) {
  const std::string text = records(60000);
  const std::string last_report = "an earlier report\r\n";
  const std::string want = std::string("mdeout: tolvane.in: cannot read: ") + std::strerror(EIO) + "\n";
  // A report that cannot be read is there all the same: it must not be taken for absent.
  enum class before { none, report, write_only_report };
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    for (const bool positional : {true, false}) {
      for (const before was : {before::report, before::none, before::write_only_report}) {
        const bool had_report = was != before::none;
        SCOPED_TRACE(std::to_string(threads) + " threads" + (positional ? "" : ", as a stream") +
                     (was == before::none     ? ", no report before"
                      : was == before::report ? ""
                                              : ", a write-only report before, as an ordinary user"));
        support::temp_dir d;
        write_bytes(d.dir / "tolvane.in", text);
        if (had_report) write_bytes(d.dir / "tolvane.out", last_report);
        const bool ordinary = was == before::write_only_report;
        if (ordinary) {
          support::hand_to_ordinary_user(d.dir);
          fs::permissions(d.dir / "tolvane.out", fs::perms::owner_write);
        }
        support::run_config options;
        options.threads = threads;
        options.block_bytes = 4096;
        options.as_stream = !positional;
        options.read = support::read_failing;
        options.map = mdeout::map_use::never; // every block through the failing read
        support::failing_from = text.size() / 2;
        const outcome o = run_in_child(d.dir, options, ordinary);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, want);
        if (had_report) {
          EXPECT_EQ(read_bytes(d.dir / "tolvane.out"), last_report);
        } else {
          EXPECT_FALSE(fs::exists(d.dir / "tolvane.out"));
        }
      }
    }
  }
}

// The same runs without the fault write the report: the check above is not passing for nothing.
TEST(program, the_same_run_without_a_fault_writes_the_report) {
  support::temp_dir d;
  write_bytes(d.dir / "tolvane.in", records(60000));
  write_bytes(d.dir / "tolvane.out", "an earlier report");
  support::run_config options;
  options.threads = 3;
  options.block_bytes = 4096;
  const outcome o = run_in_child(d.dir, options);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::string all;
  for (int w = 1; w <= 110; ++w) all += std::to_string(w);
  EXPECT_EQ(read_bytes(d.dir / "tolvane.out"), all);
}

// In a directory that takes new files but gives none up, the probe's empty "tolvane.out" stays:
// a run that then writes its report is as it should be; one that fails before the report says
// that it left the file behind, since the file was not there before.
TEST(program, a_probe_file_that_cannot_be_removed_is_named_when_no_report_follows) {
  const std::string text = records(60000);
  const std::string reason = std::strerror(EPERM);
  for (const bool read_fails : {true, false}) {
    SCOPED_TRACE(read_fails ? "a late read error" : "no fault");
    support::temp_dir d;
    write_bytes(d.dir / "tolvane.in", text);
    if (!support::set_append_only(d.dir, true))
      GTEST_SKIP() << "no append-only directory here (it needs root and a file system such as ext4)";
    support::run_config options;
    options.threads = 3;
    options.block_bytes = 4096;
    if (read_fails) {
      options.read = support::read_failing;
      options.map = mdeout::map_use::never;
      support::failing_from = text.size() / 2;
    }
    const outcome o = run_in_child(d.dir, options);
    support::set_append_only(d.dir, false);
    ASSERT_TRUE(fs::is_regular_file(d.dir / "tolvane.out"));
    if (read_fails) {
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err, std::string("mdeout: tolvane.in: cannot read: ") + std::strerror(EIO) +
                           "; tolvane.out, not there before, is left empty: cannot remove: " + reason + "\n");
      EXPECT_EQ(read_bytes(d.dir / "tolvane.out"), "");
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      std::string all;
      for (int w = 1; w <= 110; ++w) all += std::to_string(w);
      EXPECT_EQ(read_bytes(d.dir / "tolvane.out"), all);
    }
  }
}

} // namespace
