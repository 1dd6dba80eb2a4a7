// Waiting for another thread, without taking CPU time from one that works.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mdeout {

// A condition that another thread makes true. The state behind every condition and the sleeper
// count are sequentially consistent atomics, so either the waker sees the sleeper or the sleeper
// sees the new state: no wake-up is lost.
struct waiter {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<unsigned> sleepers{0};
};

// Spins briefly, since hand-offs here usually take microseconds, then yields (on a busy or
// oversubscribed machine the thread that must act may need this very CPU), then sleeps until
// woken. idle() does a little useful work meanwhile and says whether it found any.
template <typename Ready, typename Idle> void wait_for(waiter& w, Ready ready, Idle idle) {
  for (int round = 0; round < 200; ++round) {
    if (ready()) return;
    if (idle()) {
      round = 0;
      continue;
    }
    if (round >= 50) std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(w.mutex);
  ++w.sleepers;
  while (!ready()) w.changed.wait(lock);
  --w.sleepers;
}

template <typename Ready> void wait_for(waiter& w, Ready ready) {
  wait_for(w, ready, [] { return false; });
}

inline void wake(waiter& w) {
  if (w.sleepers.load() == 0) return;
  std::lock_guard<std::mutex> lock(w.mutex);
  w.changed.notify_all();
}

} // namespace mdeout
