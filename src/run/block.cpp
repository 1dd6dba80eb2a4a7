#include "run/block.hpp"

namespace mdeout {

void commit_block(sequencer& sequence, table& s, block_slot& slot) {
  slot.placed = place(sequence, slot.raw, slot.parsed);
  if (slot.placed.head_completed) reset(s, sequence.h.tar, sequence.h.n);
}

void note_word_outside(const block_slot& slot, std::size_t local, std::uint64_t index, std::int32_t word,
                       problem_log& problems) {
  if (would_be_first(problems, index))
    problems.first_problem = word_problem(slot.raw, slot.parsed, local, index, word);
  ++problems.count;
}

} // namespace mdeout
