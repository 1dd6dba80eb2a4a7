#include "run/block.hpp"

namespace mdeout {

void commit_block(sequencer& sequence, table& s, block_slot& slot) {
  slot.placed = place(sequence, slot.raw, slot.parsed);
  if (slot.placed.head_completed) reset(s, sequence.h.tar, sequence.h.n);
}

void route_block(const table& s, const block_slot& slot, word_batches& batches, problem_log& problems) {
  const placement& pl = slot.placed;
  // A block without records may be routed while a later one completes the head and resets the
  // table; one with records was committed after the head, so the table is settled.
  if (pl.record_from == pl.record_to && !pl.straddles) return;
  const bool tallying = s.tallying;
  // The straddling record's word was checked by the sequencer, which knows where it lies.
  if (pl.straddles && tallying && is_reported(pl.straddle_word))
    batches[static_cast<std::size_t>(pl.straddle_word)].push_back(pl.straddle_ip);
  const std::int32_t* v = slot.parsed.values.get();
  for (std::size_t i = pl.record_from; i < pl.record_to; i += 2) {
    const std::int32_t word = v[i + 1];
    if (is_reported(word)) {
      if (tallying) batches[static_cast<std::size_t>(word)].push_back(v[i]);
    } else if (!in_table(word)) {
      const std::uint64_t index = pl.first_index + (i + 1 - pl.record_from);
      if (problems.count++ == 0 || index < problems.first.index)
        problems.first = word_problem(slot.raw, slot.parsed, i + 1, index, word);
    }
  }
}

} // namespace mdeout
