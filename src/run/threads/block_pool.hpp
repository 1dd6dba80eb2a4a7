// The block slots of a threaded run: at most `limit` of them (`copies` of those kept for blocks
// read a second time, see run/threads/commit_ring.hpp), made when first needed and then
// reused, the most recently freed first, so that a run that never falls behind touches only a
// few and a run that does faults each one in once. Their buffers are carved from one
// reservation of address space, so that a slot made late costs no system call; where nothing
// can be reserved, from the heap. Small pages, not large ones: every fresh page is zeroed by the
// system when first touched, and a large page is zeroed whole, while a slot's text is left
// untouched when its block is lent from the map and its values are used only as far as the
// block has numbers.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "run/block.hpp"
#include "run/threads/quick_lock.hpp"

namespace mdeout {

struct block_pool {
  quick_lock lock;
  std::vector<std::unique_ptr<block_slot>> made; // under mutex
  std::vector<block_slot*> free;                 // under mutex
  std::size_t limit = 0;
  std::size_t copies = 0;
  std::size_t taken_for_blocks = 0; // under mutex
  std::size_t taken_for_copies = 0; // under mutex
  std::size_t block_bytes = 0;
  char* space = nullptr; // the slots' reservation; nullptr: the heap
  // A slot's layout in the reservation: its text and padding, to a whole page, then its values,
  // to a whole page; slot_bytes in all.
  std::size_t text_bytes = 0;
  std::size_t slot_bytes = 0;
  std::size_t reserved_bytes = 0;
  std::atomic<std::size_t> available{0}; // slots for new blocks, free or still to make
  std::atomic<std::size_t> in_use{0};    // taken and not yet given back
  block_pool() = default;
  block_pool(const block_pool&) = delete;
  block_pool& operator=(const block_pool&) = delete;
  ~block_pool();
};

void start_pool(block_pool& pool, std::size_t limit, std::size_t copies, std::size_t block_bytes);

// A free slot for a new block (limit - copies of them at most) or for a copy; nullptr when none
// is left. May throw std::bad_alloc.
block_slot* take_slot(block_pool& pool, bool for_second_reading);

void give_back(block_pool& pool, block_slot* slot);

// The slots' reservation is not given back when the pool goes: the process is about to end.
inline void leave_to_exit(block_pool& pool) { pool.space = nullptr; }

} // namespace mdeout
