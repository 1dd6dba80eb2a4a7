#include "run/owners.hpp"

namespace mdeout {

bool pass_batches(table& s, inbox* inboxes, unsigned threads, unsigned id, owner_state& me, std::size_t least) {
  bool passed = false;
  for (unsigned owner = 0; owner < threads; ++owner) {
    inbox& box = inboxes[owner];
    std::unique_lock<std::mutex> lock(box.mutex, std::defer_lock);
    for (int word = first_reported; word <= last_reported; ++word) {
      if (owner_of(word, threads) != owner) continue;
      std::vector<std::int32_t>& batch = me.batches[static_cast<std::size_t>(word)];
      if (batch.empty() || batch.size() < least) continue;
      if (owner == id) {
        insert_batch(s, word, batch.data(), batch.size(), me.scratch);
        batch.clear();
        continue;
      }
      // One lock hands over all of an owner's words, and takes back a batch it emptied.
      if (!lock.owns_lock()) lock.lock();
      box.batches.emplace_back(word, std::move(batch));
      batch.clear();
      if (!box.emptied.empty()) {
        batch.swap(box.emptied.back());
        box.emptied.pop_back();
      }
      passed = true;
    }
    if (lock.owns_lock()) box.waiting.store(box.batches.size());
  }
  return passed;
}

bool tally_handed_batch(table& s, inbox& mine, owner_state& me) {
  if (mine.waiting.load() == 0) return false;
  std::pair<int, std::vector<std::int32_t>> batch;
  {
    std::lock_guard<std::mutex> lock(mine.mutex);
    if (mine.batches.empty()) return false;
    batch = std::move(mine.batches.back());
    mine.batches.pop_back();
    mine.waiting.store(mine.batches.size());
    // Those emptied since the last pickup go back for the senders to reuse.
    for (std::vector<std::int32_t>& b : me.emptied) mine.emptied.push_back(std::move(b));
    me.emptied.clear();
  }
  insert_batch(s, batch.first, batch.second.data(), batch.second.size(), me.scratch);
  batch.second.clear();
  me.emptied.push_back(std::move(batch.second));
  return true;
}

} // namespace mdeout
