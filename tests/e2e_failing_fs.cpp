// The built program on a FUSE file system of the test's (tests/fuse/failing_fs.cpp) whose file
// fails with EIO, or ends early, at a chosen byte, or whose closes fail: the run fails as a
// failed read or write does, or gives the report of the file cut there. Skipped where there is
// no libfuse3, no /dev/fuse or no right to mount; CI runs them as root. The helper comes from
// MDEOUT_FAILING_FS, or is the build's own.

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

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using support::expect;
using support::expect_one_line;
using support::generate_large;
using support::launch;
using support::many_thread_records;
using support::modelled;
using support::on_windows;
using support::problem_line;
using support::ran;
using support::read_bytes;
using support::run_program;
using support::temp_dir;
using support::threaded_records;
using support::write_bytes;

// The file system of tests/fuse/failing_fs.cpp mounted on mount_point for the life of this
// object, serving source as "tolvane.in" with reads that fail or end at byte at, as the mode
// (one of its own, such as "eio" or "short_once:10") says.
struct failing_mount {
  pid_t pid = -1;
  fs::path mount_point;
  bool mounted = false;

  failing_mount(const char* helper, const fs::path& source, std::uint64_t at, const std::string& mode,
                const fs::path& where)
      : mount_point(where) {
    fs::create_directory(mount_point);
    int ready[2];
    if (pipe(ready) != 0) return;
    std::string at_text = std::to_string(at);
    std::vector<std::string> argv = {helper, source.string(), at_text, mode, mount_point.string()};
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      dup2(ready[1], 1);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(ready[1]);
    // One byte once it is mounted; end of file if it gave up.
    char byte = 0;
    ssize_t got = 0;
    while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    mounted = got == 1;
  }
  ~failing_mount() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    umount2(mount_point.c_str(), MNT_DETACH); // should the helper have died mounted; harmless otherwise
  }
  failing_mount(const failing_mount&) = delete;
  failing_mount& operator=(const failing_mount&) = delete;
};

// The failing file system's program, or why these cases cannot run here (then helper is null).
std::string failing_fs_missing(const char*& helper) {
  helper = std::getenv("MDEOUT_FAILING_FS");
#ifdef MDEOUT_FAILING_FS
  if (helper == nullptr || *helper == '\0') helper = MDEOUT_FAILING_FS;
#endif
  std::string why;
  if (helper == nullptr || *helper == '\0') {
    why = "no failing file system: built without libfuse3 (Debian libfuse3-dev, fuse3)";
  } else if (on_windows()) {
    why = "the failing file system is for the Linux program";
  } else if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why = "no /dev/fuse to mount a file system with";
  }
  if (!why.empty()) helper = nullptr;
  return why;
}

const char* const no_mount = "mounting the failing file system failed here (as root? /dev/fuse?)";

// A read that fails, or a file that ends, part-way through a real file, on the shipped program:
// at N in the first block, at a block boundary (the program's block size, input/input.hpp) and
// deep in a file large enough for threads. A failed read gives status 2 and leaves the last report
// byte for byte; a file that ends early gives the report of the file cut at N. The rows run
// on one CPU too, where the program reads alone and maps a file after its first block where
// the system lets it. In direct I/O mode the system will not map the file shared, so the
// program reads it: a file that ends early giving the cut file's report shows it (a map would
// fail the run there, below). Through the page cache, on one CPU, the program maps it and the
// failure comes in a page of the map: the same status 2 and line, at a boundary or deep; there
// a file that ends early is a mapped file that shrank, and fails the same way.
TEST(e2e_failing_fs, a_read_that_fails_or_ends_part_way) {
  const char* helper = nullptr;
  const std::string missing = failing_fs_missing(helper);
  if (helper == nullptr) GTEST_SKIP() << missing;
  const std::string text = generate_large(3, false, threaded_records());
  ASSERT_GT(text.size(), mdeout::min_bytes_for_threads + mdeout::bytes_per_thread);
  const std::uint64_t block = mdeout::default_block_bytes;
  const std::uint64_t deep = 19 * block + 1000;
  ASSERT_GT(text.size(), deep + block);
  struct failing_case {
    const char* name;
    bool eio;
    std::uint64_t at;
    bool cached;
  };
  const std::string before = "the report before\r\n";
  for (const failing_case& c : {failing_case{"fails in the first block", true, 1000, false},
                                failing_case{"fails at a block boundary", true, block, false},
                                failing_case{"fails deep in the file", true, deep, false},
                                failing_case{"ends in the first block", false, 1000, false},
                                failing_case{"ends at a block boundary", false, block, false},
                                failing_case{"ends deep in the file", false, deep, false},
                                failing_case{"cached, fails at a block boundary", true, block, true},
                                failing_case{"cached, fails deep in the file", true, deep, true},
                                failing_case{"cached, ends deep in the file", false, deep, true}}) {
    for (const bool one_cpu : {false, true}) {
      if (c.cached && !one_cpu) continue; // read on many threads: as the rows above
      SCOPED_TRACE(std::string(c.name) + ", at byte " + std::to_string(c.at) +
                   (one_cpu ? ", on one CPU" : ""));
      temp_dir t;
      write_bytes(t.base / "source", text);
      const failing_mount mount(helper, t.base / "source", c.at,
                                std::string(c.eio ? "eio" : "short") + (c.cached ? "-cached" : ""),
                                t.base / "mnt");
      if (!mount.mounted) GTEST_SKIP() << no_mount;
      fs::create_symlink(t.base / "mnt" / "tolvane.in", t.dir / "tolvane.in");
      write_bytes(t.dir / "tolvane.out", before);

      launch how;
      how.one_cpu = one_cpu;
      const ran got = run_program(t.dir, t.base, {}, how);
      if (c.eio || c.cached) {
        EXPECT_EQ(got.status, 2) << got.err;
        expect_one_line(got.err);
        const std::string want = std::string("tolvane.in: cannot read: ") + std::strerror(EIO);
        EXPECT_NE(got.err.find(want), std::string::npos) << got.err;
        EXPECT_EQ(read_bytes(t.dir / "tolvane.out"), before) << "tolvane.out was touched";
        continue;
      }
      const expect e = modelled(text.substr(0, static_cast<std::size_t>(c.at)));
      EXPECT_EQ(got.status, e.status) << got.err;
      EXPECT_EQ(read_bytes(t.dir / "tolvane.out"), e.out);
      if (e.status == 0) {
        EXPECT_EQ(got.err, "");
      } else {
        expect_one_line(got.err);
        for (const std::string& piece : e.err) EXPECT_NE(got.err.find(piece), std::string::npos) << got.err;
      }
    }
  }
}

// A file that ends at byte N for one slow reading only (failing_fs short_once): the thread that
// reads the block holding N waits M ms there and then finds the end, while another thread,
// seeing that block held up, reads it again and gets it whole. Both are true views of the file,
// and whichever copy is taken decides: every run gives the whole file's report with status 0, or
// exactly the report and the line of the file cut at N with status 1, and nothing in between
// (an end somewhere else, a block lost or routed twice). N lies inside a block, at a block
// boundary (the program's block size) and deep in a file large enough for several threads;
// each case runs a few times, since the race may go either way.
TEST(e2e_failing_fs, a_slow_read_that_finds_the_end_ends_there_or_nowhere) {
  const char* helper = nullptr;
  const std::string missing = failing_fs_missing(helper);
  if (helper == nullptr) GTEST_SKIP() << missing;
  const std::string text = generate_large(17, false, many_thread_records());
  const support::model_outcome whole = support::run_model(text);
  ASSERT_EQ(whole.status(), 0);
  const std::uint64_t block = mdeout::default_block_bytes;
  const std::uint64_t deep = text.size() / 2 / block * block + 100003;
  struct cut {
    const char* name;
    std::uint64_t at;
  };
  const cut cuts[] = {
      {"inside a block", 5 * block + 77777}, {"at a block boundary", 12 * block}, {"deep", deep}};
  const int holds_ms[] = {2, 10, 30};
  // A sanitized or emulated program is many times slower than the holds, so the race takes
  // another course there anyway: each case runs once.
  bool slow_program = std::getenv("MDEOUT_LAUNCHER") != nullptr;
#ifdef MDEOUT_E2E_SANITIZED
  slow_program = true;
#endif
  const int runs = slow_program ? 1 : 3;
  temp_dir t;
  write_bytes(t.base / "source", text);
  fs::create_symlink(t.base / "mnt" / "tolvane.in", t.dir / "tolvane.in");
  const fs::path out = t.dir / "tolvane.out";
  for (const cut& c : cuts) {
    ASSERT_LT(c.at, text.size());
    const expect ended = modelled(text.substr(0, static_cast<std::size_t>(c.at)));
    ASSERT_EQ(ended.status, 1);
    ASSERT_EQ(ended.err.size(), 1u);
    for (const int hold : holds_ms) {
      const failing_mount mount(helper, t.base / "source", c.at, "short_once:" + std::to_string(hold),
                                t.base / "mnt");
      if (!mount.mounted) GTEST_SKIP() << no_mount;
      for (int run = 1; run <= runs; ++run) {
        SCOPED_TRACE(std::string("ends ") + c.name + ", at byte " + std::to_string(c.at) +
                     ", for a read held " + std::to_string(hold) + " ms; run " + std::to_string(run));
        std::error_code ec;
        fs::remove(out, ec);
        launch how;
        how.time_limit = 60;
        const ran got = run_program(t.dir, t.base, {}, how);
        const std::string report = read_bytes(out);
        const bool whole_file = got.status == 0 && got.err.empty() && report == whole.out;
        const bool cut_at_n = got.status == 1 && got.err == problem_line(ended) && report == *ended.out;
        EXPECT_TRUE(whole_file || cut_at_n)
            << "status " << got.status << ", stderr: " << got.err << "tolvane.out: \"" << report << "\"\n"
            << "wanted either status 0, no line and \"" << whole.out << "\"\n"
            << "or status 1, " << problem_line(ended) << "and \"" << *ended.out << "\"";
      }
    }
  }
}

// A close that fails (failing_fs writable, while "closes-fail" is in the directory), as NFS
// reports at close a write it had deferred: the report may never reach the disk, so the run ends
// with status 2 and one line naming tolvane.out and the reason, never with status 0. The program
// runs in the mounted directory, beside tolvane.in, on an input large enough for threads; with
// closes that succeed, the same directory takes the report with status 0, which shows that the
// failing close alone makes the difference. Each way with tolvane.out there before and without.
TEST(e2e_failing_fs, a_close_that_fails_is_a_failed_write) {
  const char* helper = nullptr;
  const std::string missing = failing_fs_missing(helper);
  if (helper == nullptr) GTEST_SKIP() << missing;
  const std::string text = generate_large(3, false, threaded_records());
  ASSERT_GT(text.size(), mdeout::min_bytes_for_threads + mdeout::bytes_per_thread);
  const support::model_outcome m = support::run_model(text);
  ASSERT_EQ(m.status(), 0);
  ASSERT_NE(m.out, "");
  temp_dir t;
  write_bytes(t.base / "source", text);
  const failing_mount mount(helper, t.base / "source", 0, "writable", t.base / "mnt");
  if (!mount.mounted) GTEST_SKIP() << no_mount;
  const fs::path dir = t.base / "mnt";
  const fs::path out = dir / "tolvane.out";
  const fs::path closes_fail = dir / "closes-fail";
  struct step {
    bool close_fails;
    bool out_before;
  };
  for (const step s : {step{false, false}, step{true, true}, step{true, false}, step{false, true}}) {
    SCOPED_TRACE(std::string(s.close_fails ? "a close that fails" : "a close that succeeds") +
                 (s.out_before ? ", tolvane.out there before" : ", no tolvane.out before"));
    std::error_code ec;
    fs::remove(closes_fail, ec);
    if (s.out_before) {
      write_bytes(out, "the report before\r\n");
    } else {
      fs::remove(out, ec);
    }
    if (s.close_fails) write_bytes(closes_fail, "");
    ASSERT_EQ(fs::exists(out), s.out_before);
    launch how;
    how.time_limit = 60;
    const ran got = run_program(dir, t.base, {}, how);
    if (!s.close_fails) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(read_bytes(out), m.out);
      continue;
    }
    EXPECT_EQ(got.status, 2) << got.err;
    expect_one_line(got.err);
    const std::string want = std::string("tolvane.out: cannot write: ") + std::strerror(EIO);
    EXPECT_NE(got.err.find(want), std::string::npos) << got.err;
  }
}

} // namespace
