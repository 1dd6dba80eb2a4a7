// The run's threads: where blocks come from, how they are put in order, and who tallies what.
//
// Invariants, relied on throughout pipeline.cpp:
// - Every block number that a thread takes is parsed and handed in, even one past the end of
//   the input, so the numbers not yet committed are always consecutive from `committed` on and
//   each is held by the thread that took it, at most blocks_held a thread: the commit ring has a
//   place for every one of them.
// - Blocks are committed (placed by the sequencer) strictly in block order by whichever thread
//   finds that a block's turn has come, one thread at a time (the `committing` flag). Nothing
//   else touches the sequencer while threads run; the problems found in routing are kept per
//   thread and noted once all have finished.
// - Everything else is done in parallel and does not depend on order: reading, parsing, and the
//   routing of a committed block's records into per-word batches. The union of sets is the same
//   whatever order the batches come in.
// - Each word has one owner thread (owner_of), the only one that ever touches its set; other
//   threads hand it their batches for that word through the owner's inbox.
// - The table is set up for n and tar when the head is committed; a block with records is
//   committed after that, so routing never sees the table change under it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "sets/table.hpp"

namespace mdeout {

// A block in a thread's hands, from its read until its records are routed.
struct held_block {
  raw_block b;
  parsed_block p;
  placement pl;
  bool busy = false;                  // taken, not yet routed; only its thread looks
  unsigned owner = 0;                 // the thread that took it
  std::atomic<bool> committed{false}; // set by whichever thread committed it
};

// Blocks a thread may hold at once: it parses the next one while the last waits for the blocks
// before it to be committed. More would ride out a thread that is slow for a moment (descheduled
// on a busy machine) at the cost of a block's buffers each; 4 measured no better than 2 here.
constexpr std::size_t blocks_held = 2;

// Per-thread scratch: the blocks it holds, and per-word batches of ip values.
struct worker {
  std::array<held_block, blocks_held> held;
  merge_scratch scratch;
  std::array<std::vector<std::int32_t>, last_reported + 1> batches;
  std::vector<std::vector<std::int32_t>> spare; // emptied batches, reused
  problem first_bad;                            // words outside the table in the records it routed
  std::uint64_t bad = 0;
};

// One thread: reads, parses, commits and routes blocks first, first + 1, ... in turn, up to
// `blocks` of them, and tallies them when `tally` says so. Returns the number of the next block,
// or UINT64_MAX once the input has ended.
std::uint64_t run_alone(input& in, sequencer& q, table& s, worker& w, std::uint64_t first,
                        std::uint64_t blocks, bool tally);

// Tallies what a lone run left in w's batches, and settles every word.
void finish_alone(table& s, worker& w);

// Runs the rest of the input, from block `first`, on one thread per worker (this one being
// worker 0). False when a thread ran out of memory.
bool run_threads(input& in, sequencer& q, table& s, std::deque<worker>& workers, std::uint64_t first);

} // namespace mdeout
