// Runs the built program as the end-to-end tests do: in a directory of the test's, its standard
// error and output caught in files beside it, its exit status and peak resident memory kept.
//
// The program to run comes from the environment:
//   MDEOUT_EXE       path of the program (CTest sets it to the built mdeout). Required.
//   MDEOUT_LAUNCHER  optional program to run it under, e.g. a Wine loader ("wine"); words
//                    separated by spaces become separate arguments. Set WINEDEBUG=-all so that
//                    Wine's own notes stay off standard error.
//   MDEOUT_PLATFORM  "windows" when MDEOUT_EXE is a Windows build: there a 0x1A byte ends the
//                    input, as on Windows text files, so cases that differ by nature use their
//                    Windows expectation, and those that need /dev/full, a symbolic link, an
//                    address-space cap or a file system of the test's are skipped. Byte offsets
//                    are true file offsets on both.
// The launcher itself runs on Linux only (fork and exec).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace support {

inline bool on_windows() {
  const char* p = std::getenv("MDEOUT_PLATFORM");
  return p != nullptr && std::string(p) == "windows";
}

inline std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Narrows this process's affinity to the first CPU it may run on; the program counts the CPUs
// in its affinity mask.
inline bool keep_to_one_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

struct ran {
  int status = -1;   // exit status, or -signal
  std::string err;   // standard error
  std::string out;   // standard output (the program binds it to the file: stays empty)
  long peak_kib = 0; // the program's peak resident memory (ru_maxrss), in KiB
};

// How the program is started, beyond its directory and arguments.
struct launch {
  std::uint64_t address_space = 0; // nonzero: caps the program's memory (RLIMIT_AS), in bytes
  bool as_ordinary_user = false;   // as the ordinary user when the test runs as root (scratch_dir.hpp)
  bool one_cpu = false;            // on one CPU of those allowed, so that it takes its one-thread road
  unsigned time_limit = 0;         // nonzero: seconds after which a run that hangs is ended (SIGALRM)
};

// Runs the program with the working directory `dir`; standard error and output go to files
// beside it, so that the case directory holds only what the program made.
inline ran run_program(const std::filesystem::path& dir, const std::filesystem::path& scratch,
                       const std::vector<std::string>& args, const launch& how = {}) {
  ran r;
  const char* exe = std::getenv("MDEOUT_EXE");
  if (exe == nullptr || *exe == '\0') {
    ADD_FAILURE() << "MDEOUT_EXE is not set: give the path of the program to test";
    return r;
  }
  std::vector<std::string> argv;
  if (const char* launcher = std::getenv("MDEOUT_LAUNCHER")) argv = split_words(launcher);
  argv.push_back(std::filesystem::absolute(exe).string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const std::string err_path = (scratch / "stderr").string();
  const std::string out_path = (scratch / "stdout").string();
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_in < 0 || err < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(126);
    if (how.address_space != 0) {
      const rlimit limit{static_cast<rlim_t>(how.address_space), static_cast<rlim_t>(how.address_space)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (how.one_cpu && !keep_to_one_cpu()) _exit(126);
    if (how.as_ordinary_user && !support::drop_to_ordinary_user()) _exit(125);
    // The timer outlives exec, and its signal ends the program.
    if (how.time_limit != 0) alarm(how.time_limit);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.peak_kib = usage.ru_maxrss;
  r.err = support::read_bytes(err_path);
  r.out = support::read_bytes(out_path);
  return r;
}

// Standard error holds exactly one line (CR LF on Windows).
inline void expect_one_line(const std::string& err) {
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n') << err;
  std::string body = err.substr(0, err.size() - 1);
  if (!body.empty() && body.back() == '\r') body.pop_back();
  EXPECT_EQ(body.find('\n'), std::string::npos) << "more than one line:\n" << err;
}

} // namespace support
