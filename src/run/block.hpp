// One block's way through a run, on either road: read into a slot, parsed, committed (placed in
// input order by the sequencer), then routed: its records go into per-word batches.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/problems.hpp"
#include "core/words.hpp"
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
  bool copy = false; // taken from the pool for a second reading of a block
};

// Per word, ip values on their way to the word's set.
using word_batches = std::array<std::vector<std::int32_t>, last_reported + 1>;

// The sequencer's word on the block, in block order; the table is set up once the head is known.
void commit_block(sequencer& sequence, table& s, block_slot& slot);

// After commit_block, in any order: each whole record of the block goes into its word's batch;
// a word outside the table is noted and skipped.
// Words outside the table go to `problems`.
void route_block(const table& s, const block_slot& slot, word_batches& batches, problem_log& problems);

} // namespace mdeout
