// The threads of a run: started, each working until no block is left, then settling its words.
#pragma once

#include <atomic>
#include <cstdint>

#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "run/plan/plan.hpp"
#include "run/thread_state.hpp"
#include "sets/table.hpp"

namespace mdeout {

// Runs the input from block `first_block` on up to plan.threads threads, each on a stack of
// plan.stack_bytes, this one among them with `first_thread` (whose batches may already hold
// records); routing problems are noted in sequence. A thread the system cannot start only costs
// time: the others do its part. Memory that runs out on any thread sets out_of_memory (the flag
// first_thread's scratch sets, which every thread's scratch is given), and every thread stops at
// once. May throw std::bad_alloc while setting up, before any thread starts. With the plan's
// memory_left_to_exit, a run that did not run out leaves the reservations its threads used
// (block slots, batches, merge scratch) to the end of the process.
void run_threads(input& in, sequencer& sequence, table& s, thread_state& first_thread,
                 std::uint64_t first_block, const run_plan& plan, std::atomic<bool>& out_of_memory);

} // namespace mdeout
