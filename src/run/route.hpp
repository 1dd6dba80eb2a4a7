// A committed block routed, in any order: its whole records of reported words go to their words'
// batches, its words outside the table to a problem log. Nothing here depends on input order:
// the sequencer decided it all when the block was committed (run/block.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/problems.hpp"
#include "core/words.hpp"
#include "run/block.hpp"
#include "sets/table.hpp"

namespace mdeout {

// Per word, ip values on their way to the word's set.
using word_batches = std::array<std::vector<std::int32_t>, last_reported + 1>;

// Notes the word at values[local], with global index `index`, as outside the table. Finding
// where it lies takes a pass over the body, so only the earliest so far is looked up.
void note_word_outside(const block_slot& slot, std::size_t local, std::uint64_t index, std::int32_t word,
                       problem_log& problems);

// After commit_block: selects the block's whole records of reported words in place, to the
// front of its records (values[record_from, record_from + 2 returned)), in input order; the
// other records' values are lost. Every word outside the table goes to `problems`, and its
// record is skipped.
std::size_t select_block(block_slot& slot, problem_log& problems);

// After commit_block, once: each whole record of the block whose word is reported goes to
// push(word, ip) in input order, the straddling record first, while the table is tallying; every
// word outside the table in the body goes to `problems`, and its record is skipped. The records
// are selected without a branch per record (run/route_select.hpp), in place: the block's values
// are routed only once, so the memory they fill serves for the kept ones.
template <typename Push>
void route_block(const table& s, block_slot& slot, problem_log& problems, Push push) {
  const placement& pl = slot.placed;
  // A block without records may be routed while a later one completes the head and resets the
  // table; one with records was committed after the head, so the table is settled.
  if (pl.record_from == pl.record_to && !pl.straddles) return;
  const bool tallying = s.tallying;
  // The straddling record's word was checked by the sequencer, which knows where it lies.
  if (pl.straddles && tallying && is_reported(pl.straddle_word)) push(pl.straddle_word, pl.straddle_ip);
  const std::size_t count = select_block(slot, problems);
  if (!tallying) return;
  const std::int32_t* const p = slot.parsed.values.get() + pl.record_from;
  for (std::size_t k = 0; k < count; ++k) push(p[2 * k + 1], p[2 * k]);
}

// The same into per-word vectors. push_back checks for room per record, yet it measured as fast
// as growing each vector once a block by the count of its records and writing without the check
// (the check almost never fails, so it is predicted), and faster on inputs whose records are all
// reported.
inline void route_block(const table& s, block_slot& slot, word_batches& batches, problem_log& problems) {
  route_block(s, slot, problems, [&](std::int32_t word, std::int32_t ip) {
    batches[static_cast<std::size_t>(word)].push_back(ip);
  });
}

} // namespace mdeout
