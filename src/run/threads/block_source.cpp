#include "run/threads/block_source.hpp"

namespace mdeout {

void start_source(block_source& source, input& in, std::uint64_t first_block) {
  source.in = &in;
  source.next_number.store(first_block);
  source.stream_next = first_block;
}

bool take_positional_block(block_source& source, block_slot& slot) {
  read_block(*source.in, source.next_number.fetch_add(1), slot.raw);
  return true;
}

// Under stream_lock. A stream cannot be read twice, so its first short read is its end.
bool take_stream_block(block_source& source, block_slot& slot) {
  if (source.exhausted.load()) return false;
  read_block(*source.in, source.stream_next++, slot.raw);
  if (slot.raw.last) source.exhausted.store(true);
  return true;
}

} // namespace mdeout
