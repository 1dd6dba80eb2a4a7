#include "platform/wait.hpp"

#include <windows.h>

namespace mdeout {

// WaitOnAddress compares the bytes at the address with those of expected, then sleeps: an atomic
// of 32 bits is those four bytes and nothing more.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a 32-bit word");

void sleep_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  WaitOnAddress(&word, &expected, sizeof expected, INFINITE);
}

void sleep_while_equal_for(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t microseconds) {
  // Milliseconds are the unit here: round up, so that a short wait still sleeps.
  WaitOnAddress(&word, &expected, sizeof expected, (microseconds + 999) / 1000);
}

void wake_sleepers(std::atomic<std::uint32_t>& word) { WakeByAddressAll(&word); }

void wake_one_sleeper(std::atomic<std::uint32_t>& word) { WakeByAddressSingle(&word); }

void spin_pause() { YieldProcessor(); }

} // namespace mdeout
