// The CPU quota of the process's control groups, worked out from the text of /proc/self/cgroup
// and of the groups' quota files alone: no system call, so it builds on every platform and is
// tested from small fixtures.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace mdeout {

// The contents of the file at an absolute path, or nullopt when there is none to read.
using file_text = std::function<std::optional<std::string>(const std::string& path)>;

// The whole CPUs the tightest quota allows, rounded up (a quota of 1.5 CPUs lets 2 workers use
// it); 0 when no group sets one or nothing can be read. cgroup is the text of
// /proc/self/cgroup: "0::/path" for cgroup v2, "N:cpu,cpuacct:/path" (controllers in any order)
// for v1. Every group from the process's own up to the mount's root may set a quota; the
// smallest holds. The groups are looked for under /sys/fs/cgroup, where containers also mount
// their own group as the root.
unsigned cgroup_cpu_quota(const std::string& cgroup, const file_text& read);

} // namespace mdeout
