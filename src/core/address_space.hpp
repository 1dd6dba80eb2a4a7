// What a capped address space (ulimit -v, as batch schedulers set it) lets a run do, in one
// place: the road (run/road.cpp) asks it how many threads to start, whether to map the input
// and how much the sets may reserve (passed to them as they are reset), and the threads are
// made (stacks) to fit it. The limit itself is read once, as the run starts, from
// platform/memory.hpp's address_space_limit(), UINT64_MAX where there is none. Every rule here keeps one
// promise: more room never makes a run fail that less room let through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace mdeout {

// A worker's deepest calls (a sort, a parse, the radix histograms) take some tens of KiB: 1 MiB
// of stack is ample, where the default is the main thread's limit, 8 MiB of address space a
// thread. The stacks are the program's own (platform/thread_setup.hpp) and go back to the system
// when the threads are joined.
constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;

// Under a limit, a thread for every this many bytes of it at most: what a thread maps (its
// stack, thread_stack_bytes; its block slots, some 2.3 MiB; its batches, 0.75 MiB) must leave
// the sets their room. All of it goes back before the one-thread run that follows a threaded
// one that ran out (run/tally.cpp), which so has the room of a run alone. Chosen with
// e2e_limits: sets shaped like A, C and E under caps of 16 to 256 MiB, where every CPU must do
// what one does.
constexpr std::uint64_t address_space_per_thread = std::uint64_t{16} << 20;

// The most threads a run may start under `limit`: at least the one it runs on.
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
