#include "platform/cpu_quota.hpp"

#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

namespace mdeout {
namespace {

// A whole positive decimal number, and nothing else but surrounding whitespace; nullopt for
// anything else ("max", "-1", "", "12x", a value past 64 bits).
std::optional<std::uint64_t> positive_number(const std::string& text) {
  std::size_t at = text.find_first_not_of(" \t\r\n");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = text.find_first_not_of("0123456789", at);
  if (end == at) return std::nullopt;
  if (end != std::string::npos && text.find_first_not_of(" \t\r\n", end) != std::string::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  const std::size_t stop = end == std::string::npos ? text.size() : end;
  for (; at < stop; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// quota / period CPUs, rounded up; 0 when either is not a positive number.
unsigned whole_cpus(const std::optional<std::uint64_t>& quota, const std::optional<std::uint64_t>& period) {
  if (!quota || !period) return 0;
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return cpus > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                     : static_cast<unsigned>(cpus);
}

// The quota set in one group's directory: cpu.max ("QUOTA PERIOD", or "max PERIOD" for none)
// on v2; cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us on v1.
unsigned quota_in(const std::string& dir, bool v2, const file_text& read) {
  if (v2) {
    const std::optional<std::string> max = read(dir + "/cpu.max");
    if (!max) return 0;
    std::istringstream fields(*max);
    std::string quota;
    std::string period;
    std::string extra;
    if (!(fields >> quota >> period) || fields >> extra) return 0;
    return whole_cpus(positive_number(quota), positive_number(period));
  }
  const std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return 0;
  return whole_cpus(positive_number(*quota), positive_number(*period));
}

} // namespace

unsigned cgroup_cpu_quota(const std::string& cgroup, const file_text& read) {
  unsigned least = 0;
  const auto take = [&](unsigned q) {
    if (q != 0 && (least == 0 || q < least)) least = q;
  };
  std::istringstream lines(cgroup);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (path.empty() || path.front() != '/') continue;
    std::vector<std::string> roots;
    const bool v2 = controllers.empty();
    if (v2) {
      roots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}; // alone, or beside v1 controllers
    } else {
      std::istringstream list(controllers);
      bool cpu = false;
      for (std::string c; std::getline(list, c, ',');) cpu = cpu || c == "cpu";
      if (!cpu) continue;
      roots = {"/sys/fs/cgroup/" + controllers, "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
    }
    for (const std::string& root : roots) {
      // The group's own directory and each parent up to the root, which is also where a
      // container mounts its own group.
      for (std::string p = path;;) {
        take(quota_in(p == "/" ? root : root + p, v2, read));
        if (p == "/") break;
        const std::size_t slash = p.find_last_of('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
      }
    }
  }
  return least;
}

} // namespace mdeout
