// Each reported word has one owner thread, the only one that touches its set. A thread that
// routes records of a word it does not own hands them to the owner, a batch at a time, through
// the owner's inbox; the owner keeps the emptied batch, and batches go back and forth through
// the pool (run/batch_pool.hpp), so their memory is reused.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/problems.hpp"
#include "core/words.hpp"
#include "run/batch_pool.hpp"
#include "run/block.hpp"
#include "sets/table.hpp"

namespace mdeout {

inline unsigned owner_of(int word, unsigned threads) { return static_cast<unsigned>(word) % threads; }

struct inbox {
  std::mutex mutex;
  std::vector<std::pair<int, batch*>> batches; // under mutex
  std::atomic<std::size_t> waiting{0};         // batches.size(), read without the lock
};

// What one thread keeps for itself.
struct owner_state {
  word_batches lone;                            // the one-thread road's batches
  std::array<batch*, last_reported + 1> open{}; // per word, the batch being filled, if any
  spare_batches spares;
  merge_scratch scratch;
  problem_log problems;
};

// Where the owners meet.
struct owners {
  inbox* inboxes = nullptr; // one per thread
  unsigned threads = 0;
  batch_pool* pool = nullptr;
  table* s = nullptr;
};

// Batches a thread may hold: its open ones and its spares; the pool is sized from this.
constexpr std::size_t batches_a_thread = last_reported + 1 + 80;

// Adds ip to the word's open batch; a full batch goes to its owner (tallied here when that is
// this thread). Returns whether a batch went to another thread's inbox.
bool add_record(const owners& all, unsigned id, owner_state& me, std::int32_t word, std::int32_t ip);

// Tallies the thread's open batches of the words it owns and hands the others to their owners;
// batches shorter than `least` wait for more, since every hand-over has a fixed cost. Returns
// whether it handed any over.
bool pass_batches(const owners& all, unsigned id, owner_state& me, std::size_t least);

// Tallies one batch from the thread's inbox; false when there was none.
bool tally_handed_batch(const owners& all, unsigned id, owner_state& me);

} // namespace mdeout
