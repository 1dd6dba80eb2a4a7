#include "platform/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mdeout {
namespace {


// CPUs worth of time a cgroup allows per period, rounded up; 0 when no quota is set. Every
// group from the process's own up to the root can set one, and the smallest one holds.
unsigned quota_in(const std::string& dir, bool v2) {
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
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::max(1.0, std::ceil(quota / period)));
}

unsigned cgroup_quota() {
  std::ifstream groups("/proc/self/cgroup");
  unsigned least = 0;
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
      for (std::string p = path; !p.empty() && p != "/"; p = p.substr(0, p.find_last_of('/'))) {
        take(quota_in(root + p, v2));
        if (p.find('/') == std::string::npos) break;
      }
    }
  }
  return least;
}


} // namespace

unsigned usable_cpus() {
  unsigned cpus = std::max(std::thread::hardware_concurrency(), 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  const unsigned quota = cgroup_quota();
  if (quota != 0) cpus = std::min(cpus, quota);
  return cpus;
}

} // namespace mdeout
