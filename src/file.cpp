/*
 * Picks one of three implementations at compile time (POSIX, Windows or the standard library
 * alone) behind the same four functions. A caller first asks whether the stream is a regular file;
 * if so, read_at goes to the descriptor or handle under the FILE and bypasses its buffer, passing
 * the offset with each system call. The CPU count is independent of any file: it starts from the
 * affinity mask or the hardware count, and on Linux the smallest cgroup quota can lower it
 * further.
 */
#include "file.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#if defined(MDEOUT_PORTABLE_FILE)
#define MDEOUT_FILE_PORTABLE 1
#elif defined(_WIN32)
#define MDEOUT_FILE_WINDOWS 1
#include <io.h>
#include <windows.h>
#elif defined(__unix__) || defined(__APPLE__)
#define MDEOUT_FILE_POSIX 1
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#endif
#else
#define MDEOUT_FILE_PORTABLE 1
#endif

namespace mdeout {
namespace {

// hardware_concurrency may return 0 when the count is unknown, so 1 is the floor.
unsigned hardware_threads() { return std::max(std::thread::hardware_concurrency(), 1u); }

#if defined(__linux__) && defined(MDEOUT_FILE_POSIX)

// CPUs worth of time a cgroup allows per period, rounded up; 0 when no quota is set. Every
// group from the process's own up to the root can set one, and the smallest one holds.
unsigned quota_in(const std::string& dir, bool v2) {
  // Version 2 keeps quota and period in one file, version 1 in two.
  std::ifstream f(v2 ? dir + "/cpu.max" : dir + "/cpu.cfs_quota_us");
  if (!f) return 0;
  double quota = 0;
  double period = 0;
  if (v2) {
    std::string first;
    if (!(f >> first >> period) || first == "max") return 0;
    quota = std::atof(first.c_str());
  } else {
    std::ifstream p(dir + "/cpu.cfs_period_us");
    if (!(f >> quota) || !(p >> period)) return 0;
  }
  // Version 1 writes a quota of -1 for no limit, which ends here as 0.
  if (quota <= 0 || period <= 0) return 0;
  // A quota of 150000 over a period of 100000 gives 1.5, so 2 CPUs; 20000 over 100000 gives 1.
  return static_cast<unsigned>(std::max(1.0, std::ceil(quota / period)));
}

unsigned cgroup_quota() {
  std::ifstream groups("/proc/self/cgroup");
  unsigned least = 0;
  // Keeps the smallest quota seen; 0 means none was set and must not win the comparison.
  const auto take = [&](unsigned q) {
    if (q != 0 && (least == 0 || q < least)) least = q;
  };
  for (std::string line; std::getline(groups, line);) {
    // "0::/path" on cgroup v2; "N:cpu,cpuacct:/path" (controllers in any order) on v1.
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::vector<std::string> roots;
    bool v2 = false;
    if (controllers.empty()) {
      v2 = true;
      roots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}; // alone, or beside v1 controllers
    } else {
      std::stringstream list(controllers);
      bool cpu = false;
      for (std::string c; std::getline(list, c, ',');) cpu = cpu || c == "cpu";
      if (!cpu) continue;
      roots = {"/sys/fs/cgroup/" + controllers, "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
    }
    for (const std::string& root : roots) {
      // In a container the group is often mounted as the root itself: look there too.
      take(quota_in(root, v2));
      // Walks up to the root: "/a/b", then "/a", then the empty string, which ends the loop.
      for (std::string p = path; !p.empty() && p != "/"; p = p.substr(0, p.find_last_of('/'))) {
        take(quota_in(root + p, v2));
        // Without a slash find_last_of gives npos and substr would return p unchanged, looping
        // forever.
        if (p.find('/') == std::string::npos) break;
      }
    }
  }
  return least;
}

#endif

} // namespace

#if defined(MDEOUT_FILE_POSIX)

bool supports_positional_reads(std::FILE* file) {
  struct stat st {};
  return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t file_size(std::FILE* file) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.st_size);
}

// error is written only on failure, so the caller must clear it beforehand.
std::size_t read_at(std::FILE* file, char* into, std::size_t size, std::uint64_t offset, int& error) {
  const int fd = fileno(file);
  std::size_t got = 0;
  // pread may return less than asked before the end of the file, so it is repeated from where it
  // stopped; a call interrupted by a signal (EINTR) is simply retried.
  while (got < size) {
    const ssize_t r = pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      break; // the end of the file, as it is now
    } else if (errno != EINTR) {
      error = errno != 0 ? errno : -1;
      break;
    }
  }
  return got;
}

unsigned usable_cpus() {
  unsigned cpus = hardware_threads();
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, the hardware count stands.
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  const unsigned quota = cgroup_quota();
  if (quota != 0) cpus = std::min(cpus, quota);
#endif
  return cpus;
}

#elif defined(MDEOUT_FILE_WINDOWS)

namespace {
HANDLE handle_of(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }
} // namespace

bool supports_positional_reads(std::FILE* file) {
  const HANDLE h = handle_of(file);
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

std::uint64_t file_size(std::FILE* file) {
  const HANDLE h = handle_of(file);
  LARGE_INTEGER size{};
  // The disk file test comes first, so GetFileSizeEx never sees an invalid handle.
  if (!supports_positional_reads(file) || !GetFileSizeEx(h, &size) || size.QuadPart < 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t read_at(std::FILE* file, char* into, std::size_t size, std::uint64_t offset, int& error) {
  const HANDLE h = handle_of(file);
  std::size_t got = 0;
  while (got < size) {
    // The offset travels with each call, so threads never share a file position.
    OVERLAPPED at{};
    const std::uint64_t from = offset + got;
    // The 64-bit offset is split in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    // ReadFile takes a 32-bit count, so a larger request is read in pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    DWORD read = 0;
    if (!ReadFile(h, into + got, want, &read, &at)) {
      // With an OVERLAPPED offset, reading at the end of the file can fail with ERROR_HANDLE_EOF;
      // that is a normal end, not an error.
      if (GetLastError() != ERROR_HANDLE_EOF) error = EIO;
      break;
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

unsigned usable_cpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    // Each step clears the lowest set bit, so 1011 goes to 1010, 1000 and 0: three CPUs.
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return hardware_threads();
}

#else

bool supports_positional_reads(std::FILE*) { return false; }

std::uint64_t file_size(std::FILE*) { return UINT64_MAX; }

std::size_t read_at(std::FILE*, char*, std::size_t, std::uint64_t, int& error) {
  error = -1; // never called: no file supports positional reads here
  return 0;
}

unsigned usable_cpus() { return hardware_threads(); }

#endif

} // namespace mdeout
