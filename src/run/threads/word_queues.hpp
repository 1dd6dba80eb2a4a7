// The words' sets are tallied by whichever thread is free. A thread that routes records gathers
// them per word in batches; a full batch goes to its word's queue, and whoever holds the word
// (its `has_holder` flag) empties the queue into the set, so one thread at a time touches a set
// and no thread waits for a word another holds: it leaves the batch and goes on. Emptied batches
// go back through the pool (run/threads/batch_pool.hpp), so their memory is reused.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/words.hpp"
#include "run/thread_state.hpp"
#include "run/threads/batch_pool.hpp"
#include "run/threads/quick_lock.hpp"
#include "sets/table.hpp"

namespace mdeout {

struct word_queue {
  quick_lock lock;
  std::vector<batch*> batches;         // under mutex
  std::atomic<std::size_t> waiting{0}; // batches.size(), read without the lock
  std::atomic<std::size_t> wanted{0};  // batches worth taking up at once: the set's choice
  std::atomic<bool> has_holder{false}; // a thread holds the word: only it touches the set
};

// Whether the word's queue holds as many batches as its set wants at once: a bitmap set's bits
// lie scattered over a large range, and a batch costs a cache miss a value unless enough of them
// come in a row (batch_wanted); an array set takes any batch.
inline bool ripe(const word_queue& q) {
  const std::size_t waiting = q.waiting.load();
  return waiting != 0 && waiting >= q.wanted.load();
}

// Where the threads leave batches for each other.
struct word_queues {
  std::array<word_queue, last_reported + 1> words;
  std::atomic<std::size_t> waiting{0}; // batches queued over all words
  batch_pool* pool = nullptr;
  table* s = nullptr;
};

void start_queues(word_queues& queues, batch_pool& pool, table& s);

// Adds ip to the word's open batch; a full batch goes to the word's queue, and is tallied at once
// when it is ripe and nobody holds the word. Inline: it runs once a record.
inline void add_record(word_queues& queues, thread_state& me, std::int32_t word, std::int32_t ip);

// add_record's way when the word has no open batch, or its batch is full.
void open_batch_and_add(word_queues& queues, thread_state& me, std::int32_t word, std::int32_t ip);
void queue_full_batch(word_queues& queues, thread_state& me, std::int32_t word);

// Queues the open batches of at least `least` values (all of them when 0), tallying those whose
// word nobody holds; every hand-over has a fixed cost, so short batches wait for more.
void pass_batches(word_queues& queues, thread_state& me, std::size_t least);

// Queues every open batch and tallies none: at the end of the run, when every thread passes its
// last batches at about the same time, so that the words' last tallies (a set's one sort when it
// comes to tar, for one) go to every thread through tally_some, not to whichever passed first.
void queue_last_batches(word_queues& queues, thread_state& me);

// Tallies the queue of one word that nobody holds, a ripe one unless `even_unripe`; false when
// there was none.
bool tally_some(word_queues& queues, thread_state& me, bool even_unripe = false);

// Whether a queue, ripe unless `even_unripe`, waits for a word that nobody holds. Only looks.
bool queue_waits_unheld(const word_queues& queues, bool even_unripe = false);

// Once every batch is queued: puts in what is left in the word's queue, ripe or not, and
// settles the word, holding it. Waits while another thread holds it; false, with nothing done,
// when memory runs out meanwhile (the flag in me's scratch, which the holder's shares: that
// thread may be gone).
bool settle_word(word_queues& queues, thread_state& me, int word);

// ---- implementation

inline void add_record(word_queues& queues, thread_state& me, std::int32_t word, std::int32_t ip) {
  const auto w = static_cast<std::size_t>(word);
  batch* open = me.open[w];
  if (open == nullptr) {
    open_batch_and_add(queues, me, word, ip);
    return;
  }
  std::uint32_t& filled = me.filled[w];
  open->values[filled++] = ip;
  if (filled == batch_room) queue_full_batch(queues, me, word);
}

} // namespace mdeout
