#include "run/batch_pool.hpp"

#include "platform/memory.hpp"

#include <new>

namespace mdeout {
namespace {

// Batches moved between a thread's spares and the pool at a time, and the most it keeps.
constexpr std::size_t batches_moved = 16;
constexpr std::size_t spares_kept = 4 * batches_moved;

} // namespace

batch_pool::~batch_pool() {
  if (reserved != nullptr) release_space(reserved, reserved_bytes);
}

void start_batch_pool(batch_pool& pool, std::size_t limit) {
  pool.free.reserve(limit);
  pool.reserved_bytes = limit * sizeof(batch);
  pool.reserved = reserve_space(pool.reserved_bytes);
  // Committed all at once: pages are still backed only as first written (and on Windows count
  // against the commit limit only).
  if (pool.reserved == nullptr || !commit_space(pool.reserved, pool.reserved_bytes)) return;
  // The space holds plain storage for batches, made one at a time below.
  pool.space = static_cast<batch*>(pool.reserved);
  pool.limit = limit;
}

batch* take_batch(batch_pool& pool, spare_batches& spares) {
  if (spares.held.empty()) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    while (spares.held.size() < batches_moved) {
      if (!pool.free.empty()) {
        spares.held.push_back(pool.free.back());
        pool.free.pop_back();
      } else if (pool.made < pool.limit) {
        spares.held.push_back(new (pool.space + pool.made++) batch);
      } else {
        pool.from_heap.push_back(std::make_unique<batch>());
        spares.held.push_back(pool.from_heap.back().get());
      }
    }
  }
  batch* b = spares.held.back();
  spares.held.pop_back();
  b->size = 0;
  return b;
}

void keep_batch(batch_pool& pool, spare_batches& spares, batch* b) {
  spares.held.push_back(b);
  if (spares.held.size() < spares_kept) return;
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (std::size_t i = 0; i < batches_moved; ++i) {
    pool.free.push_back(spares.held.back());
    spares.held.pop_back();
  }
}

} // namespace mdeout
