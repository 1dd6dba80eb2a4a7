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

// Notes the word at values[local], with global index `index`, as outside the table. Finding
// where it lies takes a pass over the body, so only the earliest so far is looked up.
void note_word_outside(const block_slot& slot, std::size_t local, std::uint64_t index, std::int32_t word,
                       problem_log& problems);

// The sequencer's word on the block, in block order; the table is set up once the head is known.
void commit_block(sequencer& sequence, table& s, block_slot& slot);

// After commit_block, in any order: each whole record of the block goes into its word's batch;
// a word outside the table is noted and skipped.
// Words outside the table go to `problems`; every record of a reported word to push(word, ip),
// while the table is tallying.
template <typename Push>
void route_block(const table& s, const block_slot& slot, problem_log& problems, Push push);

// The same into per-word vectors.
inline void route_block(const table& s, const block_slot& slot, word_batches& batches, problem_log& problems) {
  route_block(s, slot, problems,
              [&](std::int32_t word, std::int32_t ip) { batches[static_cast<std::size_t>(word)].push_back(ip); });
}

// ---- implementation

template <typename Push>
void route_block(const table& s, const block_slot& slot, problem_log& problems, Push push) {
  const placement& pl = slot.placed;
  // A block without records may be routed while a later one completes the head and resets the
  // table; one with records was committed after the head, so the table is settled.
  if (pl.record_from == pl.record_to && !pl.straddles) return;
  const bool tallying = s.tallying;
  // The straddling record's word was checked by the sequencer, which knows where it lies.
  if (pl.straddles && tallying && is_reported(pl.straddle_word)) push(pl.straddle_word, pl.straddle_ip);
  const std::int32_t* v = slot.parsed.values.get();
  for (std::size_t i = pl.record_from; i < pl.record_to; i += 2) {
    const std::int32_t word = v[i + 1];
    if (is_reported(word)) {
      if (tallying) push(word, v[i]);
    } else if (!in_table(word)) {
      note_word_outside(slot, i + 1, pl.first_index + (i + 1 - pl.record_from), word, problems);
    }
  }
}

} // namespace mdeout
