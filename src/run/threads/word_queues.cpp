#include "run/threads/word_queues.hpp"

#include "platform/wait.hpp"

#include <utility>

namespace mdeout {
namespace {

bool try_hold(word_queue& q) { return !q.has_holder.exchange(true); }

// Lets go of a held word however its tally ends, an exception included, so that no thread
// waits for a holder that is gone.
struct word_hold {
  word_queue& q;
  ~word_hold() { q.has_holder.store(false); }
};

bool worth_tallying(const word_queue& q, bool even_unripe) {
  return even_unripe ? q.waiting.load() != 0 : ripe(q);
}

// Puts what the held word's queue holds into its set.
void put_in_queued(word_queues& queues, thread_state& me, int word) {
  word_queue& q = queues.words[static_cast<std::size_t>(word)];
  // Swapped with the queue's: both keep their room, so neither allocates once warm.
  std::vector<batch*>& taken = me.taking;
  {
    std::lock_guard<quick_lock> held(q.lock);
    taken.swap(q.batches);
    q.waiting.store(0);
  }
  queues.waiting.fetch_sub(taken.size());
  for (batch* b : taken) {
    insert_batch(*queues.s, word, b->values, b->size, me.scratch);
    keep_batch(*queues.pool, me.spares, b);
  }
  taken.clear();
}

// Empties the held word's queue into its set, for as long as it is ripe (all of it with
// `even_unripe`). A batch queued after the last look but before the word is let go finds it
// held and is left; so after letting go the queue is looked at again, and taken up once more if
// it is ripe and nobody else has.
void tally_held(word_queues& queues, thread_state& me, int word, bool even_unripe) {
  word_queue& q = queues.words[static_cast<std::size_t>(word)];
  for (;;) {
    {
      const word_hold hold{q};
      do {
        put_in_queued(queues, me, word);
        // Read while the word is held: the set is this thread's alone.
        q.wanted.store((batch_wanted(*queues.s, word) + batch_room - 1) / batch_room);
      } while (worth_tallying(q, even_unripe));
    }
    if (!worth_tallying(q, even_unripe) || !try_hold(q)) return;
  }
}

// Leaves the batch in its word's queue.
void queue_batch(word_queues& queues, int word, batch* b) {
  word_queue& q = queues.words[static_cast<std::size_t>(word)];
  {
    std::lock_guard<quick_lock> held(q.lock);
    q.batches.push_back(b);
    q.waiting.store(q.batches.size());
  }
  queues.waiting.fetch_add(1);
}

// Leaves the batch in its word's queue, then tallies the queue if it is ripe and nobody holds
// the word.
void hand_over(word_queues& queues, thread_state& me, int word, batch* b) {
  queue_batch(queues, word, b);
  word_queue& q = queues.words[static_cast<std::size_t>(word)];
  if (ripe(q) && try_hold(q)) tally_held(queues, me, word, false);
}

} // namespace

void start_queues(word_queues& queues, batch_pool& pool, table& s) {
  queues.pool = &pool;
  queues.s = &s;
  for (word_queue& q : queues.words) q.batches.reserve(queue_room);
}

void open_batch_and_add(word_queues& queues, thread_state& me, std::int32_t word, std::int32_t ip) {
  batch* open = take_batch(*queues.pool, me.spares);
  me.open[static_cast<std::size_t>(word)] = open;
  open->values[0] = ip; // batch_room is more than 1: it is not full yet
  me.filled[static_cast<std::size_t>(word)] = 1;
}

namespace {

// The word's open batch, with its count, no longer this thread's to fill.
batch* close_batch(thread_state& me, std::size_t word) {
  batch* closed = me.open[word];
  closed->size = me.filled[word];
  me.open[word] = nullptr;
  me.filled[word] = 0;
  return closed;
}

// Closes this thread's open batches that hold a value, and at least `least`, each to pass(word, batch).
template <typename Pass> void close_open_batches(thread_state& me, std::size_t least, Pass pass) {
  for (int word = first_reported; word <= last_reported; ++word) {
    const auto w = static_cast<std::size_t>(word);
    if (me.open[w] == nullptr || me.filled[w] == 0 || me.filled[w] < least) continue;
    pass(word, close_batch(me, w));
  }
}

} // namespace

void queue_full_batch(word_queues& queues, thread_state& me, std::int32_t word) {
  hand_over(queues, me, word, close_batch(me, static_cast<std::size_t>(word)));
}

void pass_batches(word_queues& queues, thread_state& me, std::size_t least) {
  close_open_batches(me, least, [&](int word, batch* b) { hand_over(queues, me, word, b); });
}

void queue_last_batches(word_queues& queues, thread_state& me) {
  close_open_batches(me, 1, [&](int word, batch* b) { queue_batch(queues, word, b); });
}

bool tally_some(word_queues& queues, thread_state& me, bool even_unripe) {
  if (queues.waiting.load() == 0) return false;
  // Threads start their search at different words, so that they do not all try the same one.
  for (int k = 0; k <= last_reported - first_reported; ++k) {
    const int word =
        first_reported + (me.next_look - first_reported + k) % (last_reported - first_reported + 1);
    word_queue& q = queues.words[static_cast<std::size_t>(word)];
    if (!worth_tallying(q, even_unripe) || q.has_holder.load() || !try_hold(q)) continue;
    me.next_look = word + 1 > last_reported ? first_reported : word + 1;
    tally_held(queues, me, word, even_unripe);
    return true;
  }
  return false;
}

bool queue_waits_unheld(const word_queues& queues, bool even_unripe) {
  if (queues.waiting.load() == 0) return false;
  for (const word_queue& q : queues.words)
    if (worth_tallying(q, even_unripe) && !q.has_holder.load()) return true;
  return false;
}

bool settle_word(word_queues& queues, thread_state& me, int word) {
  word_queue& q = queues.words[static_cast<std::size_t>(word)];
  // Another thread may still be putting in the last batches it took, and leave some that had not
  // ripened: nothing is queued any more, so what is left goes in here.
  while (!try_hold(q)) {
    if (me.scratch.out_of_memory.load()) return false;
    spin_pause();
  }
  const word_hold hold{q};
  put_in_queued(queues, me, word);
  settle(*queues.s, word, me.scratch);
  return true;
}

} // namespace mdeout
