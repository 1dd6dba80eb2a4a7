// Where a threaded run's blocks come from. A regular file: any thread takes the next number and
// reads that block itself, at its offset, so the text it parses is in its own cache. A stream:
// one thread at a time, the others doing other work meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "input/input.hpp"
#include "run/block.hpp"
#include "run/threads/quick_lock.hpp"

namespace mdeout {

struct block_source {
  input* in = nullptr;
  std::atomic<std::uint64_t> next_number{0};
  std::atomic<bool> exhausted{false}; // no block is left to take
  quick_lock stream_lock;
  std::uint64_t stream_next = 0; // under stream_lock
};

void start_source(block_source& source, input& in, std::uint64_t first_block);

// Reads the next block into slot; false when none is left. On a stream, while another thread
// reads, calls do_other_work() until it returns false, then waits its turn.
//
// Where a regular file ends is decided by the committed copy of a block alone, never by a read:
// a short read may lose to a second reading of the same block that finds it whole (the file
// grew meanwhile, or a file system returned a short read once). So numbers are handed out until
// the sequencer has ended; a block past the end reads as empty and is dropped by the sequencer.
template <typename Work> bool take_block(block_source& source, block_slot& slot, Work do_other_work);

// No block after this point is wanted: the sequencer has ended.
inline void stop_taking(block_source& source) { source.exhausted.store(true); }

// ---- implementation

bool take_positional_block(block_source& source, block_slot& slot);
bool take_stream_block(block_source& source, block_slot& slot);

template <typename Work> bool take_block(block_source& source, block_slot& slot, Work do_other_work) {
  if (source.exhausted.load()) return false;
  if (source.in->positional) return take_positional_block(source, slot);
  std::unique_lock<quick_lock> held(source.stream_lock, std::try_to_lock);
  while (!held.owns_lock()) {
    if (do_other_work()) {
      held.try_lock();
    } else {
      held.lock();
    }
  }
  return take_stream_block(source, slot);
}

} // namespace mdeout
