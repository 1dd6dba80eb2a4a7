// What one thread of a run keeps for itself, on either road: the one-thread road uses the
// per-word vectors, the scratch and the problems; the threaded run the batches too.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/problems.hpp"
#include "core/words.hpp"
#include "run/route.hpp"
#include "sets/table.hpp"

namespace mdeout {

struct batch; // run/threads/batch_pool.hpp

struct thread_state {
  // The thread's scratch sets the run's out_of_memory flag.
  explicit thread_state(std::atomic<bool>& out_of_memory) : scratch(out_of_memory) {}

  word_batches lone;                            // the one-thread road's batches
  std::array<batch*, last_reported + 1> open{}; // per word, the batch being filled, if any
  // How many values each open batch holds, kept here rather than in the batch until it is handed
  // over: every batch starts a page, so the counts in the batches would all fall in the same
  // few sets of the cache, and a record's count would be a cache miss (on set A, on 2 threads,
  // half of the routing's time goes to that one load there). Here they share a few lines.
  std::array<std::uint32_t, last_reported + 1> filled{};
  std::vector<batch*> spares; // empty batches of this thread's own
  std::vector<batch*> taking; // batches taken from a queue to tally
  merge_scratch scratch;
  problem_log problems;
  int next_look = first_reported; // where the search for a word to tally starts
};

} // namespace mdeout
