// One block's way through a run, on either road: read into a slot, parsed, committed (placed in
// input order by the sequencer), then routed: its records go into per-word batches.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/buffer.hpp"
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

// A block's records bound for the tally, each an ip then its word (pick_block). Not a vector:
// zero-filling it would touch pages that a block of few reported records never writes.
struct picked_records_buffer {
  block_buffer<std::int32_t> pairs;
  std::size_t room = 0; // values
};

// Per word, ip values on their way to the word's set.
using word_batches = std::array<std::vector<std::int32_t>, last_reported + 1>;

// Notes the word at values[local], with global index `index`, as outside the table. Finding
// where it lies takes a pass over the body, so only the earliest so far is looked up.
void note_word_outside(const block_slot& slot, std::size_t local, std::uint64_t index, std::int32_t word,
                       problem_log& problems);

// The sequencer's word on the block, in block order; the table is set up once the head is known.
void commit_block(sequencer& sequence, table& s, block_slot& slot);

// After commit_block, in any order: the block's records bound for the tally, each an ip then
// its word, into picked (grown as needed) in input order, the straddling record first; returns
// how many (none while the table is not tallying). Every word outside the table in the body
// goes to `problems`, and its record is skipped.
std::size_t pick_block(const table& s, const block_slot& slot, picked_records_buffer& picked,
                       problem_log& problems);

// pick_block, then push(word, ip) for each record picked, in order.
template <typename Push>
void route_block(const table& s, const block_slot& slot, picked_records_buffer& picked, problem_log& problems,
                 Push push) {
  const std::size_t count = pick_block(s, slot, picked, problems);
  const std::int32_t* p = picked.pairs.get();
  for (std::size_t k = 0; k < count; ++k) push(p[2 * k + 1], p[2 * k]);
}

// The same into per-word vectors. push_back checks for room per record, yet it measured as fast
// as growing each vector once a block by the count of its records and writing without the check
// (the check almost never fails, so it is predicted), and faster on inputs whose records are all
// reported.
inline void route_block(const table& s, const block_slot& slot, picked_records_buffer& picked,
                        word_batches& batches, problem_log& problems) {
  route_block(s, slot, picked, problems, [&](std::int32_t word, std::int32_t ip) {
    batches[static_cast<std::size_t>(word)].push_back(ip);
  });
}

} // namespace mdeout
