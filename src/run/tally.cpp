#include "run/tally.hpp"

#include "order/sequencer.hpp"
#include "platform/thread_setup.hpp"

#include <new>

namespace mdeout {
namespace {

tally_result tally_once(input& in, table& s, const road& r) {
  reset(s, 0, 0);
  sequencer sequence;
  tally_result result;
  try {
    const road_outcome outcome = run_blocks(in, sequence, s, r);
    result.out_of_memory = outcome.out_of_memory;
    result.threaded = outcome.threaded;
  } catch (const std::bad_alloc&) {
    result.out_of_memory = true;
  }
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

} // namespace

tally_result tally_input(input& in, table& s, const road& r) {
  tally_result result = tally_once(in, s, r);
  if (result.out_of_memory && result.threaded && r.again_alone) {
    // The one thread gets all the room it would have had alone: the threaded attempt's pools,
    // scratch and stacks went with it, its sets go now, and the heap they grew is given back.
    release(s);
    give_back_heap();
    try {
      read_block(in, 0, in.block0);
    } catch (const std::bad_alloc&) {
      return result;
    }
    result = tally_once(in, s, road_again_alone(r));
  }
  return result;
}

} // namespace mdeout
