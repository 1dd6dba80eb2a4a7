/*
 * Commits a parsed block; when its placement completes the head, the head's values size the table.
 */
#include "run/block.hpp"

namespace mdeout {

void commit_block(sequencer& sequence, table& s, block_slot& slot, std::uint64_t sets_budget) {
  slot.placed = place(sequence, slot.raw, slot.parsed);
  if (slot.placed.head_completed) reset(s, sequence.h.tar, sequence.h.n, sets_budget);
}

} // namespace mdeout
