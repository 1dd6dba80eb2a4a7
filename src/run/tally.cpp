#include "run/tally.hpp"

#include "platform/cpus.hpp"
#include "run/pipeline.hpp"
#include "order/sequencer.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <new>

namespace mdeout {
namespace {

// Starting threads costs about as much as reading a few blocks alone, so the first blocks are
// always read on one thread, and inputs no larger than that never start one.
constexpr std::uint64_t blocks_before_threads = 4;

// Each thread costs its start, its buffers and its share of the hand-overs; it pays off only
// with some megabytes to read (measured on 15 cores: 15 threads over 7 MB took 4 times as long
// as one).
constexpr std::uint64_t bytes_per_thread = std::uint64_t{2} << 20;

unsigned thread_count(const tally_options& options, const input& in) {
  if (options.threads > 0) return options.threads;
  const unsigned cpus = usable_cpus();
  if (in.size == UINT64_MAX) return cpus; // a stream: its length is unknown
  return static_cast<unsigned>(
      std::min<std::uint64_t>(cpus, std::max<std::uint64_t>(1, in.size / bytes_per_thread)));
}

} // namespace

tally_result tally_input(input& in, table& s, const tally_options& options) {
  reset(s, 0, 0);
  sequencer q;
  tally_result result;
  // A deque, so that workers can be added without moving the first (they hold atomics, and its
  // blocks and batches are in use).
  std::deque<worker> workers;
  try {
    workers.emplace_back();
    // Thread 0 alone reads the first blocks; should threads follow, their records wait in its
    // batches for the words' owners: a word's memory is best born with the thread that will
    // grow it, since the allocator serves a reallocation from the arena that gave it. Only an
    // input that outlasts those blocks asks how many CPUs there are.
    const bool may_thread = options.threads != 1;
    const std::uint64_t next =
        run_alone(in, q, s, workers[0], 0, may_thread ? blocks_before_threads : UINT64_MAX, !may_thread);
    const unsigned wanted = next == UINT64_MAX ? 1 : thread_count(options, in);
    if (wanted <= 1) {
      if (next != UINT64_MAX) run_alone(in, q, s, workers[0], next, UINT64_MAX, true);
      finish_alone(s, workers[0]);
    } else {
      while (workers.size() < wanted) workers.emplace_back();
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
