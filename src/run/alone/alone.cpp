/*
 * Takes blocks through every stage on the calling thread, so loop order is commit order. Routed
 * records gather per word in me.lone; run_alone inserts only batches that have grown large enough,
 * and finish_alone inserts the remainder before settling.
 */
#include "run/alone/alone.hpp"

#include <utility>

namespace mdeout {
namespace {

// Tallies the batches; `all` says whether those smaller than the table wants go in too.
void tally_batches(table& s, thread_state& me, bool all) {
  for (int word = first_reported; word <= last_reported; ++word) {
    std::vector<std::int32_t>& batch = me.lone[static_cast<std::size_t>(word)];
    if (!all && batch.size() < batch_wanted(s, word)) continue;
    insert_batch(s, word, batch.data(), batch.size(), me.scratch);
    batch.clear();
  }
}

} // namespace

std::uint64_t run_alone(input& in, sequencer& sequence, table& s, block_slot& slot, thread_state& me,
                        std::uint64_t first_block, std::uint64_t blocks, bool tally,
                        std::uint64_t sets_budget) {
  // Compares the distance, not an end number, which could wrap: from block 3 with blocks =
  // UINT64_MAX, the sum would be 2 and no block would run.
  for (std::uint64_t k = first_block; k - first_block < blocks; ++k) {
    if (sequence.ended || me.scratch.out_of_memory) return UINT64_MAX;
    if (k == 0) {
      std::swap(slot.raw, in.block0);
    } else {
      read_block(in, k, slot.raw);
    }
    parse_block(slot.raw, slot.parsed);
    commit_block(sequence, s, slot, sets_budget);
    route_block(s, slot, me.lone, me.problems);
    if (tally) tally_batches(s, me, false);
  }
  // Asked again because the last block allowed may itself have ended the sequence.
  return sequence.ended ? UINT64_MAX : first_block + blocks;
}

void finish_alone(table& s, thread_state& me) {
  tally_batches(s, me, true);
  if (!s.tallying) return;
  for (int word = first_reported; word <= last_reported; ++word) settle(s, word, me.scratch);
}

} // namespace mdeout
