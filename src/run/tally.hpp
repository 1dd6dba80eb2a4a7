// One run over the input: the head (n, tar), then the records into the table `s`, with every
// problem of the input noted on the way. The same road serves one thread or many.
#pragma once

#include <cstddef>

#include "input/input.hpp"
#include "run/result.hpp"
#include "sets/table.hpp"

namespace mdeout {

// Reads everything that is due from in (started with start_input) and fills s, on `threads`
// threads (0: one per CPU the process may run on, as many as the input pays for). With
// `memory_left_to_exit`, the memory the threads used is not given back once they are done: the
// process is about to end, and its end takes it back.
tally_result tally_input(input& in, table& s, unsigned threads = 0, bool memory_left_to_exit = false);

} // namespace mdeout
