#include "run/threads/threads.hpp"

#include "platform/thread_setup.hpp"
#include "run/route.hpp"
#include "run/threads/shared_run.hpp"
#include "run/tuning.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <new>
#include <vector>

#ifdef MDEOUT_THREADS_TIMELINE
#include "run/threads/timeline.hpp"
#endif

namespace mdeout {

#ifdef MDEOUT_THREADS_TIMELINE
threads_timeline timeline;
#endif

std::size_t slots_for(unsigned threads, std::size_t block_bytes) {
  const std::size_t per_thread =
      std::clamp<std::size_t>(ahead_bytes_per_thread / block_bytes, min_blocks_ahead, max_blocks_ahead);
  return per_thread * threads + copies_for(threads);
}

std::size_t copies_for(unsigned threads) { return copies_per_thread * threads; }

namespace {

// The trace of the threads' start and end (run/threads/timeline.hpp), in the benchmark's build
// alone; elsewhere these do nothing.
#ifdef MDEOUT_THREADS_TIMELINE
thread_local bool took_a_block = false;
void trace_run_start() { timeline.run_start.store(timeline_now()); }
void trace_thread_start() {
  const std::uint64_t now = timeline_now();
  note_earliest(timeline.first_start, now);
  note_latest(timeline.last_start, now);
  timeline.threads.fetch_add(1);
}
void trace_block_taken() {
  if (took_a_block) return;
  took_a_block = true;
  note_latest(timeline.last_first_block, timeline_now());
  timeline.with_a_block.fetch_add(1);
}
void trace_parsed() { note_latest(timeline.last_parsed, timeline_now()); }
void trace_joined() { timeline.joined.store(timeline_now()); }
#else
void trace_run_start() {}
void trace_thread_start() {}
void trace_block_taken() {}
void trace_parsed() {}
void trace_joined() {}
#endif

std::uint64_t microseconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// A slot back to the pool, and a wake-up: a thread may sleep for want of a slot, or for the
// last one to come back.
void return_slot(shared_run& run, block_slot& slot) {
  give_back(run.pool, &slot);
  notify(run.work);
}

// Memory ran out, on any thread: every thread leaves.
bool ran_out(const shared_run& run) { return run.out_of_memory->load(); }

bool all_routed(shared_run& run) { return run.source.exhausted.load() && run.pool.in_use.load() == 0; }

bool work_for(shared_run& run) {
  return run.ring.next_to_route.load() < run.ring.next_to_commit.load() || queue_waits_unheld(run.queues) ||
         (!run.source.exhausted.load() && run.pool.available.load() > 0);
}

// Routes one committed block, whoever parsed it, and hands its records on.
void route_one(shared_run& run, thread_state& me, block_slot& slot) {
  route_block(*run.s, slot, me.problems,
              [&](std::int32_t word, std::int32_t ip) { add_record(run.queues, me, word, ip); });
  pass_batches(run.queues, me, batch_to_pass);
  return_slot(run, slot); // and maybe batches for other threads
  while (tally_some(run.queues, me)) {
  }
}

// The records the one-thread road left in the first thread's batches, now for the threads.
void pass_lone_batches(shared_run& run, thread_state& me) {
  for (int word = first_reported; word <= last_reported; ++word) {
    std::vector<std::int32_t>& lone = me.lone[static_cast<std::size_t>(word)];
    for (const std::int32_t ip : lone) add_record(run.queues, me, word, ip);
    lone.clear();
    lone.shrink_to_fit();
  }
  notify(run.work);
}

void hand_in_parsed(shared_run& run, block_slot& slot) {
  switch (hand_in(run.ring, *run.sequence, *run.s, slot, run.sets_budget)) {
  case hand_in_result::dropped:
    return_slot(run, slot);
    break;
  case hand_in_result::committed:
    if (run.ring.sequencer_ended.load()) stop_taking(run.source);
    notify(run.work); // blocks to route
    break;
  case hand_in_result::waiting:
    break;
  }
}

// Reads, parses and hands in one block; false when none was left to take.
bool read_and_hand_in_block(shared_run& run, thread_state& me, block_slot& slot) {
  const auto tally_meanwhile = [&] { return tally_some(run.queues, me); };
  if (!take_block(run.source, slot, tally_meanwhile)) {
    return_slot(run, slot);
    return false;
  }
  trace_block_taken();
  parse_block(slot.raw, slot.parsed);
  trace_parsed();
  hand_in_parsed(run, slot);
  return true;
}

// The block whose turn it is has not come in for a while: the thread that took it is held up
// (descheduled on a busy machine, or in a slow read), so this one reads and parses it too, and
// whichever copy comes first is committed; if this copy is held up as well, another thread reads
// it once more later. Regular files only: a stream cannot be read twice.
bool read_held_block_again(shared_run& run) {
  if (!run.source.in->positional) return false;
  block_slot* slot = take_slot(run.pool, true);
  if (slot == nullptr) return false;
  const std::uint64_t number =
      claim_second_reading(run.ring, run.source.next_number.load(), microseconds_now());
  if (number == UINT64_MAX) {
    return_slot(run, *slot);
    return false;
  }
  read_block(*run.source.in, number, slot->raw);
  parse_block(slot->raw, slot->parsed);
  trace_parsed();
  hand_in_parsed(run, *slot);
  return true;
}

// Whatever is there to do, in this order: routing frees slots and feeds the sets, tallying
// empties the queues, and only then a new block is read.
void work(shared_run& run, thread_state& me) {
  for (;;) {
    if (ran_out(run)) return;
    if (block_slot* slot = claim_committed(run.ring)) {
      route_one(run, me, *slot);
      continue;
    }
    if (tally_some(run.queues, me)) continue;
    if (!run.source.exhausted.load() && run.pool.available.load() > 0) {
      if (block_slot* slot = take_slot(run.pool, false)) {
        read_and_hand_in_block(run, me, *slot);
        continue;
      }
    }
    if (all_routed(run)) return;
    const auto ready = [&] { return ran_out(run) || work_for(run) || all_routed(run); };
    if (!wait_until_for(run.work, ready, held_up_microseconds)) read_held_block_again(run);
  }
}

// Once every thread has queued its last batches and they are all tallied, the words are settled,
// each by whichever thread takes it.
void finish(shared_run& run, thread_state& me) {
  queue_last_batches(run.queues, me);
  run.threads_passed_on.fetch_add(1);
  notify(run.work);
  for (;;) {
    const bool all_passed = run.threads_passed_on.load() == run.threads;
    // Once every batch is queued, none waits to ripen.
    while (tally_some(run.queues, me, all_passed)) {
    }
    if (ran_out(run)) return;
    // Nothing is queued any more: every queue left is held by a thread that empties it.
    if (all_passed) break;
    wait_until(run.work, [&] {
      return ran_out(run) || queue_waits_unheld(run.queues) || run.threads_passed_on.load() == run.threads;
    });
  }
  if (!run.s->tallying) return;
  for (int word = run.next_to_settle.fetch_add(1); word <= last_reported;
       word = run.next_to_settle.fetch_add(1)) {
    if (ran_out(run) || !settle_word(run.queues, me, word)) return;
  }
}

// A thread that runs out of memory would leave the others waiting for its blocks for ever: it
// sets the run's flag, if its scratch has not, and wakes every thread that waits, to see it.
void work_or_stop(shared_run& run, thread_state& me, unsigned id) {
  trace_thread_start();
  try {
    if (id == 0) pass_lone_batches(run, me);
    work(run, me);
    if (!ran_out(run)) finish(run, me);
  } catch (const std::bad_alloc&) {
    run.out_of_memory->store(true);
  }
  if (ran_out(run)) notify(run.work);
}

// What a thread needs from the heap, taken before any thread starts: a thread's first heap call
// would make the C library set up memory of its own for it while the others run.
void ready_state(thread_state& me, unsigned id) {
  me.spares.reserve(spares_kept);
  me.taking.reserve(queue_room);
  me.next_look = first_reported + static_cast<int>(id % (last_reported - first_reported + 1));
}

// A thread that ends gives memory back (its thread-local storage, and its stack where the C
// library made it), which stops every core still running one of the others to flush its TLB: so
// no thread ends before all are done.
void leave_together(shared_run& run) {
  run.threads_done.fetch_add(1);
  notify(run.work);
  wait_until(run.work, [&] { return run.threads_done.load() == run.threads; });
}

// What a started thread needs to find its part of the run.
struct thread_start {
  shared_run* run = nullptr;
  std::deque<thread_state>* others = nullptr;
  std::atomic<bool> started{false}; // set once run->threads says how many there are
  event_count to_start;
};

void thread_main(void* context, unsigned id) {
  thread_start& start = *static_cast<thread_start*>(context);
  wait_until(start.to_start, [&] { return start.started.load(); });
  work_or_stop(*start.run, (*start.others)[id - 1], id);
  leave_together(*start.run);
}

} // namespace

void run_threads(input& in, sequencer& sequence, table& s, thread_state& first_thread,
                 std::uint64_t first_block, const run_plan& plan, std::atomic<bool>& out_of_memory) {
  trace_run_start();
  const unsigned threads = plan.threads;
  shared_run run;
  run.out_of_memory = &out_of_memory;
  run.sets_budget = plan.sets_budget;
  run.sequence = &sequence;
  run.s = &s;
  const std::size_t slots = slots_for(threads, in.block_bytes);
  start_source(run.source, in, first_block);
  start_pool(run.pool, slots, copies_for(threads), in.block_bytes);
  start_ring(run.ring, slots, first_block);
  start_batch_pool(run.batches, batches_a_thread * threads);
  start_queues(run.queues, run.batches, s);
  // A deque: the states never move once threads hold them.
  std::deque<thread_state> others;
  for (unsigned id = 1; id < threads; ++id) others.emplace_back(out_of_memory);
  ready_state(first_thread, 0);
  for (unsigned id = 1; id < threads; ++id) ready_state(others[id - 1], id);
  thread_start start;
  start.run = &run;
  start.others = &others;
  started_threads workers;
  run.threads = start_threads(workers, threads - 1, plan.stack_bytes, thread_main, &start) + 1;
  start.started.store(true);
  notify(start.to_start);
  work_or_stop(run, first_thread, 0);
  leave_together(run);
  join_threads(workers);
  trace_joined();
  // Every thread whose scratch ran out, or whose heap call threw, set the flag before it left.
  const bool memory_left = !out_of_memory.load();
  note(sequence.problems, first_thread.problems);
  first_thread.open = {}; // the batches go with the pool
  first_thread.filled = {};
  first_thread.spares.clear();
  for (thread_state& other : others) note(sequence.problems, other.problems);
  // Unmapping memory that many threads touched takes milliseconds (the pages one by one, and
  // every core that ran one of them told to flush its TLB); the end of the process takes the
  // same memory back at a fraction of that. A run that ran out gives it back, for the retry.
  if (memory_left && plan.memory_left_to_exit) {
    leave_to_exit(run.pool);
    leave_to_exit(run.batches);
    for (thread_state& other : others) leave_to_exit(other.scratch);
    return;
  }
  for (thread_state& other : others) release(other.scratch);
}

} // namespace mdeout
