#include "run/plan/plan.hpp"

#include "core/address_space.hpp"
#include "core/text.hpp"
#include "platform/cpus.hpp"
#include "platform/file.hpp"
#include "platform/memory.hpp"
#include "platform/thread_setup.hpp"
#include "run/alone/alone.hpp"
#include "run/threads/threads.hpp"
#include "run/tuning.hpp"

#include <algorithm>
#include <new>

namespace mdeout {

run_plan plan_run(const run_settings& settings, const input_facts& facts) {
  run_plan r;
  r.positional = facts.regular && !settings.as_stream;
  // A file whose size is known and pays for threads starts them after its first block, which is
  // read already; a stream of unknown length is read alone for its first blocks, and starts
  // threads only if it outlasts them. A file under min_bytes_for_threads stays on one thread.
  const bool sized = facts.size != UINT64_MAX;
  const bool may_thread =
      settings.threads != 1 && (!sized || settings.threads > 1 || facts.size >= min_bytes_for_threads);
  if (may_thread && settings.threads > 1) {
    r.threads = settings.threads;
  } else if (may_thread) {
    std::uint64_t threads = facts.cpus != 0 ? facts.cpus : usable_cpus();
    if (sized)
      threads = std::min<std::uint64_t>(threads, std::max<std::uint64_t>(1, facts.size / bytes_per_thread));
    threads = std::min(threads, most_threads_for(facts.address_space_limit));
    r.threads = static_cast<unsigned>(threads);
  }
  if (r.threads > 1) r.blocks_alone = sized ? 1 : blocks_before_threads;
  // A map only where a block can be lent from it (a smaller file is copied whole either way) and
  // the address space allows one.
  const bool mappable = r.positional && sized && facts.size >= settings.block_bytes + read_padding &&
                        may_map_under(facts.address_space_limit);
  const auto map_on = [&](unsigned threads) {
    if (!mappable || settings.map == map_use::never) return map_from::none;
    if (settings.map == map_use::always) return map_from::block0;
    return threads == 1 ? map_from::block1 : map_from::none;
  };
  r.map = map_on(r.threads);
  r.stack_bytes = thread_stack_bytes;
  // Threads need memory of their own (stacks, block slots, batches) that one thread does
  // without, and nothing is written before the whole input is tallied: a file that can be read
  // again is, from its start, on one thread. A stream cannot be.
  r.again_alone = r.threads > 1 && r.positional;
  r.map_again = map_on(1);
  r.attempt_apart = r.again_alone && facts.address_space_limit != UINT64_MAX;
  r.sets_budget = most_reserved_for(facts.address_space_limit);
  return r;
}

run_plan plan_again_alone(const run_plan& plan) {
  run_plan alone;
  alone.positional = plan.positional;
  alone.map = plan.map_again;
  alone.stack_bytes = plan.stack_bytes;
  alone.sets_budget = plan.sets_budget;
  alone.memory_left_to_exit = plan.memory_left_to_exit;
  return alone;
}

run_plan start_input(input& in, std::FILE* file, const run_settings& settings, const input_hooks& hooks) {
  input_facts facts;
  facts.size = file_size(file);
  facts.regular = supports_positional_reads(file);
  facts.address_space_limit = address_space_limit();
  prepare_heap(facts.address_space_limit != UINT64_MAX);
  const run_plan r = plan_run(settings, facts);
  in.file = file;
  in.positional = r.positional;
  in.size = facts.size;
  in.block_bytes = settings.block_bytes;
  in.ctrl_z_ends_input = settings.ctrl_z_ends_input;
  in.hooks = hooks;
  if (r.map == map_from::block0) map_input(in, r.threads == 1);
  read_block(in, 0, in.block0);
  return r;
}

namespace {

// Frees the lone road's memory however the run ends.
struct lone_road {
  explicit lone_road(std::atomic<bool>& out_of_memory) : me(out_of_memory) {}
  lone_road(const lone_road&) = delete;
  lone_road& operator=(const lone_road&) = delete;
  ~lone_road() { release(me.scratch); }

  block_slot slot;
  thread_state me;
};

} // namespace

bool run_blocks(input& in, sequencer& sequence, table& s, const run_plan& plan,
                std::atomic<bool>& out_of_memory) {
  lone_road alone(out_of_memory);
  if (plan.map == map_from::block1) map_input(in, true); // block 0 is read already, on one thread
  const bool threaded = plan.threads > 1;
  // Ahead of threads, the records wait in the batches, for the threads to tally.
  const std::uint64_t next =
      run_alone(in, sequence, s, alone.slot, alone.me, 0, plan.blocks_alone, !threaded, plan.sets_budget);
  if (next != UINT64_MAX && threaded) {
    // Setting up the threads (their pools, ring and states) may run out of memory before any
    // starts; that is out of memory on threads all the same.
    try {
      run_threads(in, sequence, s, alone.me, next, plan, out_of_memory);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    return true;
  }
  if (!out_of_memory) finish_alone(s, alone.me);
  note(sequence.problems, alone.me.problems);
  return false;
}

} // namespace mdeout
