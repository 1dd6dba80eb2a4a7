// Where a threaded run's blocks come from. A regular file: any thread takes the next number and
// reads that block itself, at its offset, so the text it parses is in its own cache. A stream:
// one thread at a time, the others doing other work meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "input/input.hpp"
#include "run/block.hpp"

namespace mdeout {

struct block_source {
  input* in = nullptr;
  std::atomic<std::uint64_t> next_number{0};
  std::atomic<std::uint64_t> end_number{UINT64_MAX}; // the first block known to end the input
  std::atomic<bool> exhausted{false};                // no block is left to take
  std::mutex stream_mutex;
  std::uint64_t stream_next = 0; // under stream_mutex
};

void start_source(block_source& source, input& in, std::uint64_t first);

// Reads the next block into slot; false when none is left. On a stream, while another thread
// reads, calls busy() until it returns false, then waits its turn.
template <typename Busy> bool take_block(block_source& source, block_slot& slot, Busy busy);

// No block after this point is wanted: the sequencer has ended.
inline void stop_taking(block_source& source) { source.exhausted.store(true); }

// Reads block `number` of a regular file into slot, as take_block does; for a second reading of
// a block another thread took.
void read_numbered_block(block_source& source, std::uint64_t number, block_slot& slot);

// ---- implementation

bool take_positional_block(block_source& source, block_slot& slot);
bool take_stream_block(block_source& source, block_slot& slot);

template <typename Busy> bool take_block(block_source& source, block_slot& slot, Busy busy) {
  if (source.exhausted.load()) return false;
  if (source.in->positional) return take_positional_block(source, slot);
  std::unique_lock<std::mutex> lock(source.stream_mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (busy()) {
      lock.try_lock();
    } else {
      lock.lock();
    }
  }
  return take_stream_block(source, slot);
}

} // namespace mdeout
