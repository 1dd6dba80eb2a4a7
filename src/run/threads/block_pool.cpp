#include "run/threads/block_pool.hpp"

#include "core/bits.hpp"
#include "core/text.hpp"
#include "platform/memory.hpp"

#include <cstdint>

namespace mdeout {
block_pool::~block_pool() {
  made.clear(); // the slots only borrow from the reservation
  if (space != nullptr) release_space(space, reserved_bytes);
}

void start_pool(block_pool& pool, std::size_t limit, std::size_t copies, std::size_t block_bytes) {
  pool.limit = limit;
  pool.copies = copies;
  pool.block_bytes = block_bytes;
  pool.made.reserve(limit);
  pool.free.reserve(limit);
  pool.available.store(limit - copies);
  const std::size_t page = space_page_bytes();
  pool.text_bytes = round_up(text_room(block_bytes), page);
  pool.slot_bytes = pool.text_bytes + round_up(value_room(block_bytes) * sizeof(std::int32_t), page);
  pool.reserved_bytes = pool.slot_bytes * limit;
  pool.space = static_cast<char*>(reserve_space(pool.reserved_bytes));
}

namespace {

// take_slot under the pool's lock; a slot made now has its text in `fresh_text`.
block_slot* take_slot_locked(block_pool& pool, bool for_second_reading, char*& fresh_text) {
  std::lock_guard<quick_lock> held(pool.lock);
  if (for_second_reading ? pool.taken_for_copies == pool.copies
                         : pool.taken_for_blocks == pool.limit - pool.copies)
    return nullptr;
  // Then fewer than limit slots are taken (copies and blocks each within their share), and every
  // slot made is taken or free: with none free, fewer than limit are made, and one more fits in
  // the space.
  block_slot* slot = nullptr;
  if (!pool.free.empty()) {
    slot = pool.free.back();
    pool.free.pop_back();
  } else {
    pool.made.push_back(std::make_unique<block_slot>());
    slot = pool.made.back().get();
    char* mine = pool.space == nullptr ? nullptr : pool.space + pool.slot_bytes * (pool.made.size() - 1);
    // Without the space, the block's buffers come from the heap when it is first read and parsed.
    if (mine != nullptr && commit_space(mine, pool.slot_bytes)) {
      slot->raw.bytes = lent_block_buffer(mine);
      slot->raw.room = text_room(pool.block_bytes);
      fresh_text = mine;
      slot->parsed.values = lent_block_buffer(reinterpret_cast<std::int32_t*>(mine + pool.text_bytes));
      slot->parsed.room = value_room(pool.block_bytes);
    }
  }
  slot->second_reading = for_second_reading;
  if (for_second_reading) {
    ++pool.taken_for_copies;
  } else {
    ++pool.taken_for_blocks;
    pool.available.fetch_sub(1);
  }
  pool.in_use.fetch_add(1);
  return slot;
}

} // namespace

block_slot* take_slot(block_pool& pool, bool for_second_reading) {
  char* fresh_text = nullptr;
  block_slot* slot = take_slot_locked(pool, for_second_reading, fresh_text);
  // The slot is this caller's alone now: its pages are readied outside the lock.
  if (fresh_text != nullptr) ready_for_reads(fresh_text, text_room(pool.block_bytes));
  return slot;
}

void give_back(block_pool& pool, block_slot* slot) {
  {
    std::lock_guard<quick_lock> held(pool.lock);
    pool.free.push_back(slot); // room reserved: never allocates
    if (slot->second_reading) {
      --pool.taken_for_copies;
    } else {
      --pool.taken_for_blocks;
      pool.available.fetch_add(1);
    }
  }
  pool.in_use.fetch_sub(1);
}

} // namespace mdeout
