#include "run/commit_ring.hpp"

namespace mdeout {
namespace {

// Lets go of the committing flag however the commit ends, an exception included, so that no
// thread waits for a committer that is gone.
struct committing_guard {
  std::atomic<bool>& flag;
  ~committing_guard() { flag.store(false); }
};

} // namespace

void start_ring(commit_ring& ring, std::size_t places, std::uint64_t first) {
  ring.places = places;
  ring.parsed = std::make_unique<std::atomic<block_slot*>[]>(places);
  ring.committed = std::make_unique<std::atomic<block_slot*>[]>(places);
  for (std::size_t i = 0; i < places; ++i) {
    ring.parsed[i].store(nullptr);
    ring.committed[i].store(nullptr);
  }
  ring.next_to_commit.store(first);
  ring.next_to_route.store(first);
}

// A thread that finds another committing leaves its block to that one: the flag and the ring are
// sequentially consistent, so either the committer sees the block when it looks again after
// letting go of the flag, or this thread sees the flag free and commits it itself.
bool hand_in(commit_ring& ring, sequencer& q, table& s, block_slot& slot) {
  const std::size_t places = ring.places;
  ring.parsed[slot.raw.number % places].store(&slot);
  bool any = false;
  while (!ring.committing.exchange(true)) {
    {
      const committing_guard guard{ring.committing};
      std::uint64_t k = ring.next_to_commit.load();
      for (;;) {
        std::atomic<block_slot*>& place = ring.parsed[k % places];
        block_slot* next = place.load();
        if (next == nullptr) break;
        place.store(nullptr);
        commit_block(q, s, *next);
        if (q.ended) ring.sequencer_ended.store(true);
        ring.committed[k % places].store(next);
        ring.next_to_commit.store(++k);
        any = true;
      }
    }
    if (ring.parsed[ring.next_to_commit.load() % places].load() == nullptr) break;
  }
  return any;
}

// The place of block k is read before k is claimed: while next_to_route is k, block k holds its
// slot, and so do the blocks after it up to the one before k + places, so block k + places
// cannot yet be taken and its commit cannot write the place. A failed claim drops what it read.
block_slot* claim_committed(commit_ring& ring) {
  std::uint64_t k = ring.next_to_route.load();
  while (k < ring.next_to_commit.load()) {
    block_slot* slot = ring.committed[k % ring.places].load();
    if (ring.next_to_route.compare_exchange_weak(k, k + 1)) return slot;
  }
  return nullptr;
}

} // namespace mdeout
