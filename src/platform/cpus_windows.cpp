/*
 * Counts the set bits of the process's affinity mask, falling back to the standard library's
 * count.
 */
#include "platform/cpus.hpp"

#include <windows.h>

#include <algorithm>
#include <thread>

namespace mdeout {

unsigned usable_cpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    // Each pass clears the lowest set bit: 0b1011 takes three.
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

} // namespace mdeout
