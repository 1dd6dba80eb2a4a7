// The batches a threaded run hands from thread to thread: a page each, taken from one
// reservation of address space (the heap where none can be had) and reused for the whole run,
// so that routing and tallying make no heap call once the run is under way. Each thread keeps a
// few spare batches of its own and goes to the shared pool only for a handful at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "run/threads/quick_lock.hpp"
#include "run/tuning.hpp"

namespace mdeout {

// ip values of one word, batch_bytes in all with the count.
constexpr std::size_t batch_room = (batch_bytes - sizeof(std::uint32_t)) / sizeof(std::int32_t);
struct batch {
  std::uint32_t size = 0;
  std::int32_t values[batch_room];
};
static_assert(sizeof(batch) == batch_bytes, "a batch is one page");

struct batch_pool {
  quick_lock lock;
  std::vector<batch*> free;                        // under mutex
  batch* space = nullptr;                          // the reservation; nullptr: the heap
  std::size_t made = 0;                            // under mutex: batches carved from the space
  std::size_t limit = 0;                           // the space holds this many
  std::vector<std::unique_ptr<batch[]>> from_heap; // under mutex: once the space is used up
  std::size_t heap_batches = 0;                    // under mutex: batches in from_heap
  void* reserved = nullptr;
  std::size_t reserved_bytes = 0;
  batch_pool() = default;
  batch_pool(const batch_pool&) = delete;
  batch_pool& operator=(const batch_pool&) = delete;
  ~batch_pool();
};

void start_batch_pool(batch_pool& pool, std::size_t limit);

// An empty batch: from the thread's spares, else a handful from the pool. May throw
// std::bad_alloc; whatever it took from the pool before that stays in the spares.
batch* take_batch(batch_pool& pool, std::vector<batch*>& spares);

// An emptied batch back to the thread's spares, a handful to the pool when it holds too many.
// Never allocates: the spares and the pool's free list have room for every batch there is.
void keep_batch(batch_pool& pool, std::vector<batch*>& spares, batch* b);

// The batches' reservation is not given back when the pool goes: the process is about to end.
inline void leave_to_exit(batch_pool& pool) { pool.reserved = nullptr; }

} // namespace mdeout
