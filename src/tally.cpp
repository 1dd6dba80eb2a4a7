#include "tally.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mdeout {
namespace {

// One thread's share of a block: parsed into values first, then, once its position among
// all values is known, cut into whole records.
struct piece {
  std::size_t begin = 0;  // in the block
  std::size_t size = 0;
  bool last = false;      // ends the input
  parse_result parsed;
  std::vector<std::int32_t> values;
  std::size_t record_from = 0;  // whole records to tally: values [record_from, record_to)
  std::size_t record_to = 0;
  std::uint64_t first_index = 0;  // global index of values[record_from]
  std::vector<std::vector<std::uint64_t>> buckets;  // per owning thread: word << 32 | ip
  problem first_bad;
  std::uint64_t bad = 0;
};

// Threads that run one job together and return; the caller is thread 0.
struct crew {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  const std::function<void(unsigned)>* job = nullptr;
  std::uint64_t generation = 0;
  unsigned running = 0;
  bool stopping = false;
};

void crew_loop(crew& c, unsigned id) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(c.mutex);
      c.wake.wait(lock, [&] { return c.stopping || c.generation != seen; });
      if (c.stopping) return;
      seen = c.generation;
      job = c.job;
    }
    (*job)(id);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (--c.running == 0) c.done.notify_one();
  }
}

// Starts up to `wanted` - 1 helpers; returns how many threads the crew has, the caller included.
unsigned start_crew(crew& c, unsigned wanted) {
  for (unsigned id = 1; id < wanted; ++id) {
    try {
      c.threads.emplace_back(crew_loop, std::ref(c), id);
    } catch (const std::system_error&) {
      break;  // fewer threads only cost time
    }
  }
  return static_cast<unsigned>(c.threads.size()) + 1;
}

void run_crew(crew& c, const std::function<void(unsigned)>& job) {
  if (!c.threads.empty()) {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.job = &job;
    c.running = static_cast<unsigned>(c.threads.size());
    ++c.generation;
    c.wake.notify_all();
  }
  job(0);
  std::unique_lock<std::mutex> lock(c.mutex);
  c.done.wait(lock, [&] { return c.running == 0; });
}

void stop_crew(crew& c) {
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.stopping = true;
    c.wake.notify_all();
  }
  for (std::thread& t : c.threads) t.join();
  c.threads.clear();
}

// What the run knows across blocks, kept by thread 0 alone.
struct run_state {
  explicit run_state(table& t) : s(t) {}
  table& s;
  unsigned threads = 1;
  head h;
  bool head_done = false;
  std::uint64_t next_index = 0;  // global index of the next value
  std::uint64_t limit = 2;       // values due: the head, then 2 n
  bool ended = false;            // all values due were read, or a read failed
  bool have_ip = false;          // a record whose word is in the next piece
  std::int32_t pending_ip = 0;
  std::int64_t records = 0;
  problem first;
  std::uint64_t problems = 0;
  std::vector<merge_scratch> scratch;  // one per thread
  std::vector<piece> pieces;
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

bool in_table(std::int32_t word) { return static_cast<std::uint32_t>(word) < static_cast<std::uint32_t>(table_words); }

unsigned owner_of(std::int32_t word, unsigned threads) { return static_cast<unsigned>(word) % threads; }

problem word_problem(const block& b, const piece& p, std::size_t local, std::uint64_t index, std::int32_t word) {
  problem q;
  q.kind = problem_kind::word_outside_table;
  q.item = item_kind::word;
  q.index = index;
  q.record = record_of(index);
  q.value = word;
  q.offset = file_offset(b, p.begin + item_start(b.bytes.data() + p.begin, p.size, local));
  return q;
}

void finish_head(run_state& r) {
  r.head_done = true;
  r.limit = 2 + 2 * static_cast<std::uint64_t>(std::max<std::int32_t>(r.h.n, 0));
  reset(r.s, r.h.tar, r.h.n);
}

// Thread 0, in input order: places the piece among all values, reads the head, pairs a record
// split across pieces, and finds where the input ends.
void commit(run_state& r, const block& b, piece& p) {
  p.record_from = p.record_to = 0;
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
        q.offset = file_offset(b, p.begin + item_start(b.bytes.data() + p.begin, p.size, local));
        note(r, q);
      }
    }
    ++local;
    if (++r.next_index == 2) finish_head(r);
  }
  if (r.head_done) {
    const std::size_t usable = local + static_cast<std::size_t>(std::min<std::uint64_t>(count - local, r.limit - r.next_index));
    if (r.have_ip && local < usable) {
      const std::int32_t word = p.values[local];
      if (is_reported(word)) {
        if (r.s.tallying) insert(r.s, word, r.pending_ip, r.scratch[0]);
      } else if (!in_table(word)) {
        note(r, word_problem(b, p, local, r.next_index, word));
      }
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
    finish_head(r);  // tar is never read: it keeps its starting 0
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
  q.offset = file_offset(b, p.begin + p.parsed.failure_at);
  note(r, q);
}

// Any thread, after commit: routes each record of the piece to the thread that owns its word,
// or, with one thread, straight into the table.
void route(const run_state& r, const block& b, piece& p, merge_scratch& scratch) {
  p.bad = 0;
  const bool direct = r.threads == 1;
  if (!direct) {
    p.buckets.resize(r.threads);
    for (auto& bucket : p.buckets) bucket.clear();
  }
  table& s = r.s;
  const bool tallying = s.tallying;
  const std::int32_t* v = p.values.data();
  for (std::size_t i = p.record_from; i < p.record_to; i += 2) {
    const std::int32_t ip = v[i];
    const std::int32_t word = v[i + 1];
    if (is_reported(word)) {
      if (!tallying || s.slot[static_cast<std::size_t>(word)].qualified) continue;
      if (direct) {
        insert(s, word, ip, scratch);
      } else {
        p.buckets[owner_of(word, r.threads)].push_back(static_cast<std::uint64_t>(word) << 32 |
                                                         static_cast<std::uint32_t>(ip));
      }
    } else if (!in_table(word)) {
      if (p.bad++ == 0) p.first_bad = word_problem(b, p, i + 1, p.first_index + (i + 1 - p.record_from), word);
    }
  }
}

void tally_owned(run_state& r, std::size_t pieces, unsigned owner) {
  merge_scratch& scratch = r.scratch[owner];
  for (std::size_t k = 0; k < pieces; ++k) {
    for (const std::uint64_t packed : r.pieces[k].buckets[owner]) {
      insert(r.s, static_cast<int>(packed >> 32), static_cast<std::int32_t>(static_cast<std::uint32_t>(packed)), scratch);
    }
  }
}

// Cuts the block into pieces of about piece_bytes, each ending before a non-digit.
std::size_t cut_pieces(run_state& r, const block& b, std::size_t piece_bytes) {
  std::size_t count = 0;
  std::size_t from = 0;
  while (from < b.size || (count == 0 && b.last)) {
    std::size_t to = from + piece_bytes < b.size ? from + piece_bytes : b.size;
    while (to < b.size && to > from && is_digit(static_cast<unsigned char>(b.bytes[to]))) --to;
    if (to == from && to < b.size) {
      // A digit run longer than a piece: extend forward to its end instead.
      to = from + piece_bytes;
      while (to < b.size && is_digit(static_cast<unsigned char>(b.bytes[to]))) ++to;
    }
    if (count == r.pieces.size()) r.pieces.emplace_back();
    piece& p = r.pieces[count++];
    p.begin = from;
    p.size = to - from;
    p.last = b.last && to == b.size;
    from = to;
    if (from == b.size) break;
  }
  return count;
}

void parse_piece(const block& b, piece& p) {
  const std::size_t room = p.size / 2 + 2;  // a value takes at least a digit and a separator
  if (p.values.size() < room) p.values.resize(room);
  p.parsed = parse_numbers(b.bytes.data() + p.begin, p.size, p.last, p.values.data(), room);
}

unsigned thread_count(const tally_options& options) {
  if (options.threads > 0) return options.threads;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

} // namespace

tally_result tally_input(input& in, table& s, const tally_options& options) {
  run_state r(s);
  reset(s, 0, 0);
  tally_result result;
  block current;
  block ahead;
  bool have = read_block(in, current);
  crew c;
  // Threads pay off only when there is more than one block to share.
  const unsigned wanted = (have && !current.last) ? thread_count(options) : 1;
  r.threads = wanted > 1 ? start_crew(c, wanted) : 1;
  r.scratch.resize(r.threads);
  const std::size_t piece_bytes = std::max<std::size_t>(options.piece_bytes, 1);
  if (r.threads > 1) in.block_bytes = piece_bytes * r.threads;

  while (have) {
    // Read the next block while this one is worked on.
    bool have_ahead = false;
    std::thread reader;
    if (r.threads > 1 && !current.last) {
      try {
        reader = std::thread([&] { have_ahead = read_block(in, ahead); });
      } catch (const std::system_error&) {
      }
    }
    const std::size_t pieces = r.threads > 1 ? cut_pieces(r, current, piece_bytes) : cut_pieces(r, current, current.size + 1);
    std::atomic<std::size_t> next_piece{0};
    const std::function<void(unsigned)> parse_job = [&](unsigned) {
      for (std::size_t k; (k = next_piece++) < pieces;) parse_piece(current, r.pieces[k]);
    };
    run_crew(c, parse_job);
    for (std::size_t k = 0; k < pieces; ++k) commit(r, current, r.pieces[k]);
    std::atomic<std::size_t> next_route{0};
    const std::function<void(unsigned)> route_job = [&](unsigned id) {
      for (std::size_t k; (k = next_route++) < pieces;) route(r, current, r.pieces[k], r.scratch[id]);
    };
    run_crew(c, route_job);
    for (std::size_t k = 0; k < pieces; ++k) note(r, r.pieces[k].first_bad, r.pieces[k].bad);
    if (r.threads > 1) {
      const std::function<void(unsigned)> tally_job = [&](unsigned id) { tally_owned(r, pieces, id); };
      run_crew(c, tally_job);
    }
    if (reader.joinable()) {
      reader.join();
    } else if (!r.ended && !current.last) {
      have_ahead = read_block(in, ahead);
    }
    if (r.ended) break;
    std::swap(current, ahead);
    have = have_ahead;
  }
  if (!r.ended && in.error != 0) result.read_error = in.error;

  const std::function<void(unsigned)> settle_job = [&](unsigned id) {
    for (int w = first_reported; w <= last_reported; ++w) {
      if (owner_of(w, r.threads) == id) settle(s, w, r.scratch[id]);
    }
  };
  if (s.tallying) run_crew(c, settle_job);
  stop_crew(c);
  for (merge_scratch& m : r.scratch) {
    result.out_of_memory = result.out_of_memory || m.out_of_memory;
    release(m);
  }
  result.h = r.h;
  result.records = r.records;
  result.first = r.first;
  result.problems = r.problems;
  return result;
}

} // namespace mdeout
