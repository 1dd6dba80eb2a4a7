#include "tally.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

// A block read ahead by the reader thread, waiting for a worker.
struct slot {
  block b;
  bool got = false;
  std::atomic<bool> free{true};
};

// Per-thread scratch: the piece parsed from a block, and per-word batches of ip values.
struct worker {
  piece p;
  merge_scratch scratch;
  std::array<std::vector<std::int32_t>, last_reported + 1> batches;
  std::vector<std::vector<std::int32_t>> spare; // emptied batches, reused
};

// Batches for the words a thread owns, handed over by the others.
struct inbox {
  std::mutex mutex;
  std::vector<std::pair<int, std::vector<std::int32_t>>> batches;
};

// Everything the threads share. Blocks are numbered in input order; a worker takes the next
// number, parses that block, commits it when all earlier blocks are committed, then passes
// each word's records to the thread that owns the word. Only the owner touches a word's set,
// so sets need no lock and their memory stays with one thread.
struct shared_run {
  shared_run(input& i, table& t, std::size_t slots, unsigned threads)
      : in(i), state(t), ring(slots), inboxes(threads) {}
  input& in;
  run_state state;                      // touched only by the thread whose turn it is to commit
  std::vector<slot> ring;               // block k lives in ring[k % size]
  std::atomic<std::uint64_t> read{0};   // blocks the reader has filled
  std::atomic<bool> reader_done{false}; // no block beyond `read` will come
  std::atomic<std::uint64_t> next_take{0};
  std::atomic<std::uint64_t> committed{0}; // blocks committed, in order
  std::atomic<bool> ended{false};          // the input ended: read no further
  waiter to_worker;                        // a block was read, or reading stopped
  waiter to_reader;                        // a slot came free
  waiter to_commit;                        // a block was committed
  std::mutex problem_mutex;                // commits, and words outside the table found while routing
  std::vector<inbox> inboxes;              // one per thread
  std::atomic<unsigned> workers{0};        // 0 until every thread that could start has
  std::atomic<unsigned> finished{0};       // threads past their last block
  waiter to_all;                           // the worker count is known, or a thread finished
};

unsigned owner_of(int word, unsigned workers) { return static_cast<unsigned>(word) % workers; }

// After commit: each whole record of the piece goes into its word's batch; a word outside the
// table is noted and skipped. Batches keep each word's set hot while it is fed.
void route(const run_state& r, const block& b, worker& w) {
  piece& p = w.p;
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

// Inserts the batches of owned words, hands the others to their owners.
void pass_batches(shared_run& shared, worker& w, unsigned id, unsigned workers) {
  table& s = shared.state.s;
  const int step = static_cast<int>(workers);
  for (unsigned owner = 0; owner < workers; ++owner) {
    // An owner's words are owner, owner + workers, and so on: one lock hands all of them over.
    const int first = owner == 0 ? step : static_cast<int>(owner);
    if (owner == id) {
      for (int word = first; word <= last_reported; word += step) {
        std::vector<std::int32_t>& batch = w.batches[static_cast<std::size_t>(word)];
        insert_all(s, word, batch, w.scratch);
        batch.clear();
      }
      continue;
    }
    inbox& box = shared.inboxes[owner];
    std::unique_lock<std::mutex> lock(box.mutex, std::defer_lock);
    for (int word = first; word <= last_reported; word += step) {
      std::vector<std::int32_t>& batch = w.batches[static_cast<std::size_t>(word)];
      if (batch.empty()) continue;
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

// The reader thread: keeps the ring full, in input order, until the input ends.
void read_ahead(shared_run& shared) {
  const std::size_t slots = shared.ring.size();
  for (std::uint64_t k = 0;; ++k) {
    slot& sl = shared.ring[k % slots];
    wait_for(shared.to_reader, [&] { return sl.free.load() || shared.ended.load(); });
    if (shared.ended.load()) break;
    sl.free.store(false);
    sl.got = read_block(shared.in, sl.b);
    if (!sl.got) break; // the end, or a read error: tally_input looks at in.error
    shared.read.store(k + 1);
    wake(shared.to_worker);
    if (sl.b.last) break;
  }
  shared.reader_done.store(true);
  wake(shared.to_worker);
}

void work(shared_run& shared, worker& w, unsigned id) {
  wait_for(shared.to_all, [&] { return shared.workers.load() != 0; });
  const unsigned workers = shared.workers.load();
  run_state& r = shared.state;
  const std::size_t slots = shared.ring.size();
  for (;;) {
    const std::uint64_t k = shared.next_take.fetch_add(1);
    const auto tally_while_waiting = [&] { return tally_handed_batch(shared, w, id); };
    wait_for(
        shared.to_worker, [&] { return shared.read.load() > k || shared.reader_done.load(); },
        tally_while_waiting);
    if (shared.read.load() <= k) break; // no such block
    slot& sl = shared.ring[k % slots];
    parse_piece(sl.b, w.p);
    wait_for(
        shared.to_commit, [&] { return shared.committed.load() == k; }, tally_while_waiting);
    {
      // Commits note problems too, while other workers may be noting theirs.
      std::lock_guard<std::mutex> lock(shared.problem_mutex);
      commit(r, sl.b, w.p);
    }
    if (r.ended) shared.ended.store(true);
    shared.committed.store(k + 1);
    wake(shared.to_commit);
    wake(shared.to_reader); // it may be waiting to learn that the input ended
    route(r, sl.b, w);
    sl.free.store(true);
    wake(shared.to_reader);
    if (w.p.bad > 0) {
      std::lock_guard<std::mutex> lock(shared.problem_mutex);
      note(r, w.p.first_bad, w.p.bad);
    }
    pass_batches(shared, w, id, workers);
    empty_inbox(shared, w, id);
  }
  // Thread 0 may still hold records of the blocks it read alone, if it got no block since.
  pass_batches(shared, w, id, workers);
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

void tally_batches(table& s, worker& w) {
  for (int word = first_reported; word <= last_reported; ++word) {
    std::vector<std::int32_t>& batch = w.batches[static_cast<std::size_t>(word)];
    insert_all(s, word, batch, w.scratch);
    batch.clear();
  }
}

// One thread: read, parse, commit and route each block in turn, up to `blocks` of them, and
// tally it when `tally` says so; false once the input has ended.
bool work_alone(input& in, run_state& r, worker& w, std::uint64_t blocks, bool tally) {
  block b;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    if (r.ended || !read_block(in, b)) return false;
    parse_piece(b, w.p);
    commit(r, b, w.p);
    route(r, b, w);
    note(r, w.p.first_bad, w.p.bad);
    if (tally) tally_batches(r.s, w);
  }
  return !r.ended;
}

// One reader thread feeds the workers, and it copies about as fast as eight of them parse;
// more only contend for it and for memory (measured: on 15 cores, 15 workers ran slower than 8).
constexpr unsigned most_useful_workers = 8;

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
  shared_run shared(in, s, static_cast<std::size_t>(wanted) + 2, wanted);
  run_state& r = shared.state;
  std::vector<worker> workers(wanted);

  // Threads pay off only on inputs of some megabytes: the first blocks are read alone, and
  // the threads take over from wherever that left the run. Those blocks' records wait in
  // thread 0's batches, to go to the words' owners: a word's memory is best born with the
  // thread that will grow it, since glibc serves a reallocation from the arena that gave it.
  const bool threaded = wanted > 1;
  const bool more = work_alone(in, r, workers[0], threaded ? blocks_before_threads : UINT64_MAX, !threaded);
  std::vector<std::thread> threads;
  bool reading = false;
  if (more) {
    try {
      threads.emplace_back(read_ahead, std::ref(shared));
      reading = true;
      for (unsigned id = 1; id < wanted; ++id)
        threads.emplace_back(work, std::ref(shared), std::ref(workers[id]), id);
    } catch (const std::system_error&) {
      // Fewer threads only cost time; without the reader the calling thread reads alone.
    }
  }
  if (!reading) {
    tally_batches(s, workers[0]);
    work_alone(in, r, workers[0], UINT64_MAX, true);
    if (s.tallying) {
      for (int word = first_reported; word <= last_reported; ++word) settle(s, word, workers[0].scratch);
    }
  } else {
    const unsigned started = static_cast<unsigned>(threads.size()); // the reader and the helpers
    shared.workers.store(started);
    wake(shared.to_all);
    work(shared, workers[0], 0);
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
