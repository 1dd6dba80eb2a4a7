// Blocks wait here, parsed, for their turn to be committed in block order; committed, they wait
// to be routed by whichever thread is free. Block k sits at place k % places, which is free for
// it: see the invariants in run/shared_run.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "order/sequencer.hpp"
#include "run/block.hpp"
#include "sets/table.hpp"

namespace mdeout {

struct commit_ring {
  std::size_t places = 0;
  std::unique_ptr<std::atomic<block_slot*>[]> parsed;    // handed in, not yet committed
  std::unique_ptr<std::atomic<block_slot*>[]> committed; // committed, not yet claimed for routing
  std::atomic<bool> committing{false};                   // a thread is committing
  std::atomic<std::uint64_t> next_to_commit{0};
  std::atomic<std::uint64_t> next_to_route{0};
  std::atomic<bool> sequencer_ended{false}; // set by the committer: take no further block
};

void start_ring(commit_ring& ring, std::size_t places, std::uint64_t first);

// Hands the parsed block in and commits, in block order, every block whose turn has come,
// whoever parsed it. Returns whether this thread committed any. May throw std::bad_alloc from
// the sequencer; the ring is left unlocked.
bool hand_in(commit_ring& ring, sequencer& q, table& s, block_slot& slot);

// The next committed block to route, or nullptr when every committed block is claimed.
block_slot* claim_committed(commit_ring& ring);

} // namespace mdeout
