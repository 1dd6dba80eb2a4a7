#include "run/tally.hpp"

#include "order/sequencer.hpp"
#include "run/road.hpp"

#include <new>

namespace mdeout {

tally_result tally_input(input& in, table& s, unsigned threads) {
  reset(s, 0, 0);
  sequencer sequence;
  tally_result result;
  try {
    result.out_of_memory = !run_blocks(in, sequence, s, threads);
  } catch (const std::bad_alloc&) {
    result.out_of_memory = true;
  }
  result.read_error = sequence.read_error != 0 ? sequence.read_error : input_failure(in);
  result.h = sequence.h;
  result.records = sequence.records;
  result.first = sequence.problems.first;
  result.problems = sequence.problems.count;
  return result;
}

} // namespace mdeout
