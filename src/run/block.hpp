// One block's way through a run, on either road: read into a slot, parsed, committed (placed in
// input order by the sequencer), then routed (run/route.hpp): its records go into per-word
// batches.
#pragma once

#include <cstdint>

#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "sets/table.hpp"

namespace mdeout {

// A block's buffers and what was decided about it. Slots are reused for block after block, so
// their pages are faulted in once.
struct block_slot {
  raw_block raw;
  parsed_block parsed;
  placement placed;
  bool second_reading = false; // taken from the pool for a second reading of a block
};

// The sequencer's word on the block, in block order; the table is set up once the head is known,
// its sets reserving at most sets_budget bytes up front (run/plan/plan.hpp).
void commit_block(sequencer& sequence, table& s, block_slot& slot, std::uint64_t sets_budget);

} // namespace mdeout
