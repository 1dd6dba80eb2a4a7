#include "run/tally.hpp"

#include "order/sequencer.hpp"
#include "run/road.hpp"

#include <new>

namespace mdeout {
namespace {

struct attempt {
  tally_result result;
  bool threaded = false;
};

attempt tally_once(input& in, table& s, unsigned threads, bool memory_left_to_exit) {
  reset(s, 0, 0);
  sequencer sequence;
  attempt a;
  try {
    const road_outcome road = run_blocks(in, sequence, s, threads, memory_left_to_exit);
    a.result.out_of_memory = road.out_of_memory;
    a.threaded = road.threaded;
  } catch (const std::bad_alloc&) {
    a.result.out_of_memory = true;
  }
  tally_result& result = a.result;
  result.read_error = sequence.read_error != 0 ? sequence.read_error : input_failure(in);
  // Every road reads on until the sequencer ends, or memory runs out: anything else is a fault
  // of the run, and its report cannot be trusted.
  result.unfinished = !result.out_of_memory && !sequence.ended;
  result.h = sequence.h;
  result.records = sequence.records;
  result.first = sequence.problems.first;
  result.problems = sequence.problems.count;
  return a;
}

} // namespace

tally_result tally_input(input& in, table& s, unsigned threads, bool memory_left_to_exit) {
  attempt a = tally_once(in, s, threads, memory_left_to_exit);
  // Threads need memory of their own (stacks, block slots, batches) that one thread does
  // without, and nothing is written before the whole input is tallied: so when memory ran out
  // on threads, a file that can be read again is read again from its start on one thread. A
  // stream cannot be, and ends the run.
  if (a.result.out_of_memory && a.threaded && in.positional) {
    try {
      read_block(in, 0, in.first);
    } catch (const std::bad_alloc&) {
      return a.result;
    }
    a = tally_once(in, s, 1, memory_left_to_exit);
  }
  return a.result;
}

} // namespace mdeout
