// What the threads of a run share, and the rules they keep.
//
// Invariants, relied on by every file in run/:
// - A thread takes a block slot before it takes a block number, or reads a block a second time
//   (run/threads/commit_ring.hpp), and gives the slot back only once the block is routed or its copy
//   dropped. Numbers are taken in order, every number taken is parsed and handed in (even one
//   past the end of the input), and there are as many slots as places in the commit ring; so
//   the blocks not yet routed are consecutive, at most `places` of them, and block k always
//   finds place k % places free.
// - Only the committed copy of a block says what the input holds there, and whether it ends
//   there: a read decides nothing by itself, since its copy may lose to another. Numbers are
//   handed out until the sequencer ends (a committed block was short, failed, or completed what
//   was due); so once the threads are joined, a sequencer that has not ended means a fault.
// - Blocks are committed (placed by the sequencer) strictly in block order, by whichever thread
//   finds that a block's turn has come, one thread at a time (the `committing` flag). Nothing
//   else touches the sequencer while threads run. That is the only step taken in order.
// - Everything else is done in parallel and does not depend on order: reading, parsing, routing
//   a committed block (by any thread) into per-word batches, and tallying them. The union of
//   sets is the same whatever order the batches come in; routing problems are kept per thread,
//   the earliest in the input winning, and noted once all threads have finished.
// - One thread at a time touches a word's set: the one that holds the word (run/threads/word_queues.hpp).
// - The table is set up for n and tar when the head is committed; a block with records is
//   committed after that, so routing never sees the table change under it.
// - No thread sleeps while there is a block to route, a ripe queue of a word nobody holds, or
//   a slot and a block to take; every change that can give a thread such work is followed by a
//   notify, or (a held word let go with batches queued) taken up by the thread that made it.
// - Every failure ends the run on every thread: memory that runs out sets the run's
//   `out_of_memory` (a set's merge through the thread's scratch, or the thread when a heap call
//   throws), every loop looks at it, a thread that leaves on it notifies, so that every wait
//   looks again, and whatever a thread holds (the committing flag, a word) is let go by a guard
//   however it leaves.
// - No memory goes back to the system while the threads run: the table keeps its sets' pages
//   until the end (sets/storage.hpp, drop_buffer), every thread's heap room is taken before the threads start
//   and all share one heap arena, and no thread ends before all are done (`threads_done`). Giving pages back
//   makes every core that runs one of the threads flush its TLB.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "order/sequencer.hpp"
#include "run/threads/batch_pool.hpp"
#include "run/threads/block_pool.hpp"
#include "run/threads/block_source.hpp"
#include "run/threads/commit_ring.hpp"
#include "run/threads/event_count.hpp"
#include "run/threads/word_queues.hpp"
#include "sets/table.hpp"

namespace mdeout {

// Slots (and ring places) for a run: the bytes ahead in blocks (run/tuning.hpp), and the copies.
std::size_t slots_for(unsigned threads, std::size_t block_bytes);

// Of those, the slots kept for second readings of a held-up block.
std::size_t copies_for(unsigned threads);

struct shared_run {
  sequencer* sequence = nullptr; // only by the thread that holds the ring's `committing` flag
  table* s = nullptr;            // each word's set by the thread that holds the word only
  std::uint64_t sets_budget = 0; // the most the sets reserve up front (run/plan/plan.hpp)
  unsigned threads = 0;
  block_source source;
  block_pool pool;
  commit_ring ring;
  batch_pool batches;
  word_queues queues;
  event_count work;                           // a block to route, a slot, a batch, the end or stop
  std::atomic<unsigned> threads_passed_on{0}; // threads that have queued all their batches
  std::atomic<unsigned> threads_done{0};      // threads that have left work_or_stop
  std::atomic<int> next_to_settle{first_reported};
  // The run's flag: memory ran out on a thread (in a set's merge, whose scratch sets it, or a heap
  // call that threw): every thread leaves. Every thread's scratch is given it.
  std::atomic<bool>* out_of_memory = nullptr;
};

} // namespace mdeout
