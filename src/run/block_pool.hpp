// The block slots of a threaded run: at most `limit` of them, made when first needed and then
// reused, the most recently freed first, so that a run that never falls behind touches only a
// few and a run that does faults each one in once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "run/block.hpp"

namespace mdeout {

struct block_pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<block_slot>> made; // under mutex
  std::vector<block_slot*> free;                 // under mutex
  std::size_t limit = 0;
  std::atomic<std::size_t> available{0}; // slots free or still to make
  std::atomic<std::size_t> in_use{0};    // taken and not yet given back
};

void start_pool(block_pool& pool, std::size_t limit);

// A free slot, or nullptr when all `limit` are in use. May throw std::bad_alloc.
block_slot* take_slot(block_pool& pool);

void give_back(block_pool& pool, block_slot* slot);

} // namespace mdeout
