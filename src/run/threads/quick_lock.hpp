// A lock for the threads' short hand-overs (a slot, a handful of batches, a word's queue): held
// for a few instructions, so a thread that finds it held looks again a little while, and only
// then sleeps on the platform's address wait (platform/wait.hpp). Not the C library's mutex:
// under Wine, a contended mutex of the Windows build waits on a kernel object, a round trip to
// Wine's server each time, where the address wait stays in the process (a futex). Meets the
// standard's Lockable, for std::lock_guard and std::unique_lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wait.hpp"
#include "run/tuning.hpp"

namespace mdeout {

struct quick_lock {
  // 0: free; 1: held; 2: held, and a thread may be asleep on it. Sequentially consistent
  // throughout: taking it is an acquire, letting go a release, and a sleeper cannot miss the
  // wake-up, since it sleeps only while the word still says 2 (the wait compares it first), and
  // whoever lets go of a 2 wakes a sleeper, which takes it marked 2 again: so the next letting
  // go wakes the next.
  std::atomic<std::uint32_t> state{0};

  bool try_lock() {
    std::uint32_t seen = 0;
    return state.compare_exchange_strong(seen, 1);
  }

  void lock() {
    for (int spin = 0; spin < spins_before_sleep; ++spin) {
      if (state.load() == 0 && try_lock()) return;
      spin_pause();
    }
    // Marked as slept on before sleeping; whoever takes it from here on leaves it marked, so
    // that its letting go wakes the others.
    while (state.exchange(2) != 0) sleep_while_equal(state, 2);
  }

  void unlock() {
    if (state.exchange(0) == 2) wake_one_sleeper(state);
  }
};

} // namespace mdeout
