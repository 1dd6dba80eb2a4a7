// Each reported word has one owner thread, the only one that touches its set. A thread that
// routes records of a word it does not own hands them to the owner, a batch at a time, through
// the owner's inbox; emptied batches go back the same way, so their memory is reused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "run/block.hpp"
#include "sets/table.hpp"

namespace mdeout {

inline unsigned owner_of(int word, unsigned threads) { return static_cast<unsigned>(word) % threads; }

struct inbox {
  std::mutex mutex;
  std::vector<std::pair<int, std::vector<std::int32_t>>> batches; // under mutex
  std::vector<std::vector<std::int32_t>> emptied;                 // under mutex: for the senders
  std::atomic<std::size_t> waiting{0};                            // batches.size(), read without the lock
};

// What one thread keeps for itself.
struct owner_state {
  word_batches batches;
  std::vector<std::vector<std::int32_t>> emptied; // batches it tallied, to give back at the next pickup
  merge_scratch scratch;
  problem_log problems;
};

// Tallies the thread's batches of the words it owns and hands the others to their owners;
// batches shorter than `least` wait for more, since every hand-over has a fixed cost. Returns
// whether it handed any over.
bool pass_batches(table& s, inbox* inboxes, unsigned threads, unsigned id, owner_state& me, std::size_t least);

// Tallies one batch from the thread's inbox; false when there was none.
bool tally_handed_batch(table& s, inbox& mine, owner_state& me);

} // namespace mdeout
