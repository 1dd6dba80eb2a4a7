// How many CPUs the process may run on. One implementation per platform, chosen by the build:
// cpus_linux.cpp (affinity mask and cgroup quota), cpus_windows.cpp (process affinity mask) and
// cpus_std.cpp (the hardware's thread count), which is built and tested everywhere. The quota is
// worked out from the cgroup files' text in cpu_quota.cpp, which needs no system call.
#pragma once

namespace mdeout {

// The CPUs this process may run on: its affinity mask, lowered to a CPU quota where one is set;
// the hardware's thread count where neither is known; at least 1.
unsigned usable_cpus();

} // namespace mdeout
