// The one-thread road: read, parse, commit, route and tally each block in turn, with one slot.
// A run starts on it, and stays on it when one thread is all it gets.
#pragma once

#include <cstdint>

#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "run/block.hpp"
#include "run/route.hpp"
#include "run/thread_state.hpp"
#include "sets/table.hpp"

namespace mdeout {

// Takes blocks first_block, first_block + 1, ... in turn, up to `blocks` of them, into slot, and
// tallies them when `tally` says so (else their records wait in me's batches); the sets reserve
// at most sets_budget bytes up front. Returns the number of the next block, or UINT64_MAX once
// the input has ended.
std::uint64_t run_alone(input& in, sequencer& sequence, table& s, block_slot& slot, thread_state& me,
                        std::uint64_t first_block, std::uint64_t blocks, bool tally,
                        std::uint64_t sets_budget);

// Tallies what a lone run left in me's batches, and settles every word.
void finish_alone(table& s, thread_state& me);

} // namespace mdeout
