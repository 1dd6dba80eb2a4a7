#include "tally.hpp"

#include "messages.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace mdeout {
namespace {

// A block's values: parsed first, then, once the block's place among all values is known,
// cut into whole records.
struct piece {
  parse_result parsed;
  // Not a vector: zero-filling the worst case would touch pages that parsing never needs,
  // and a fresh page costs far more than the parsing of it.
  std::unique_ptr<std::int32_t[]> values;
  std::size_t room = 0;
  std::size_t record_from = 0; // whole records to tally: values [record_from, record_to)
  std::size_t record_to = 0;
  std::uint64_t first_index = 0; // global index of values[record_from]
  bool straddles = false;        // a record begun in the previous piece ends here
  std::int32_t straddle_ip = 0;
  problem first_bad;
  std::uint64_t bad = 0;
};

// What the run knows across blocks; only the thread whose turn it is to commit touches it.
struct run_state {
  explicit run_state(table& t) : s(t) {}
  table& s;
  head h;
  bool head_done = false;
  std::uint64_t next_index = 0; // global index of the next value
  std::uint64_t limit = 2;      // values due: the head, then 2 n
  bool ended = false;           // all values due were read, or a read failed
  bool have_ip = false;         // a record whose word is in the next piece
  std::int32_t pending_ip = 0;
  std::int64_t records = 0;
  problem first;
  std::uint64_t problems = 0;
};

void note(run_state& r, const problem& p, std::uint64_t count = 1) {
  if (count == 0) return;
  if (r.problems == 0 || p.index < r.first.index) r.first = p;
  r.problems += count;
}

item_kind item_of(std::uint64_t index) {
  if (index == 0) return item_kind::n;
  if (index == 1) return item_kind::tar;
  return index % 2 == 0 ? item_kind::ip : item_kind::word;
}

std::int64_t record_of(std::uint64_t index) {
  return index < 2 ? 0 : static_cast<std::int64_t>((index - 2) / 2 + 1);
}

bool is_reported(std::int32_t word) {
  // Subtracted unsigned: word - 1 overflows int32 for the lowest word.
  return static_cast<std::uint32_t>(word) - static_cast<std::uint32_t>(first_reported) <
         static_cast<std::uint32_t>(last_reported - first_reported + 1);
}

bool in_table(std::int32_t word) {
  return static_cast<std::uint32_t>(word) < static_cast<std::uint32_t>(table_words);
}

problem word_problem(const block& b, std::size_t local, std::uint64_t index, std::int32_t word) {
  problem q;
  q.kind = problem_kind::word_outside_table;
  q.item = item_kind::word;
  q.index = index;
  q.record = record_of(index);
  q.value = word;
  q.offset = file_offset(b, item_start(b.bytes.data(), b.size, local));
  return q;
}

void finish_head(run_state& r) {
  r.head_done = true;
  r.limit = 2 + 2 * static_cast<std::uint64_t>(std::max<std::int32_t>(r.h.n, 0));
  reset(r.s, r.h.tar, r.h.n);
}

// In input order: places the piece among all values, reads the head, pairs a record split
// across pieces, and finds where the input ends.
void commit(run_state& r, const block& b, piece& p) {
  p.record_from = p.record_to = 0;
  p.straddles = false;
  if (r.ended) return;
  const std::size_t count = p.parsed.count;
  std::size_t local = 0;
  while (!r.head_done && local < count) {
    const std::int32_t v = p.values[local];
    if (r.next_index == 0) {
      r.h.n = v;
    } else {
      r.h.tar = v;
      if (v < 0) {
        problem q;
        q.kind = problem_kind::negative_tar;
        q.item = item_kind::tar;
        q.index = 1;
        q.value = v;
        q.offset = file_offset(b, item_start(b.bytes.data(), b.size, local));
        note(r, q);
      }
    }
    ++local;
    if (++r.next_index == 2) finish_head(r);
  }
  if (r.head_done) {
    const std::size_t usable =
        local + static_cast<std::size_t>(std::min<std::uint64_t>(count - local, r.limit - r.next_index));
    if (r.have_ip && local < usable) {
      p.straddles = true;
      p.straddle_ip = r.pending_ip;
      r.have_ip = false;
      ++r.records;
      ++local;
      ++r.next_index;
    }
    p.record_from = local;
    p.record_to = local + (usable - local) / 2 * 2;
    p.first_index = r.next_index;
    r.records += static_cast<std::int64_t>((p.record_to - p.record_from) / 2);
    r.next_index += p.record_to - p.record_from;
    local = p.record_to;
    if (local < usable) {
      r.have_ip = true;
      r.pending_ip = p.values[local];
      ++local;
      ++r.next_index;
    }
    if (r.next_index >= r.limit) {
      r.ended = true;
      return;
    }
  }
  if (p.parsed.failure == read_failure::none) return;

  // A read failed: nothing after it is read, and it names the item that was due.
  r.ended = true;
  const std::uint64_t index = r.next_index;
  const read_failure f = p.parsed.failure;
  const bool sets_target = f != read_failure::end_of_input;
  if (index == 0) {
    if (sets_target) r.h.n = p.parsed.failure_value;
    finish_head(r); // tar is never read: it keeps its starting 0
  } else if (index == 1) {
    if (sets_target) r.h.tar = p.parsed.failure_value;
    finish_head(r);
  }
  // Head failures that leave no record due are no problem: the run is simply empty.
  if (r.h.n < 1) return;
  problem q;
  q.kind = problem_kind::read_failed;
  q.failure = f;
  q.item = item_of(index);
  q.record = record_of(index);
  q.index = index;
  q.offset = file_offset(b, p.parsed.failure_at);
  note(r, q);
}

// Waits for a condition that another thread makes true: spins briefly, since hand-offs here
// usually take microseconds, then sleeps until woken. The state behind every condition and the
// sleeper count are sequentially consistent atomics, so either the waker sees the sleeper or
// the sleeper sees the new state: no wake-up is lost.
struct waiter {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<unsigned> sleepers{0};
};

// idle() does a little useful work while waiting, and says whether it found any.
template <typename Ready, typename Idle> void wait_for(waiter& w, Ready ready, Idle idle) {
  for (int spin = 0; spin < 2000; ++spin) {
    if (ready()) return;
    if (idle()) spin = 0;
  }
  std::unique_lock<std::mutex> lock(w.mutex);
  ++w.sleepers;
  while (!ready()) w.changed.wait(lock);
  --w.sleepers;
}

template <typename Ready> void wait_for(waiter& w, Ready ready) {
  wait_for(w, ready, [] { return false; });
}

void wake(waiter& w) {
  if (w.sleepers.load() == 0) return;
  std::lock_guard<std::mutex> lock(w.mutex);
  w.changed.notify_all();
}

// A block in a worker's hands, from its read until its records are routed.
struct held_block {
  block b;
  piece p;
  std::uint64_t number = 0;
  bool busy = false;                  // read, not yet routed; only its worker looks
  std::atomic<bool> committed{false}; // set by whichever thread committed it
};

// Per-thread scratch. A worker holds two blocks, so that it can parse the next one while the
// last waits for the blocks before it to be committed; and per-word batches of ip values.
struct worker {
  std::array<held_block, 2> held;
  merge_scratch scratch;
  std::array<std::vector<std::int32_t>, last_reported + 1> batches;
  std::vector<std::vector<std::int32_t>> spare; // emptied batches, reused
};

// Batches for the words a thread owns, handed over by the others.
struct inbox {
  std::mutex mutex;
  std::vector<std::pair<int, std::vector<std::int32_t>>> batches;
};

// Everything the threads share. A worker reads the next block itself, under the read lock,
// so the text it parses is still in its own cache. Blocks are committed in input order, each
// by whichever thread finds its turn has come; the worker then passes each word's records to
// the thread that owns the word. Only the owner touches a word's set, so sets need no lock
// and their memory stays with one thread.
struct shared_run {
  // Blocks not yet committed are all held, and have consecutive numbers from `committed` on,
  // so two per worker give each its own place in `waiting`.
  shared_run(input& i, table& t, unsigned threads)
      : in(i), state(t), waiting(2 * static_cast<std::size_t>(threads)), inboxes(threads) {}
  input& in;                        // touched only by the thread that holds `reading`
  std::atomic<bool> reading{false}; // the read lock
  std::uint64_t next_block = 0;     // the number of the next block read, under the read lock
  bool reading_done = false;        // no further block will come, under the read lock
  std::mutex commit_mutex;          // the state, parsed blocks waiting, problems noted
  run_state state;
  std::vector<held_block*> waiting;        // parsed, not yet committed: block k at k % size
  std::atomic<std::uint64_t> committed{0}; // blocks committed, in order
  std::atomic<bool> ended{false};          // the input ended: read no further
  waiter to_commit;                        // a block was committed
  std::vector<inbox> inboxes;              // one per thread
  std::atomic<unsigned> workers{0};        // 0 until every thread that could start has
  std::atomic<unsigned> finished{0};       // threads past their last block
  waiter to_all;                           // the worker count is known, or a thread finished
};

unsigned owner_of(int word, unsigned workers) { return static_cast<unsigned>(word) % workers; }

// After commit: each whole record of the piece goes into its word's batch; a word outside the
// table is noted and skipped. Batches keep each word's set hot while it is fed.
void route(const run_state& r, const block& b, piece& p, worker& w) {
  p.bad = 0;
  // A piece without records may be routed while a later one completes the head and resets
  // the table; one with records was committed after the head, so the table is settled.
  if (p.record_from == p.record_to && !p.straddles) return;
  const bool tallying = r.s.tallying;
  auto take = [&](std::int32_t ip, std::int32_t word, std::size_t local, std::uint64_t index) {
    if (is_reported(word)) {
      if (tallying) w.batches[static_cast<std::size_t>(word)].push_back(ip);
    } else if (!in_table(word)) {
      if (p.bad++ == 0) p.first_bad = word_problem(b, local, index, word);
    }
  };
  if (p.straddles) take(p.straddle_ip, p.values[p.record_from - 1], p.record_from - 1, p.first_index - 1);
  const std::int32_t* v = p.values.get();
  for (std::size_t i = p.record_from; i < p.record_to; i += 2) {
    take(v[i], v[i + 1], i + 1, p.first_index + (i + 1 - p.record_from));
  }
}

void insert_all(table& s, int word, const std::vector<std::int32_t>& ips, merge_scratch& scratch) {
  insert_batch(s, word, ips.data(), ips.size(), scratch);
}

// Inserts the batches of owned words, hands the others to their owners; batches shorter than
// `least` wait for more, since every hand-over has a fixed cost.
void pass_batches(shared_run& shared, worker& w, unsigned id, unsigned workers, std::size_t least) {
  table& s = shared.state.s;
  const int step = static_cast<int>(workers);
  for (unsigned owner = 0; owner < workers; ++owner) {
    // An owner's words are owner, owner + workers, and so on: one lock hands all of them over.
    const int first = owner == 0 ? step : static_cast<int>(owner);
    if (owner == id) {
      for (int word = first; word <= last_reported; word += step) {
        std::vector<std::int32_t>& batch = w.batches[static_cast<std::size_t>(word)];
        if (batch.empty() || batch.size() < least) continue;
        insert_all(s, word, batch, w.scratch);
        batch.clear();
      }
      continue;
    }
    inbox& box = shared.inboxes[owner];
    std::unique_lock<std::mutex> lock(box.mutex, std::defer_lock);
    for (int word = first; word <= last_reported; word += step) {
      std::vector<std::int32_t>& batch = w.batches[static_cast<std::size_t>(word)];
      if (batch.empty() || batch.size() < least) continue;
      if (!lock.owns_lock()) lock.lock();
      box.batches.emplace_back(word, std::move(batch));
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
  insert_all(shared.state.s, batch.first, batch.second, w.scratch);
  batch.second.clear();
  if (w.spare.size() < 4 * (last_reported + 1)) w.spare.push_back(std::move(batch.second));
  return true;
}

void empty_inbox(shared_run& shared, worker& w, unsigned id) {
  while (tally_handed_batch(shared, w, id)) {
  }
}

void parse_piece(const block& b, piece& p) {
  const std::size_t room = b.size / 2 + 2; // a value takes at least a digit and a separator
  if (p.room < room) {
    p.values.reset(new std::int32_t[room]);
    p.room = room;
  }
  p.parsed = parse_numbers(b.bytes.data(), b.size, b.last, p.values.get(), room);
}

// The read lock is held for one copy of some microseconds, and handed on to the next worker
// at once: a mutex would put waiters to sleep, and waking one costs more than the copy. A
// waiter tallies what was handed to it, or lets another thread run.
void lock_reading(shared_run& shared, worker& w, unsigned id) {
  for (unsigned spin = 0;; ++spin) {
    if (!shared.reading.load(std::memory_order_relaxed) &&
        !shared.reading.exchange(true, std::memory_order_acquire))
      return;
    if (tally_handed_batch(shared, w, id)) continue;
    if (spin % 64 == 63) std::this_thread::yield();
  }
}

// Reads the next block into the worker's own buffer; false when there is none.
bool take_block(shared_run& shared, worker& w, unsigned id, held_block& h) {
  lock_reading(shared, w, id);
  bool got = !shared.reading_done && !shared.ended.load();
  if (got) {
    h.number = shared.next_block++;
    got = read_block(shared.in, h.b);
    // At the end, or after a read error (tally_input looks at in.error), nothing more comes.
    if (!got || h.b.last) shared.reading_done = true;
  }
  shared.reading.store(false, std::memory_order_release);
  return got;
}

// Commits, in input order, every parsed block whose turn has come, whoever parsed it, so no
// worker waits for a slower one before parsing on.
void commit_in_turn(shared_run& shared, held_block& h) {
  {
    std::lock_guard<std::mutex> lock(shared.commit_mutex);
    const std::size_t places = shared.waiting.size();
    shared.waiting[h.number % places] = &h;
    for (;;) {
      const std::uint64_t k = shared.committed.load();
      held_block* next = shared.waiting[k % places];
      if (next == nullptr) break;
      shared.waiting[k % places] = nullptr;
      commit(shared.state, next->b, next->p);
      if (shared.state.ended) shared.ended.store(true);
      next->committed.store(true);
      shared.committed.store(k + 1);
    }
  }
  wake(shared.to_commit);
}

// A word's records go to its owner once there are this many: small hand-overs cost more than
// they carry.
constexpr std::size_t batch_to_pass = 512;

// Routes the worker's committed blocks and hands their records on.
void route_committed(shared_run& shared, worker& w, unsigned id, unsigned workers) {
  bool routed = false;
  for (held_block& h : w.held) {
    if (!h.busy || !h.committed.load()) continue;
    route(shared.state, h.b, h.p, w);
    if (h.p.bad > 0) {
      std::lock_guard<std::mutex> lock(shared.commit_mutex);
      note(shared.state, h.p.first_bad, h.p.bad);
    }
    h.busy = false;
    routed = true;
  }
  if (!routed) return;
  pass_batches(shared, w, id, workers, batch_to_pass);
  empty_inbox(shared, w, id);
}

void work(shared_run& shared, worker& w, unsigned id) {
  wait_for(shared.to_all, [&] { return shared.workers.load() != 0; });
  const unsigned workers = shared.workers.load();
  run_state& r = shared.state;
  const auto tally_while_waiting = [&] { return tally_handed_batch(shared, w, id); };
  const auto any_committed = [&] {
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
    route_committed(shared, w, id, workers);
    held_block* h = free_block();
    if (h == nullptr) {
      wait_for(shared.to_commit, any_committed, tally_while_waiting);
      continue;
    }
    if (!take_block(shared, w, id, *h)) break;
    h->busy = true;
    h->committed.store(false);
    parse_piece(h->b, h->p);
    commit_in_turn(shared, *h);
  }
  // Every block taken is parsed, so every one held gets committed.
  while (w.held[0].busy || w.held[1].busy) {
    wait_for(shared.to_commit, any_committed, tally_while_waiting);
    route_committed(shared, w, id, workers);
  }
  // Batches too short to pass on so far, and thread 0's from the blocks it read alone, go now.
  pass_batches(shared, w, id, workers, 0);
  // Once no thread can hand over anything more, the owned words get their last batches and
  // are settled.
  ++shared.finished;
  wake(shared.to_all);
  wait_for(shared.to_all, [&] { return shared.finished.load() == workers; });
  empty_inbox(shared, w, id);
  if (!r.s.tallying) return;
  for (int word = first_reported; word <= last_reported; ++word) {
    if (owner_of(word, workers) == id) settle(r.s, word, w.scratch);
  }
}

// A worker that runs out of memory would leave the others waiting for its blocks for ever, and
// unwinding past running threads ends the process anyway: the run stops at once, with the same
// message and status as when the table itself runs out.
void work_or_stop(shared_run& shared, worker& w, unsigned id) {
  try {
    work(shared, w, id);
  } catch (const std::bad_alloc&) {
    static std::atomic<bool> stopping{false};
    if (!stopping.exchange(true)) {
      std::fprintf(stderr, "%s\n", out_of_memory_text);
      std::_Exit(2);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1)); // the first one ends the process
  }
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

// One thread: read, parse, commit and route each block in turn, up to `blocks` of them, and
// tally it when `tally` says so; false once the input has ended.
bool work_alone(input& in, run_state& r, worker& w, std::uint64_t blocks, bool tally) {
  block& b = w.held[0].b;
  piece& p = w.held[0].p;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    if (r.ended || !read_block(in, b)) return false;
    parse_piece(b, p);
    commit(r, b, p);
    route(r, b, p, w);
    note(r, p.first_bad, p.bad);
    if (tally) tally_batches(r.s, w, false);
  }
  return !r.ended;
}

// Every block passes through the one read lock, so past some workers more only queue for it
// and contend for memory (measured on 15 cores: 11 and 12 workers ran faster than 8 or 15).
constexpr unsigned most_useful_workers = 12;

// Starting threads costs about as much as reading a few blocks alone.
constexpr std::uint64_t blocks_before_threads = 4;

unsigned thread_count(const tally_options& options) {
  if (options.threads > 0) return options.threads;
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::min(std::max(hardware, 1u), most_useful_workers);
}

} // namespace

tally_result tally_input(input& in, table& s, const tally_options& options) {
  reset(s, 0, 0);
  const unsigned wanted = thread_count(options);
  in.block_bytes = std::max<std::size_t>(options.piece_bytes, 1);
  shared_run shared(in, s, wanted);
  run_state& r = shared.state;
  std::vector<worker> workers(wanted);

  // Threads pay off only on inputs of some megabytes: the first blocks are read alone, and
  // the threads take over from wherever that left the run. Those blocks' records wait in
  // thread 0's batches, to go to the words' owners: a word's memory is best born with the
  // thread that will grow it, since glibc serves a reallocation from the arena that gave it.
  const bool threaded = wanted > 1;
  const bool more = work_alone(in, r, workers[0], threaded ? blocks_before_threads : UINT64_MAX, !threaded);
  std::vector<std::thread> threads;
  if (more) {
    try {
      for (unsigned id = 1; id < wanted; ++id)
        threads.emplace_back(work_or_stop, std::ref(shared), std::ref(workers[id]), id);
    } catch (const std::system_error&) {
      // Fewer threads only cost time.
    } catch (const std::bad_alloc&) {
    }
  }
  if (!more || threads.empty()) {
    if (more) work_alone(in, r, workers[0], UINT64_MAX, true); // no thread could start
    tally_batches(s, workers[0], true);
    if (s.tallying) {
      for (int word = first_reported; word <= last_reported; ++word) settle(s, word, workers[0].scratch);
    }
  } else {
    shared.workers.store(static_cast<unsigned>(threads.size()) + 1);
    wake(shared.to_all);
    work_or_stop(shared, workers[0], 0);
    for (std::thread& t : threads) t.join();
  }

  tally_result result;
  for (worker& w : workers) {
    result.out_of_memory = result.out_of_memory || w.scratch.out_of_memory;
    release(w.scratch);
  }
  if (!r.ended && in.error != 0) result.read_error = in.error;
  result.h = r.h;
  result.records = r.records;
  result.first = r.first;
  result.problems = r.problems;
  return result;
}

} // namespace mdeout
