#include "run/threads/batch_pool.hpp"

#include "platform/memory.hpp"

#include <new>

namespace mdeout {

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

// The spares have room for spares_kept (reserved by the thread), more than a handful.
batch* take_batch(batch_pool& pool, std::vector<batch*>& spares) {
  if (spares.empty()) {
    std::lock_guard<quick_lock> held(pool.lock);
    while (spares.size() < batches_moved) {
      if (!pool.free.empty()) {
        spares.push_back(pool.free.back());
        pool.free.pop_back();
      } else if (pool.made < pool.limit) {
        spares.push_back(new (pool.space + pool.made++) batch);
      } else {
        // The space is used up (bitmap sets' queues hold many batches while they ripen):
        // batches_from_heap at once from the heap, whose lock every thread shares. The free
        // list keeps room for every batch there is, so that keep_batch never allocates; whatever
        // throws here leaves the pool as it was. Not value-initialized: a batch's values are
        // written before they are read.
        constexpr std::size_t chunk = batches_from_heap;
        pool.free.reserve(pool.made + pool.heap_batches + chunk);
        pool.from_heap.reserve(pool.from_heap.size() + 1);
        std::unique_ptr<batch[]> made(new batch[chunk]);
        for (std::size_t k = 0; k < chunk; ++k) pool.free.push_back(&made[k]);
        pool.heap_batches += chunk;
        pool.from_heap.push_back(std::move(made));
      }
    }
  }
  batch* b = spares.back();
  spares.pop_back();
  b->size = 0;
  return b;
}

void keep_batch(batch_pool& pool, std::vector<batch*>& spares, batch* b) {
  spares.push_back(b);
  if (spares.size() < spares_kept) return;
  std::lock_guard<quick_lock> held(pool.lock);
  for (std::size_t i = 0; i < batches_moved; ++i) {
    pool.free.push_back(spares.back());
    spares.pop_back();
  }
}

} // namespace mdeout
