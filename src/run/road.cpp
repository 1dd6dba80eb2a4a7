#include "run/road.hpp"

#include "core/address_space.hpp"
#include "platform/cpus.hpp"
#include "platform/memory.hpp"
#include "run/alone.hpp"
#include "run/threads.hpp"
#include "run/tuning.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

namespace mdeout {
namespace {

unsigned thread_count(unsigned asked, const input& in) {
  if (asked > 0) return asked;
  std::uint64_t threads = usable_cpus();
  if (in.size != UINT64_MAX) // a stream's length is unknown
    threads = std::min<std::uint64_t>(threads, std::max<std::uint64_t>(1, in.size / bytes_per_thread));
  threads = std::min(threads, most_threads_for(address_space_limit()));
  return static_cast<unsigned>(threads);
}

// Frees the lone road's memory however the run ends.
struct lone_road {
  block_slot slot;
  thread_state me;
  ~lone_road() { release(me.scratch); }
};

} // namespace

road_outcome run_blocks(input& in, sequencer& sequence, table& s, unsigned threads,
                        bool memory_left_to_exit) {
  lone_road alone;
  // A file whose size is known and pays for threads starts them after its first block, which is
  // read already; anything else (a stream, a small file) is read alone for its first blocks, and
  // only an input that outlasts them asks how many CPUs there are.
  const bool sized = in.size != UINT64_MAX;
  const bool may_thread = threads != 1 && (!sized || threads > 1 || in.size >= min_bytes_for_threads);
  const std::uint64_t alone_first = sized ? 1 : blocks_before_threads;
  if (!may_thread) map_for_one_thread(in);
  const std::uint64_t next =
      run_alone(in, sequence, s, alone.slot, alone.me, 0, may_thread ? alone_first : UINT64_MAX, !may_thread);
  const unsigned wanted = next == UINT64_MAX ? 1 : thread_count(threads, in);
  if (wanted > 1) {
    // Setting up the threads (their pools, ring and states) may run out of memory before any
    // starts; that is out of memory on threads all the same.
    bool memory_left = false;
    try {
      memory_left = run_threads(in, sequence, s, alone.me, next, wanted, memory_left_to_exit);
    } catch (const std::bad_alloc&) {
    }
    return {!memory_left, true};
  }
  if (next != UINT64_MAX) {
    map_for_one_thread(in);
    run_alone(in, sequence, s, alone.slot, alone.me, next, UINT64_MAX, true);
  }
  const auto memory_left = [&] { return !alone.me.scratch.out_of_memory && !memory_ran_out(s); };
  if (memory_left()) finish_alone(s, alone.me);
  note(sequence.problems, alone.me.problems);
  return {!memory_left(), false};
}

} // namespace mdeout
