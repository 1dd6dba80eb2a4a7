// The threaded run's own trace of how its threads start and end, for the benchmark alone: it is
// compiled in only where MDEOUT_THREADS_TIMELINE is defined, which no build of the program does
// (bench/CMakeLists.txt compiles threads.cpp again with it, for run_threads_timeline). Times are
// nanoseconds of the steady clock; each is the earliest or the latest of what the threads noted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mdeout {

struct threads_timeline {
  std::atomic<std::uint64_t> run_start{0};            // run_threads entered
  std::atomic<std::uint64_t> first_start{UINT64_MAX}; // the first thread to start working
  std::atomic<std::uint64_t> last_start{0};           // the last one to
  std::atomic<std::uint64_t> last_first_block{0};     // the last thread to take its first block
  std::atomic<std::uint64_t> last_parsed{0};          // the last block parsed, on any thread
  std::atomic<std::uint64_t> joined{0};               // every thread joined
  std::atomic<unsigned> threads{0};                   // threads that worked
  std::atomic<unsigned> with_a_block{0};              // of those, the ones that took a block
};

// The process's one trace: the benchmark's tool makes one run.
extern threads_timeline timeline;

inline std::uint64_t timeline_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline void note_earliest(std::atomic<std::uint64_t>& at, std::uint64_t now) {
  std::uint64_t seen = at.load();
  while (now < seen && !at.compare_exchange_weak(seen, now)) {
  }
}

inline void note_latest(std::atomic<std::uint64_t>& at, std::uint64_t now) {
  std::uint64_t seen = at.load();
  while (now > seen && !at.compare_exchange_weak(seen, now)) {
  }
}

} // namespace mdeout
