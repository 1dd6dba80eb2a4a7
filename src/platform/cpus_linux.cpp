#include "platform/cpus.hpp"

#include "platform/cpu_quota.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace mdeout {
namespace {

std::optional<std::string> whole_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return text;
}

// The CPUs in the affinity mask, 0 when it cannot be read. A cpu_set_t holds 1024 CPUs and the
// kernel refuses (EINVAL) a mask smaller than its own, so the set is sized for the machine and
// grown until the kernel takes it.
unsigned affinity_cpus() {
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  auto size = static_cast<std::size_t>(std::clamp(configured, 1024L, 1L << 16));
  for (; size <= (std::size_t{1} << 22); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int got = sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

} // namespace

unsigned usable_cpus() {
  unsigned cpus = affinity_cpus();
  if (cpus == 0) cpus = std::max(std::thread::hardware_concurrency(), 1u);
  const std::optional<std::string> groups = whole_file("/proc/self/cgroup");
  const unsigned quota = groups ? cgroup_cpu_quota(*groups, whole_file) : 0;
  if (quota != 0) cpus = std::min(cpus, quota);
  return cpus;
}

} // namespace mdeout
