// The standard library alone: sleepers on a word wait on the condition variable of its bucket.
#include "platform/wait.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace mdeout {
namespace {

struct bucket {
  std::mutex mutex;
  std::condition_variable changed;
};

// Words that share a bucket only wake each other for nothing; the waiter looks again.
bucket& bucket_of(const std::atomic<std::uint32_t>& word) {
  static bucket buckets[64];
  const auto at = reinterpret_cast<std::uintptr_t>(&word);
  return buckets[(at / sizeof(std::uint32_t)) % 64];
}

} // namespace

void sleep_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  bucket& b = bucket_of(word);
  std::unique_lock<std::mutex> lock(b.mutex);
  // The waker changes the word before it takes the lock, so a change is either seen here or
  // followed by a notify that this wait receives.
  while (word.load() == expected) b.changed.wait(lock);
}

void sleep_while_equal_for(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t microseconds) {
  bucket& b = bucket_of(word);
  std::unique_lock<std::mutex> lock(b.mutex);
  if (word.load() == expected) b.changed.wait_for(lock, std::chrono::microseconds(microseconds));
}

void wake_sleepers(std::atomic<std::uint32_t>& word) {
  bucket& b = bucket_of(word);
  std::lock_guard<std::mutex> lock(b.mutex);
  b.changed.notify_all();
}

// Every sleeper of the bucket: one woken alone might wait on another word of the bucket.
void wake_one_sleeper(std::atomic<std::uint32_t>& word) { wake_sleepers(word); }

void spin_pause() {}

} // namespace mdeout
