// One run over the input: the head (n, tar), then the records into the table `s`, with every
// problem of the input noted on the way, on the plan made as it started (run/plan/plan.hpp).
#pragma once

#include "input/input.hpp"
#include "run/plan/plan.hpp"
#include "run/plan/result.hpp"
#include "sets/table.hpp"

namespace mdeout {

// Reads everything that is due from in (started with start_input, which made the plan) and
// fills s. With the plan's memory_left_to_exit, the memory the threads used is not given back
// once they are done: the process is about to end, and its end takes it back.
tally_result tally_input(input& in, table& s, const run_plan& plan);

} // namespace mdeout
