#include "run/route.hpp"

#include "run/route_select.hpp"

namespace mdeout {

void note_word_outside(const block_slot& slot, std::size_t local, std::uint64_t index, std::int32_t word,
                       problem_log& problems) {
  if (would_be_first(problems, index))
    problems.first_problem = word_problem(slot.raw, slot.parsed, local, index, word);
  ++problems.count;
}

std::size_t select_block(block_slot& slot, problem_log& problems) {
  const placement& pl = slot.placed;
  std::int32_t* const v = slot.parsed.values.get() + pl.record_from;
  const selected_records got = chosen_select()(v, (pl.record_to - pl.record_from) / 2, v);
  if (got.outside != 0) {
    // Problems are noted in input order; only the earliest can be a log's first (would_be_first),
    // so the block's first outside word is looked up and the others are counted.
    const std::size_t at = 2 * got.first_outside + 1;
    note_word_outside(slot, pl.record_from + at, pl.first_index + at, got.first_outside_word, problems);
    problems.count += got.outside - 1;
  }
  return got.reported;
}

} // namespace mdeout
