#include "platform/wait.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace mdeout {
namespace {

// The kernel compares and sleeps on the word itself: an atomic of 32 bits is that word and
// nothing more, and is lock-free.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex is 32 bits");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "a futex word is a plain word");

std::uint32_t* address_of(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

} // namespace

void sleep_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  // EAGAIN (already changed) and EINTR both just return: the caller looks again.
  syscall(SYS_futex, address_of(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void sleep_while_equal_for(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t microseconds) {
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(microseconds / 1000000);
  timeout.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
  syscall(SYS_futex, address_of(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void wake_sleepers(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, address_of(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void wake_one_sleeper(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, address_of(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

} // namespace mdeout
