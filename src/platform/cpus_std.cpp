// The standard library alone: the hardware's thread count.
#include "platform/cpus.hpp"

#include <algorithm>
#include <thread>

namespace mdeout {

unsigned usable_cpus() { return std::max(std::thread::hardware_concurrency(), 1u); }

} // namespace mdeout
