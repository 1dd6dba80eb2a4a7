#include "run/threads/block_source.hpp"

#include "core/bits.hpp"
#include "run/tuning.hpp"

namespace mdeout {

void start_source(block_source& source, input& in, std::uint64_t first_block) {
  source.in = &in;
  source.next_number.store(first_block);
  source.stream_next = first_block;
}

namespace {

// Brings in the units that start in block `number`'s bytes moved populate_ahead_bytes on.
void populate_ahead(const input& in, std::uint64_t number) {
  const std::uint64_t from = number * in.block_bytes + populate_ahead_bytes;
  const std::uint64_t to = from + in.block_bytes;
  for (std::uint64_t unit = round_up(from, populate_unit_bytes); unit < to && unit < in.map.map.size;
       unit += populate_unit_bytes)
    populate_mapped(in.map.map, unit, populate_unit_bytes);
}

} // namespace

bool take_positional_block(block_source& source, block_slot& slot) {
  const std::uint64_t number = source.next_number.fetch_add(1);
  if (source.in->map.map.bytes != nullptr) populate_ahead(*source.in, number);
  read_block(*source.in, number, slot.raw);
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
