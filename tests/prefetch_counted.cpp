// The mapped input of the core compiled again with each of its line prefetches noted
// (support/prefetch_count.hpp), for pages_test alone: these objects define every name that
// input/input.cpp and platform/map_linux.cpp define, so the linker takes neither of the core's
// own from its archive, and the run reads through these. The macro stands for the builtin in
// this file alone, after the standard headers those two include, so that no inline function
// of the core changes.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "support/prefetch_count.hpp"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the builtin's own name, so that no line of them changes
#define __builtin_prefetch(at, ...) ::support::note_prefetch(at)

// NOLINTBEGIN(bugprone-suspicious-include): the core's own files, compiled again here
#include "input/input.cpp"
#include "platform/map_linux.cpp"
// NOLINTEND(bugprone-suspicious-include)

#undef __builtin_prefetch

namespace {

std::mutex prefetches_lock;
std::vector<std::uintptr_t> prefetches; // guarded by prefetches_lock

} // namespace

void support::note_prefetch(const void* at) {
  const std::lock_guard<std::mutex> hold(prefetches_lock);
  prefetches.push_back(reinterpret_cast<std::uintptr_t>(at));
}

std::vector<std::uintptr_t> support::take_prefetches() {
  const std::lock_guard<std::mutex> hold(prefetches_lock);
  std::vector<std::uintptr_t> got;
  got.swap(prefetches);
  return got;
}
