#include "run/threads/commit_ring.hpp"

namespace mdeout {
namespace {

// Lets go of the committing flag however the commit ends, an exception included, so that no
// thread waits for a committer that is gone. The store is sequentially consistent, not a mere
// release: the committer's next step is to load a place, and a release store may be passed by
// that load (on x86 too, through the store buffer), so that the committer would miss a block
// handed in meanwhile while the thread handing it in still saw the flag set; nobody would then
// commit that block.
struct committing_guard {
  std::atomic<bool>& flag;
  ~committing_guard() { flag.store(false); }
};

// Claims block `number`'s place; false when a copy of it was handed in first. Claims only ever
// grow, and the place's last claim is older than `number` unless this block was handed in.
bool claim_place(ring_place& place, std::uint64_t number) {
  std::uint64_t seen = place.claimed.load();
  while (seen < number + 1) {
    if (place.claimed.compare_exchange_weak(seen, number + 1)) return true;
  }
  return false;
}

} // namespace

void start_ring(commit_ring& ring, std::size_t places, std::uint64_t first_block) {
  ring.places = places;
  ring.place = std::make_unique<ring_place[]>(places);
  ring.next_to_commit.store(first_block);
  ring.next_to_route.store(first_block);
  ring.copied.store(first_block);
}

// A thread that finds another committing leaves its block to that one: the flag and the ring are
// sequentially consistent, so either the committer sees the block when it looks again after
// letting go of the flag, or this thread sees the flag free and commits it itself.
hand_in_result hand_in(commit_ring& ring, sequencer& sequence, table& s, block_slot& slot,
                       std::uint64_t sets_budget) {
  const std::size_t places = ring.places;
  const std::uint64_t number = slot.raw.number;
  ring_place& mine = ring.place[number % places];
  if (number < ring.next_to_commit.load() || !claim_place(mine, number)) return hand_in_result::dropped;
  mine.parsed.store(&slot);
  hand_in_result result = hand_in_result::waiting;
  while (!ring.committing.exchange(true)) {
    {
      const committing_guard guard{ring.committing};
      std::uint64_t k = ring.next_to_commit.load();
      for (;;) {
        ring_place& place = ring.place[k % places];
        block_slot* next = place.parsed.load();
        if (next == nullptr) break;
        place.parsed.store(nullptr);
        commit_block(sequence, s, *next, sets_budget);
        if (sequence.ended) ring.sequencer_ended.store(true);
        place.committed.store(next);
        ring.next_to_commit.store(++k);
        result = hand_in_result::committed;
      }
    }
    if (ring.place[ring.next_to_commit.load() % places].parsed.load() == nullptr) break;
  }
  return result;
}

// The place of block k is read before k is claimed: while next_to_route is k, block k holds its
// slot, and so do the blocks after it up to the one before k + places, so block k + places
// cannot yet be taken and its commit cannot write the place. A failed claim drops what it read.
block_slot* claim_committed(commit_ring& ring) {
  std::uint64_t k = ring.next_to_route.load();
  while (k < ring.next_to_commit.load()) {
    block_slot* slot = ring.place[k % ring.places].committed.load();
    if (ring.next_to_route.compare_exchange_weak(k, k + 1)) return slot;
  }
  return nullptr;
}

// Two claims of one copy at once cost a wasted reading, never a wrong result: whichever copy of
// a block comes in first is committed, the rest dropped. So read_again_at is set after the claim
// of a first copy, and a thread that sees the claim before that store may copy once more.
std::uint64_t claim_second_reading(commit_ring& ring, std::uint64_t taken_up_to, std::uint64_t now) {
  const std::uint64_t k = ring.next_to_commit.load();
  if (k >= taken_up_to) return UINT64_MAX; // not taken yet: nobody is held up on it
  if (ring.place[k % ring.places].claimed.load() >= k + 1) return UINT64_MAX; // handed in
  std::uint64_t copied = ring.copied.load();
  if (copied <= k) {
    if (!ring.copied.compare_exchange_strong(copied, k + 1)) return UINT64_MAX;
    ring.read_again_at.store(now + held_up_microseconds);
    return k;
  }
  if (copied != k + 1) return UINT64_MAX;
  // Copied already, and no copy is in yet: the copy is held up too.
  std::uint64_t due = ring.read_again_at.load();
  if (now < due || !ring.read_again_at.compare_exchange_strong(due, now + held_up_microseconds))
    return UINT64_MAX;
  return k;
}

} // namespace mdeout
