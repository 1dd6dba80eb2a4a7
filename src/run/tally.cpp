#include "run/tally.hpp"

#include "order/sequencer.hpp"
#include "run/road.hpp"

#include <new>

namespace mdeout {

tally_result tally_input(input& in, table& s, const tally_options& options) {
  reset(s, 0, 0);
  sequencer q;
  tally_result result;
  try {
    result.out_of_memory = !run_blocks(in, q, s, options.threads);
  } catch (const std::bad_alloc&) {
    result.out_of_memory = true;
  }
  result.read_error = q.read_error;
  result.h = q.h;
  result.records = q.records;
  result.first = q.first;
  result.problems = q.problems;
  return result;
}

} // namespace mdeout
