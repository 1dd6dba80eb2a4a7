/*
 * Lends out block slots that the pool owns through made, while free lists those ready for reuse.
 * The lists change under the mutex; the two counts are atomic, so they can be read without it.
 */
#include "run/block_pool.hpp"

namespace mdeout {

void start_pool(block_pool& pool, std::size_t limit) {
  pool.limit = limit;
  pool.made.reserve(limit);
  pool.free.reserve(limit);
  pool.available.store(limit);
}

block_slot* take_slot(block_pool& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  block_slot* slot = nullptr;
  if (!pool.free.empty()) {
    slot = pool.free.back();
    pool.free.pop_back();
  } else if (pool.made.size() < pool.limit) {
    // Allocates before either count changes, so a std::bad_alloc leaves both correct.
    pool.made.push_back(std::make_unique<block_slot>());
    slot = pool.made.back().get();
  } else {
    return nullptr;
  }
  pool.available.fetch_sub(1);
  pool.in_use.fetch_add(1);
  return slot;
}

void give_back(block_pool& pool, block_slot* slot) {
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.free.push_back(slot); // room reserved: never allocates
  }
  pool.available.fetch_add(1);
  pool.in_use.fetch_sub(1);
}

} // namespace mdeout
