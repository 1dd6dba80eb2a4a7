#include "run/plan/tally.hpp"

#include "order/sequencer.hpp"
#include "platform/thread_setup.hpp"

#include <atomic>
#include <new>

namespace mdeout {
namespace {

tally_result tally_once(input& in, table& s, const run_plan& r) {
  reset(s, 0, 0);
  sequencer sequence;
  tally_result result;
  // The run's one word on memory: whatever runs out (a set's merge on any thread, a heap call)
  // sets it, every thread stops on it, and the result says it.
  std::atomic<bool> out_of_memory{false};
  try {
    result.threaded = run_blocks(in, sequence, s, r, out_of_memory);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  result.out_of_memory = out_of_memory;
  result.read_error = sequence.read_error != 0 ? sequence.read_error : input_failure(in);
  // Every road reads on until the sequencer ends, or memory runs out: anything else is a fault
  // of the run, and its report cannot be trusted.
  result.unfinished = !result.out_of_memory && !sequence.ended;
  result.h = sequence.h;
  result.records = sequence.records;
  result.first_problem = sequence.problems.first_problem;
  result.problems = sequence.problems.count;
  return result;
}

bool again_alone(const tally_result& result, const run_plan& r) {
  return result.out_of_memory && result.threaded && r.again_alone;
}

// The threaded attempt, and when it ran out and is to be tallied again, the release of its sets.
struct attempt {
  input* in = nullptr;
  table* s = nullptr;
  const run_plan* r = nullptr;
  tally_result result;
};

void run_attempt(void* context, unsigned /*id*/) {
  attempt& a = *static_cast<attempt*>(context);
  a.result = tally_once(*a.in, *a.s, *a.r);
  if (again_alone(a.result, *a.r)) release(*a.s);
}

// The C library keeps some small chunks that a thread frees for that thread to take again (a
// cache of its own, which trimming the heap leaves alone), so a chunk the attempt freed near the
// top of the heap would hold the top there, and the one thread after it would grow the heap
// above the attempt's. On a thread of its own (plan.attempt_apart), whose cache goes back to the
// heap when it ends, the attempt leaves nothing behind; this thread only waits for it
// meanwhile. Elsewhere, or where no thread can be had, it runs here.
tally_result threaded_attempt(input& in, table& s, const run_plan& r) {
  attempt a{&in, &s, &r, {}};
  if (r.attempt_apart) {
    started_threads apart;
    bool started = false;
    try {
      started = start_threads(apart, 1, r.stack_bytes, run_attempt, &a) == 1;
    } catch (const std::bad_alloc&) {
    }
    if (started) {
      join_threads(apart);
      return a.result;
    }
  }
  run_attempt(&a, 0);
  return a.result;
}

} // namespace

tally_result tally_input(input& in, table& s, const run_plan& plan) {
  if (!plan.again_alone) return tally_once(in, s, plan);
  tally_result result = threaded_attempt(in, s, plan);
  if (again_alone(result, plan)) {
    // The one thread gets all the room it would have had alone: the attempt's pools, scratch,
    // stacks and sets went with it, and the heap they grew is given back.
    give_back_heap();
    try {
      read_block(in, 0, in.block0);
    } catch (const std::bad_alloc&) {
      return result;
    }
    result = tally_once(in, s, plan_again_alone(plan));
  }
  return result;
}

} // namespace mdeout
