// The whole input through the table, on the road the input calls for: the first blocks on this
// thread alone, and only an input that outlasts them on as many threads as pay off.
#pragma once

#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "sets/table.hpp"

namespace mdeout {

struct road_outcome {
  bool out_of_memory = false;
  bool threaded = false; // more than one thread ran
};

// threads: 0 for one per CPU the process may use (and no more than the input's size pays for).
// Routing problems are noted in sequence. memory_left_to_exit: as for tally_input.
road_outcome run_blocks(input& in, sequencer& sequence, table& s, unsigned threads, bool memory_left_to_exit);

} // namespace mdeout
