// What a capped address space (ulimit -v, as batch schedulers set it) lets a run do, in one
// place: the road (run/plan/plan.cpp) asks it how many threads to start, whether to map the input
// and how much the sets may reserve (passed to them as they are reset), and the threads are
// made (stacks) to fit it. The limit itself is read once, as the run starts, from
// platform/memory.hpp's address_space_limit(), UINT64_MAX where there is none. Every rule here keeps one
// promise: more room never makes a run fail that less room let through.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/tuning.hpp"

namespace mdeout {

// The most threads a run may start under `limit`, a thread per address_space_per_thread of it
// (core/tuning.hpp): at least the one it runs on.
inline std::uint64_t most_threads_for(std::uint64_t limit) {
  return std::max<std::uint64_t>(1, limit / address_space_per_thread);
}

// A map counts against the limit whole, where reading needs a block at a time: so under a limit
// nothing is mapped, or a map could make a run fail that more room, or reading, would let through.
inline bool may_map_under(std::uint64_t limit) { return limit == UINT64_MAX; }

// The most address space the sets may reserve up front under `limit`: half of it. Their bound is
// for the worst case, and they seldom reach it; a reservation that takes most of the limit would
// leave too little for the rest (a batch, the merge scratch, the threads), where the heap grows
// only as far as the sets do.
inline std::uint64_t most_reserved_for(std::uint64_t limit) { return limit / 2; }

} // namespace mdeout
