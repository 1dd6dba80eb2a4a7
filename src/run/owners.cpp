/*
 * Records gather in per-word batches private to a thread, and reach a word's set only through its
 * owner, so no lock is held on the set. add_record fills a batch and, once it is full, tallies it
 * or moves it to the owner's inbox; pass_batches does the same for part-filled ones, and
 * tally_handed_batch drains the inbox on the owner's side. A batch handed over after its owner's
 * last drain stays untallied, so the final passing must come first.
 */
#include "run/owners.hpp"

namespace mdeout {
namespace {

// Tallies a batch of a word this thread owns; the batch stays open, emptied.
void tally_own(const owners& all, owner_state& me, int word, batch& b) {
  insert_batch(*all.s, word, b.values, b.size, me.scratch);
  b.size = 0;
}

} // namespace

bool add_record(const owners& all, unsigned id, owner_state& me, std::int32_t word, std::int32_t ip) {
  batch*& open = me.open[static_cast<std::size_t>(word)];
  if (open == nullptr) open = take_batch(*all.pool, me.spares);
  open->values[open->size++] = ip;
  // A batch leaves or is emptied the moment it fills, which keeps the write above in bounds.
  if (open->size < batch_room) return false;
  const unsigned owner = owner_of(word, all.threads);
  if (owner == id) {
    tally_own(all, me, word, *open);
    return false;
  }
  inbox& box = all.inboxes[owner];
  {
    std::lock_guard<std::mutex> lock(box.mutex);
    box.batches.emplace_back(word, open);
    box.waiting.store(box.batches.size());
  }
  // The batch now belongs to the owner; the word's next record takes another.
  open = nullptr;
  return true;
}

bool pass_batches(const owners& all, unsigned id, owner_state& me, std::size_t least) {
  bool passed = false;
  for (unsigned owner = 0; owner < all.threads; ++owner) {
    inbox& box = all.inboxes[owner];
    std::unique_lock<std::mutex> lock(box.mutex, std::defer_lock);
    for (int word = first_reported; word <= last_reported; ++word) {
      if (owner_of(word, all.threads) != owner) continue;
      batch*& open = me.open[static_cast<std::size_t>(word)];
      // With `least` 0, the size test still holds back batches that were tallied and left open,
      // empty.
      if (open == nullptr || open->size == 0 || open->size < least) continue;
      if (owner == id) {
        tally_own(all, me, word, *open);
        continue;
      }
      // One lock hands over all of an owner's words.
      if (!lock.owns_lock()) lock.lock();
      box.batches.emplace_back(word, open);
      open = nullptr;
      passed = true;
    }
    if (lock.owns_lock()) box.waiting.store(box.batches.size());
  }
  return passed;
}

bool tally_handed_batch(const owners& all, unsigned id, owner_state& me) {
  inbox& mine = all.inboxes[id];
  // Skips the lock when idle; a 0 may be out of date a moment later.
  if (mine.waiting.load() == 0) return false;
  std::pair<int, batch*> handed;
  {
    std::lock_guard<std::mutex> lock(mine.mutex);
    if (mine.batches.empty()) return false;
    handed = mine.batches.back();
    mine.batches.pop_back();
    mine.waiting.store(mine.batches.size());
  }
  // Outside the lock, so other threads can hand over meanwhile.
  insert_batch(*all.s, handed.first, handed.second->values, handed.second->size, me.scratch);
  keep_batch(*all.pool, me.spares, handed.second);
  return true;
}

} // namespace mdeout
