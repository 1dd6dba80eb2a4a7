#include "tally.hpp"

#include "file.hpp"
#include "pipeline.hpp"
#include "sequencer.hpp"

#include <cstdint>
#include <new>
#include <vector>

namespace mdeout {
namespace {

// Starting threads costs about as much as reading a few blocks alone, so the first blocks are
// always read on one thread, and inputs no larger than that never start one.
constexpr std::uint64_t blocks_before_threads = 4;

unsigned thread_count(const tally_options& options) {
  return options.threads > 0 ? options.threads : usable_cpus();
}

} // namespace

tally_result tally_input(input& in, table& s, const tally_options& options) {
  reset(s, 0, 0);
  sequencer q;
  tally_result result;
  const unsigned wanted = thread_count(options);
  std::vector<worker> workers;
  try {
    workers = std::vector<worker>(wanted);
    // Thread 0 alone reads the first blocks; with threads to come, their records wait in its
    // batches for the words' owners: a word's memory is best born with the thread that will
    // grow it, since the allocator serves a reallocation from the arena that gave it.
    const bool threaded = wanted > 1;
    const std::uint64_t next =
        run_alone(in, q, s, workers[0], 0, threaded ? blocks_before_threads : UINT64_MAX, !threaded);
    if (next == UINT64_MAX || !threaded) {
      finish_alone(s, workers[0]);
    } else {
      result.out_of_memory = !run_threads(in, q, s, workers, next);
    }
  } catch (const std::bad_alloc&) {
    result.out_of_memory = true;
  }
  for (worker& w : workers) {
    result.out_of_memory = result.out_of_memory || w.scratch.out_of_memory;
    release(w.scratch);
  }
  result.read_error = q.read_error;
  result.h = q.h;
  result.records = q.records;
  result.first = q.first;
  result.problems = q.problems;
  return result;
}

} // namespace mdeout
