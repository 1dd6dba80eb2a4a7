// Blocks wait here, parsed, for their turn to be committed in block order; committed, they wait
// to be routed by whichever thread is free. Block k sits at place k % places, which is free for
// it: see the invariants in run/threads/shared_run.hpp.
//
// A block may be handed in more than once: when the thread that took it is held up (descheduled,
// or in a slow read), another reads and parses it again rather than let every thread wait, and
// when that copy is held up too, another again. The first to claim the block's place wins; the
// other copies are dropped. What the winner read is what the run reads: only a committed block
// can end the input (run/threads/block_source.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "order/sequencer.hpp"
#include "run/block.hpp"
#include "run/tuning.hpp"
#include "sets/table.hpp"

namespace mdeout {

struct ring_place {
  std::atomic<std::uint64_t> claimed{0};       // 1 + the latest block number handed in here
  std::atomic<block_slot*> parsed{nullptr};    // that block, once it is there, until committed
  std::atomic<block_slot*> committed{nullptr}; // committed, not yet claimed for routing
};

struct commit_ring {
  std::size_t places = 0;
  std::unique_ptr<ring_place[]> place;
  std::atomic<bool> committing{false}; // a thread is committing
  std::atomic<std::uint64_t> next_to_commit{0};
  std::atomic<std::uint64_t> next_to_route{0};
  std::atomic<bool> sequencer_ended{false};    // set by the committer: take no further block
  std::atomic<std::uint64_t> copied{0};        // 1 + the latest block read again by another thread
  std::atomic<std::uint64_t> read_again_at{0}; // when that block may be copied once more, in µs
};

void start_ring(commit_ring& ring, std::size_t places, std::uint64_t first_block);

enum class hand_in_result : std::uint8_t {
  dropped,   // the block was handed in already (another copy won): the slot is free again
  waiting,   // in the ring, for a block before it or another committer
  committed, // this thread committed it and maybe more: there are blocks to route
};

// Hands the parsed block in and commits, in block order, every block whose turn has come,
// whoever parsed it (commit_block, with sets_budget). May throw std::bad_alloc from the
// sequencer; the ring is left unlocked.
hand_in_result hand_in(commit_ring& ring, sequencer& sequence, table& s, block_slot& slot,
                       std::uint64_t sets_budget);

// The next committed block to route, or nullptr when every committed block is claimed.
block_slot* claim_committed(commit_ring& ring);

// The block whose turn it is, when it was taken but not yet handed in, and nobody has copied it
// yet or the last copy was claimed held_up_microseconds or more before `now` (a steady clock in
// microseconds); it is then this caller's to copy. UINT64_MAX otherwise.
std::uint64_t claim_second_reading(commit_ring& ring, std::uint64_t taken_up_to, std::uint64_t now);

} // namespace mdeout
