#include "run/tally.hpp"

#include "order/sequencer.hpp"
#include "run/road.hpp"

#include <new>

namespace mdeout {
namespace {

tally_result tally_once(input& in, table& s, unsigned threads, bool memory_left_to_exit) {
  reset(s, 0, 0);
  sequencer sequence;
  tally_result result;
  try {
    const road_outcome road = run_blocks(in, sequence, s, threads, memory_left_to_exit);
    result.out_of_memory = road.out_of_memory;
    result.threaded = road.threaded;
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

tally_result tally_input(input& in, table& s, unsigned threads, bool memory_left_to_exit) {
  tally_result result = tally_once(in, s, threads, memory_left_to_exit);
  // Threads need memory of their own (stacks, block slots, batches) that one thread does
  // without, and nothing is written before the whole input is tallied: so when memory ran out
  // on threads, a file that can be read again is read again from its start on one thread. A
  // stream cannot be, and ends the run.
  if (result.out_of_memory && result.threaded && in.positional) {
    try {
      read_block(in, 0, in.first);
    } catch (const std::bad_alloc&) {
      return result;
    }
    result = tally_once(in, s, 1, memory_left_to_exit);
  }
  return result;
}

} // namespace mdeout
