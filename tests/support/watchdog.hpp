// Ends the whole test, naming the run it was in, when one run of a loop takes longer than any
// run may: a hang must fail the suite, not stall it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace support {

struct watchdog {
  std::atomic<std::uint64_t> runs{0}; // the loop counts each run it finishes
  std::atomic<bool> done{false};
  std::string current; // written only between runs, read only when the watchdog fires
  std::thread t;
  explicit watchdog(int seconds = 30) {
    t = std::thread([this, seconds] {
      std::uint64_t seen = runs.load();
      auto since = std::chrono::steady_clock::now();
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t now_runs = runs.load();
        if (now_runs != seen) {
          seen = now_runs;
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(seconds)) {
          std::fprintf(stderr, "a run hangs: %s\n", current.c_str());
          std::abort();
        }
      }
    });
  }
  ~watchdog() {
    done.store(true);
    t.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;
};

} // namespace support
