// Waiting for work that another thread makes: a count of events, slept on with the platform's
// address wait. Costs nothing while every thread has work: a notify is one atomic increment,
// and a system call only when some thread sleeps.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wait.hpp"
#include "run/tuning.hpp"

namespace mdeout {

struct event_count {
  std::atomic<std::uint32_t> events{0}; // changes whenever a thread may have work it had not
  std::atomic<std::uint32_t> sleepers{0};
};

// After a change that may give another thread work: the change first, then this.
inline void notify(event_count& e) {
  e.events.fetch_add(1);
  if (e.sleepers.load() != 0) wake_sleepers(e.events);
}

// A few microseconds of looking, for a hand-over that is about to happen; whether ready() holds.
template <typename Ready> bool spin_until(Ready ready) {
  for (int spin = 0; spin < spins_before_sleep; ++spin) {
    if (ready()) return true;
    spin_pause();
  }
  return false;
}

// Returns once ready() holds. Spins briefly, since a hand-over usually takes microseconds, then
// sleeps. No wake-up is lost: events is read before ready() looks, every change is made before
// its notify, and all of these are sequentially consistent; so either ready() sees the change or
// the sleep finds events moved on and returns at once (the kernel compares it as it sleeps), and
// a notify that reads sleepers as 0 came before the increment below, so the sleep sees its event.
template <typename Ready> void wait_until(event_count& e, Ready ready) {
  if (spin_until(ready)) return;
  for (;;) {
    const std::uint32_t seen = e.events.load();
    if (ready()) return;
    e.sleepers.fetch_add(1);
    sleep_while_equal(e.events, seen);
    e.sleepers.fetch_sub(1);
  }
}

// The same, but gives up after about `microseconds` of sleep; returns whether ready() holds.
template <typename Ready> bool wait_until_for(event_count& e, Ready ready, std::uint32_t microseconds) {
  if (spin_until(ready)) return true;
  const std::uint32_t seen = e.events.load();
  if (ready()) return true;
  e.sleepers.fetch_add(1);
  sleep_while_equal_for(e.events, seen, microseconds);
  e.sleepers.fetch_sub(1);
  return ready();
}

} // namespace mdeout
