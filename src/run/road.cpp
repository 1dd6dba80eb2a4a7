#include "run/road.hpp"

#include "platform/cpus.hpp"
#include "run/alone.hpp"
#include "run/threads.hpp"

#include <algorithm>
#include <cstdint>

namespace mdeout {
namespace {

// Starting threads costs about as much as reading a few blocks alone, so the first blocks of an
// input of unknown size are always read on one thread, and inputs no larger than that never
// start one.
constexpr std::uint64_t blocks_before_threads = 4;

// Each thread costs its start, its buffers and its share of the hand-overs; it pays off only
// with some megabytes to read (measured on 15 cores: 15 threads over 7 MB took 4 times as long
// as one).
constexpr std::uint64_t bytes_per_thread = std::uint64_t{2} << 20;

unsigned thread_count(unsigned asked, const input& in) {
  if (asked > 0) return asked;
  const unsigned cpus = usable_cpus();
  if (in.size == UINT64_MAX) return cpus; // a stream: its length is unknown
  return static_cast<unsigned>(
      std::min<std::uint64_t>(cpus, std::max<std::uint64_t>(1, in.size / bytes_per_thread)));
}

// Frees the lone road's memory however the run ends.
struct lone_road {
  block_slot slot;
  thread_state me;
  ~lone_road() { release(me.scratch); }
};

} // namespace

bool run_blocks(input& in, sequencer& sequence, table& s, unsigned threads) {
  lone_road alone;
  // A file whose size is known and pays for threads starts them after its first block, which is
  // read already; anything else (a stream, a small file) is read alone for its first blocks, and
  // only an input that outlasts them asks how many CPUs there are.
  const bool sized = in.size != UINT64_MAX;
  const bool may_thread = threads != 1 && (!sized || threads > 1 || in.size >= 2 * bytes_per_thread);
  const std::uint64_t alone_first = sized ? 1 : blocks_before_threads;
  if (!may_thread) map_for_one_thread(in);
  const std::uint64_t next =
      run_alone(in, sequence, s, alone.slot, alone.me, 0, may_thread ? alone_first : UINT64_MAX, !may_thread);
  const unsigned wanted = next == UINT64_MAX ? 1 : thread_count(threads, in);
  if (wanted > 1) return run_threads(in, sequence, s, alone.me, next, wanted);
  if (next != UINT64_MAX) {
    map_for_one_thread(in);
    run_alone(in, sequence, s, alone.slot, alone.me, next, UINT64_MAX, true);
  }
  const auto memory_left = [&] { return !alone.me.scratch.out_of_memory && !memory_ran_out(s); };
  if (memory_left()) finish_alone(s, alone.me);
  note(sequence.problems, alone.me.problems);
  return memory_left();
}

} // namespace mdeout
