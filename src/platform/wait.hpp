// Sleeping on a 32-bit word until another thread changes it: the platform's own address wait
// (futex on Linux, WaitOnAddress on Windows), so that a thread with nothing to do costs no CPU
// and a wake-up costs one system call. One implementation per platform, chosen by the build:
// wait_linux.cpp, wait_windows.cpp and wait_std.cpp (a mutex and condition variable per address
// bucket), which is built and tested everywhere.
#pragma once

#include <atomic>
#include <cstdint>

namespace mdeout {

// Sleeps while word holds expected; may also return without a change (the caller checks again).
void sleep_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t expected);

// The same, for at most about `microseconds`.
void sleep_while_equal_for(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t microseconds);

// Wakes every thread asleep on word. The caller has changed word first.
void wake_sleepers(std::atomic<std::uint32_t>& word);

// Wakes at least one thread asleep on word, if any is (a lock's next holder); maybe more. The
// caller has changed word first.
void wake_one_sleeper(std::atomic<std::uint32_t>& word);

// A hint to the processor in a short spin, so that it yields the core to its sibling thread.
void spin_pause();

} // namespace mdeout
