// The Windows threads of src/platform/thread_setup_windows.cpp, which keep a joined thread parked
// for the next start and make new threads with the help of those already made: every started
// id runs its body once, with its context, and a join returns only once every body has ended; a
// later start takes the parked threads and makes only what it lacks; starts and joins from
// threads of a start run side by side. Built with the Windows program, run under Wine by
// tests/run-under-wine.sh. Plain C++ with no test framework: the Windows build has none.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/thread_setup.hpp"

namespace {

constexpr unsigned most = 40;
constexpr std::size_t stack_bytes = std::size_t{1} << 20;

int failures = 0;

void check(bool ok, const char* what, unsigned count) {
  if (ok) return;
  ++failures;
  std::printf("FAILED: %s (%u threads)\n", what, count);
}

struct tally {
  std::atomic<unsigned> runs[most + 1];
  std::atomic<unsigned> ended{0};
  std::atomic<unsigned> wrong_context{0};
  tally() {
    for (auto& r : runs) r.store(0);
  }
};

// Each body takes a while before it ends, so that a join that did not wait would be seen.
void count_run(void* context, unsigned id) {
  auto& t = *static_cast<tally*>(context);
  if (id <= most) t.runs[id].fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(id % 3));
  t.ended.fetch_add(1);
}

// One start of `count` threads and its join: every id 1..count ran once, no other, and all had
// ended by the time the join returned.
void start_and_join(unsigned count) {
  tally t;
  mdeout::started_threads threads;
  const unsigned started = mdeout::start_threads(threads, count, stack_bytes, count_run, &t);
  mdeout::join_threads(threads);
  check(started == count, "every thread asked for started", count);
  check(t.ended.load() == started, "the join waited for every body to end", count);
  bool once_each = t.runs[0].load() == 0;
  for (unsigned id = 1; id <= most; ++id)
    once_each = once_each && t.runs[id].load() == (id <= started ? 1u : 0u);
  check(once_each, "each id 1..count ran once", count);
  check(threads.handles.empty(), "the join let go of its threads", count);
}

// A body that starts and joins threads of its own, as a run's thread may.
void start_inner(void* context, unsigned /*id*/) {
  auto& ok = *static_cast<std::atomic<unsigned>*>(context);
  tally t;
  mdeout::started_threads threads;
  const unsigned started = mdeout::start_threads(threads, 3, stack_bytes, count_run, &t);
  mdeout::join_threads(threads);
  if (started == 3 && t.ended.load() == 3 && t.runs[1] == 1 && t.runs[2] == 1 && t.runs[3] == 1)
    ok.fetch_add(1);
}

} // namespace

int main() {
  // None, one, then more than the parked threads hold each time: fresh threads, parked ones
  // taken again, and the two mixed.
  for (const unsigned count : {0u, 1u, 5u, 5u, 12u, 3u, most}) start_and_join(count);
  // Four threads each start three of their own at once: four starts and joins side by side,
  // taking parked threads and making new ones.
  std::atomic<unsigned> inner_ok{0};
  mdeout::started_threads outer;
  const unsigned started = mdeout::start_threads(outer, 4, stack_bytes, start_inner, &inner_ok);
  mdeout::join_threads(outer);
  check(started == 4 && inner_ok.load() == 4, "threads of a start start and join their own", 4);
  if (failures == 0) std::printf("thread_setup_windows_test: all passed\n");
  return failures == 0 ? 0 : 1;
}
