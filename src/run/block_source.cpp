#include "run/block_source.hpp"

namespace mdeout {

void start_source(block_source& source, input& in, std::uint64_t first) {
  source.in = &in;
  source.next_number.store(first);
  source.stream_next = first;
}

bool take_positional_block(block_source& source, block_slot& slot) {
  if (source.next_number.load() > source.end_number.load()) {
    source.exhausted.store(true);
    return false;
  }
  read_numbered_block(source, source.next_number.fetch_add(1), slot);
  return true;
}

void read_numbered_block(block_source& source, std::uint64_t number, block_slot& slot) {
  if (number > source.end_number.load()) {
    // Past the end: nothing to read, yet the number has its place in the commit ring.
    empty_block(*source.in, number, slot.raw);
    return;
  }
  read_block(*source.in, number, slot.raw);
  // The first short read ends the input: lower the end to it. Not a failed read: that block may
  // lose to a second reading that succeeds, and whichever is committed decides.
  if (slot.raw.last && slot.raw.error == 0) {
    std::uint64_t end = source.end_number.load();
    while (number < end && !source.end_number.compare_exchange_weak(end, number)) {
    }
  }
}

// Under stream_mutex.
bool take_stream_block(block_source& source, block_slot& slot) {
  if (source.exhausted.load()) return false;
  read_block(*source.in, source.stream_next++, slot.raw);
  if (slot.raw.last) source.exhausted.store(true);
  return true;
}

} // namespace mdeout
