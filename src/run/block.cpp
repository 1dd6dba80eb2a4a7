#include "run/block.hpp"

#include "run/route_pick.hpp"

#include <algorithm>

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

std::size_t pick_block(const table& s, const block_slot& slot, picked_records_buffer& picked,
                       problem_log& problems) {
  const placement& pl = slot.placed;
  // A block without records may be routed while a later one completes the head and resets the
  // table; one with records was committed after the head, so the table is settled.
  if (pl.record_from == pl.record_to && !pl.straddles) return 0;
  const bool tallying = s.tallying;
  const std::size_t records = (pl.record_to - pl.record_from) / 2;
  // Room for as many values as the block's own, so that it is made once for every block of
  // this size; left unwritten, so that only the pages a pick writes are touched.
  const std::size_t room = 2 * (1 + records + pick_slack);
  if (picked.room < room) {
    picked.room = std::max(room, slot.parsed.room + 2 * (1 + pick_slack));
    picked.pairs = block_buffer<std::int32_t>(new std::int32_t[picked.room]);
  }
  std::int32_t* const out = picked.pairs.get();
  // The straddling record's word was checked by the sequencer, which knows where it lies.
  const bool straddler = pl.straddles && is_reported(pl.straddle_word);
  out[0] = pl.straddle_ip;
  out[1] = pl.straddle_word;
  const std::size_t first = straddler ? 1 : 0;
  const std::int32_t* const v = slot.parsed.values.get();
  const picked_records got = chosen_pick()(v + pl.record_from, records, out + 2 * first);
  if (got.outside != 0) {
    // Problems are noted in input order; only the earliest can be a log's first (would_be_first),
    // so the block's first outside word is looked up and the others are counted.
    const std::size_t at = pl.record_from + 2 * got.first_outside + 1;
    note_word_outside(slot, at, pl.first_index + (at - pl.record_from), v[at], problems);
    problems.count += got.outside - 1;
  }
  return tallying ? first + got.reported : 0;
}

} // namespace mdeout
