#include "run/pipeline.hpp"

#include "run/sync.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace mdeout {
namespace {

// The sequencer's word on a block, and the table set up once the head is known.
placement commit(sequencer& q, table& s, const raw_block& b, const parsed_block& p) {
  placement pl = place(q, b, p);
  if (pl.head_completed) reset(s, q.h.tar, q.h.n);
  return pl;
}

// After commit: each whole record of the block goes into its word's batch; a word outside the
// table is noted and skipped. Batches keep each word's set hot while it is fed. Returns the
// problems found, the first in *first_bad.
std::uint64_t route(const table& s, const held_block& h, worker& w, problem& first_bad) {
  const placement& pl = h.pl;
  std::uint64_t bad = 0;
  // A block without records may be routed while a later one completes the head and resets the
  // table; one with records was committed after the head, so the table is settled.
  if (pl.record_from == pl.record_to && !pl.straddles) return 0;
  const bool tallying = s.tallying;
  // The straddling record's word was checked by the sequencer, which knows where it lies.
  if (pl.straddles && tallying && is_reported(pl.straddle_word))
    w.batches[static_cast<std::size_t>(pl.straddle_word)].push_back(pl.straddle_ip);
  const std::int32_t* v = h.p.values.get();
  for (std::size_t i = pl.record_from; i < pl.record_to; i += 2) {
    const std::int32_t word = v[i + 1];
    if (is_reported(word)) {
      if (tallying) w.batches[static_cast<std::size_t>(word)].push_back(v[i]);
    } else if (!in_table(word)) {
      if (bad++ == 0)
        first_bad = word_problem(h.b, h.p, i + 1, pl.first_index + (i + 1 - pl.record_from), word);
    }
  }
  return bad;
}

void insert_all(table& s, int word, const std::vector<std::int32_t>& ips, merge_scratch& scratch) {
  insert_batch(s, word, ips.data(), ips.size(), scratch);
}

// Tallies the thread's own batches; `all` says whether those smaller than the table wants go in
// too.
void tally_batches(table& s, worker& w, bool all) {
  for (int word = first_reported; word <= last_reported; ++word) {
    std::vector<std::int32_t>& batch = w.batches[static_cast<std::size_t>(word)];
    if (!all && batch.size() < batch_wanted(s, word)) continue;
    insert_all(s, word, batch, w.scratch);
    batch.clear();
  }
}

// Batches for the words a thread owns, handed over by the others.
struct inbox {
  std::mutex mutex;
  std::vector<std::pair<int, std::vector<std::int32_t>>> batches;
};

// Everything the threads share.
struct shared_run {
  shared_run(input& i, sequencer& sq, table& t, unsigned threads, std::uint64_t first)
      : in(i), q(sq), s(t), next_block(first), stream_next(first), waiting(blocks_held * threads),
        committed(first), to_commit(threads), inboxes(threads), workers(threads) {
    for (std::atomic<held_block*>& place : waiting) place.store(nullptr);
  }
  input& in;
  sequencer& q; // only by the thread that holds `committing`
  table& s;     // each word's set by its owner only
  // Where blocks come from. A regular file: any thread takes the next number and reads that
  // block itself, so the text it parses is in its own cache. A stream: one thread at a time.
  std::atomic<std::uint64_t> next_block;
  std::atomic<std::uint64_t> end_block{UINT64_MAX}; // the first block known to end the input
  std::mutex stream_mutex;
  std::uint64_t stream_next; // under stream_mutex
  bool stream_done = false;  // under stream_mutex
  // The commit ring: block k waits at k % size until its turn.
  std::vector<std::atomic<held_block*>> waiting;
  std::atomic<bool> committing{false};  // a thread is committing
  std::atomic<std::uint64_t> committed; // the next block to commit
  std::atomic<bool> ended{false};       // the sequencer has ended: take no further block
  std::vector<waiter> to_commit;        // per thread: one of its blocks was committed
  std::vector<inbox> inboxes;           // one per thread
  unsigned workers;
  std::atomic<unsigned> finished{0}; // threads past their last block
  std::atomic<bool> stop{false};     // a thread ran out of memory: every thread leaves
  waiter to_all;                     // a thread finished, or stop
};

unsigned owner_of(int word, unsigned workers) { return static_cast<unsigned>(word) % workers; }

// Inserts the batches of owned words, hands the others to their owners; batches shorter than
// `least` wait for more, since every hand-over has a fixed cost.
void pass_batches(shared_run& shared, worker& w, unsigned id, std::size_t least) {
  table& s = shared.s;
  const unsigned workers = shared.workers;
  for (unsigned owner = 0; owner < workers; ++owner) {
    std::unique_lock<std::mutex> lock(shared.inboxes[owner].mutex, std::defer_lock);
    for (int word = first_reported; word <= last_reported; ++word) {
      if (owner_of(word, workers) != owner) continue;
      std::vector<std::int32_t>& batch = w.batches[static_cast<std::size_t>(word)];
      if (batch.empty() || batch.size() < least) continue;
      if (owner == id) {
        insert_all(s, word, batch, w.scratch);
        batch.clear();
        continue;
      }
      // One lock hands over all of an owner's words.
      if (!lock.owns_lock()) lock.lock();
      shared.inboxes[owner].batches.emplace_back(word, std::move(batch));
      batch.clear();
      if (!w.spare.empty()) {
        batch.swap(w.spare.back());
        w.spare.pop_back();
      }
    }
  }
}

// Tallies one batch handed over by another thread; false when there was none. One at a time,
// so that a thread waiting for its turn can fill the wait without missing the turn for long.
bool tally_handed_batch(shared_run& shared, worker& w, unsigned id) {
  std::pair<int, std::vector<std::int32_t>> batch;
  {
    inbox& box = shared.inboxes[id];
    std::lock_guard<std::mutex> lock(box.mutex);
    if (box.batches.empty()) return false;
    batch = std::move(box.batches.back());
    box.batches.pop_back();
  }
  insert_all(shared.s, batch.first, batch.second, w.scratch);
  batch.second.clear();
  if (w.spare.size() < 4 * (last_reported + 1)) w.spare.push_back(std::move(batch.second));
  return true;
}

void empty_inbox(shared_run& shared, worker& w, unsigned id) {
  while (tally_handed_batch(shared, w, id)) {
  }
}

void lower_end_block(shared_run& shared, std::uint64_t number) {
  std::uint64_t end = shared.end_block.load();
  while (number < end && !shared.end_block.compare_exchange_weak(end, number)) {
  }
}

// Takes the next block and reads it into h; false when no block is left to take.
bool take_block(shared_run& shared, worker& w, unsigned id, held_block& h) {
  if (shared.ended.load() || shared.stop.load()) return false;
  if (shared.in.positional) {
    if (shared.next_block.load() > shared.end_block.load()) return false;
    const std::uint64_t number = shared.next_block.fetch_add(1);
    if (number > shared.end_block.load()) {
      // Past the end: nothing to read, yet the number has its place in the ring.
      empty_block(shared.in, number, h.b);
      return true;
    }
    read_block(shared.in, number, h.b);
    if (h.b.last) lower_end_block(shared, number);
    return true;
  }
  // A stream has one position: threads take turns, and one that waits tallies meanwhile.
  std::unique_lock<std::mutex> lock(shared.stream_mutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (!tally_handed_batch(shared, w, id))
      lock.lock();
    else
      lock.try_lock();
  }
  if (shared.stream_done) return false;
  read_block(shared.in, shared.stream_next++, h.b);
  if (h.b.last) shared.stream_done = true;
  return true;
}

// Hands the block in and commits, in block order, every parsed block whose turn has come,
// whoever parsed it, so no thread waits for a slower one before parsing on. A thread that finds
// another committing leaves its block to that one: the flag and the ring are sequentially
// consistent, so either the committer sees the block when it looks again after letting go of
// the flag, or this thread sees the flag free and commits it itself.
void commit_in_turn(shared_run& shared, held_block& h) {
  const std::size_t places = shared.waiting.size();
  shared.waiting[h.b.number % places].store(&h);
  while (!shared.committing.exchange(true)) {
    std::uint64_t k = shared.committed.load();
    for (;;) {
      held_block* next = shared.waiting[k % places].load();
      if (next == nullptr) break;
      shared.waiting[k % places].store(nullptr);
      next->pl = commit(shared.q, shared.s, next->b, next->p);
      if (shared.q.ended) shared.ended.store(true);
      const unsigned owner = next->owner; // once committed, the block is its owner's again
      next->committed.store(true);
      shared.committed.store(++k);
      wake(shared.to_commit[owner]);
    }
    shared.committing.store(false);
    if (shared.waiting[shared.committed.load() % places].load() == nullptr) return;
  }
}

// A word's records go to its owner once there are this many: small hand-overs cost more than
// they carry.
constexpr std::size_t batch_to_pass = 512;

// Routes the thread's committed blocks and hands their records on.
void route_committed(shared_run& shared, worker& w, unsigned id) {
  bool routed = false;
  for (held_block& h : w.held) {
    if (!h.busy || !h.committed.load()) continue;
    problem first_bad;
    const std::uint64_t bad = route(shared.s, h, w, first_bad);
    if (bad > 0 && (w.bad == 0 || first_bad.index < w.first_bad.index)) w.first_bad = first_bad;
    w.bad += bad;
    h.busy = false;
    routed = true;
  }
  if (!routed) return;
  pass_batches(shared, w, id, batch_to_pass);
  empty_inbox(shared, w, id);
}

void work(shared_run& shared, worker& w, unsigned id) {
  const auto tally_while_waiting = [&] { return tally_handed_batch(shared, w, id); };
  const auto any_committed = [&] {
    if (shared.stop.load()) return true;
    for (const held_block& h : w.held)
      if (h.busy && h.committed.load()) return true;
    return false;
  };
  const auto free_block = [&]() -> held_block* {
    for (held_block& h : w.held)
      if (!h.busy) return &h;
    return nullptr;
  };
  for (;;) {
    route_committed(shared, w, id);
    held_block* h = free_block();
    if (h == nullptr) {
      wait_for(shared.to_commit[id], any_committed, tally_while_waiting);
      if (shared.stop.load()) return;
      continue;
    }
    if (!take_block(shared, w, id, *h)) break;
    h->busy = true;
    h->owner = id;
    h->committed.store(false);
    parse_block(h->b, h->p);
    commit_in_turn(shared, *h);
  }
  // Every block taken is handed in, so every one held gets committed.
  const auto any_busy = [&] {
    for (const held_block& h : w.held)
      if (h.busy) return true;
    return false;
  };
  while (any_busy()) {
    wait_for(shared.to_commit[id], any_committed, tally_while_waiting);
    if (shared.stop.load()) return;
    route_committed(shared, w, id);
  }
  // Batches too short to pass on so far, and thread 0's from the blocks it read alone, go now.
  pass_batches(shared, w, id, 0);
}

// Once no thread can hand over anything more, the owned words get their last batches and are
// settled.
void finish(shared_run& shared, worker& w, unsigned id) {
  ++shared.finished;
  wake(shared.to_all);
  wait_for(shared.to_all, [&] { return shared.stop.load() || shared.finished.load() == shared.workers; });
  if (shared.stop.load()) return;
  empty_inbox(shared, w, id);
  if (!shared.s.tallying) return;
  for (int word = first_reported; word <= last_reported; ++word) {
    if (owner_of(word, shared.workers) == id) settle(shared.s, word, w.scratch);
  }
}

// A thread that runs out of memory would leave the others waiting for its blocks for ever: it
// tells every thread to leave, and the run reports it.
void work_or_stop(shared_run& shared, worker& w, unsigned id) {
  try {
    work(shared, w, id);
    finish(shared, w, id);
  } catch (const std::bad_alloc&) {
    shared.stop.store(true);
    for (waiter& waiting_for_commit : shared.to_commit) wake(waiting_for_commit);
    wake(shared.to_all);
    ++shared.finished;
  }
}

} // namespace

std::uint64_t run_alone(input& in, sequencer& q, table& s, worker& w, std::uint64_t first,
                        std::uint64_t blocks, bool tally) {
  held_block& h = w.held[0];
  for (std::uint64_t k = first; k - first < blocks; ++k) {
    if (q.ended) return UINT64_MAX;
    if (k == 0) {
      std::swap(h.b, in.first);
    } else {
      read_block(in, k, h.b);
    }
    parse_block(h.b, h.p);
    h.pl = commit(q, s, h.b, h.p);
    problem first_bad;
    note(q, first_bad, route(s, h, w, first_bad));
    if (tally) tally_batches(s, w, false);
  }
  return q.ended ? UINT64_MAX : first + blocks;
}

void finish_alone(table& s, worker& w) {
  tally_batches(s, w, true);
  if (!s.tallying) return;
  for (int word = first_reported; word <= last_reported; ++word) settle(s, word, w.scratch);
}

bool run_threads(input& in, sequencer& q, table& s, std::deque<worker>& workers, std::uint64_t first) {
  const unsigned wanted = static_cast<unsigned>(workers.size());
  shared_run shared(in, q, s, wanted, first);
  // Words are shared out by the number of threads that really run, known once all have started.
  std::atomic<unsigned> started{0};
  waiter to_start;
  std::vector<std::thread> threads;
  const auto thread_main = [&](unsigned id) {
    wait_for(to_start, [&] { return started.load() != 0; });
    work_or_stop(shared, workers[id], id);
  };
  try {
    for (unsigned id = 1; id < wanted; ++id) threads.emplace_back(thread_main, id);
  } catch (const std::system_error&) {
    // Fewer threads only cost time.
  } catch (const std::bad_alloc&) {
  }
  if (threads.empty()) {
    run_alone(in, q, s, workers[0], first, UINT64_MAX, true);
    finish_alone(s, workers[0]);
    return true;
  }
  shared.workers = static_cast<unsigned>(threads.size()) + 1;
  started.store(shared.workers);
  wake(to_start);
  work_or_stop(shared, workers[0], 0);
  for (std::thread& t : threads) t.join();
  for (worker& w : workers) note(q, w.first_bad, w.bad);
  return !shared.stop.load();
}

} // namespace mdeout
