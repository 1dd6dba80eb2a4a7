// Runs mdeout in the current directory with a given thread count (1: the single-thread road),
// so that the benchmark can measure it on 1, 2, 4 or all cores while the shipped program has
// no option for it. A reader named after it (any of parse/implementations.hpp's built_readers:
// portable, and the lines of the architecture's table, parse/<arch>/readers.def) replaces the one
// the CPU would choose, to time each implementation in the whole program.
// MDEOUT_READER_CAP=NAME caps the pick instead: the widest reader this CPU runs that is no
// wider than NAME (itself if the CPU has it), so that the bench scripts can time "the best
// below avx512" on any CPU. MDEOUT_READ=pread reads the input with positional reads where the
// program would map it, MDEOUT_READ=map maps it on any number of threads. Only this tool reads
// them; the shipped program reads no variable.
//
//   [MDEOUT_READER_CAP=NAME] [MDEOUT_READ=pread|map] run_threads N [READER]
//
// Built again as run_threads_timeline, with the threaded run's own trace of its start and end
// (run/threads/timeline.hpp), which it prints to standard error as one line once the report is
// written: bench/compare --threads-timeline reads it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/messages.hpp"
#include "app/program.hpp"
#include "parse/implementations.hpp"

#ifdef MDEOUT_THREADS_TIMELINE
#include "run/threads/timeline.hpp"

namespace {

// Microseconds from one point of the trace to another, or -1 where either was not noted.
double micros(std::uint64_t from, std::uint64_t to) {
  if (from == 0 || from == UINT64_MAX || to == 0) return -1;
  return (static_cast<double>(to) - static_cast<double>(from)) / 1e3;
}

int with_timeline(int status) {
  const std::uint64_t written = mdeout::timeline_now();
  const mdeout::threads_timeline& t = mdeout::timeline;
  std::fprintf(
      stderr,
      "timeline: threads %u with_a_block %u run_to_first_start_us %.1f first_start_to_last_start_us %.1f "
      "first_start_to_last_first_block_us %.1f last_parsed_to_joined_us %.1f "
      "last_parsed_to_report_us %.1f\n",
      t.threads.load(), t.with_a_block.load(), micros(t.run_start.load(), t.first_start.load()),
      micros(t.first_start.load(), t.last_start.load()),
      micros(t.first_start.load(), t.last_first_block.load()), micros(t.last_parsed.load(), t.joined.load()),
      micros(t.last_parsed.load(), written));
  return status;
}

} // namespace
#else
namespace {
int with_timeline(int status) { return status; }
} // namespace
#endif

int main(int argc, char** argv) {
  const long threads = argc == 2 || argc == 3 ? std::strtol(argv[1], nullptr, 10) : -1;
  if (threads < 1 || threads > 1024) {
    std::fprintf(stderr, "usage: run_threads N [READER] (1 to 1024 threads)\n");
    return 2;
  }
  if (const char* cap = std::getenv("MDEOUT_READER_CAP"); cap != nullptr && argc == 2) {
    // As wide as its place in built_readers, the order of the pick.
    const auto width = [](const char* name) {
      std::size_t w = 0;
      while (w < mdeout::reader_count && std::strcmp(mdeout::built_readers[w].name, name) != 0) ++w;
      return w;
    };
    const std::size_t limit = width(cap);
    if (limit == mdeout::reader_count) {
      std::fprintf(stderr, "run_threads: MDEOUT_READER_CAP: no reader %s in this build\n", cap);
      return 2;
    }
    const mdeout::reader_list readers = mdeout::available_readers();
    mdeout::reader_implementation pick = readers.items[0];
    for (std::size_t i = 0; i < readers.count; ++i) {
      const std::size_t w = width(readers.items[i].name);
      if (w <= limit && (readers.items[i].pickable || w == limit)) pick = readers.items[i];
    }
    mdeout::use_reader(pick.parse);
  }
  if (argc == 3) {
    const mdeout::reader_list readers = mdeout::available_readers();
    std::size_t i = 0;
    while (i < readers.count && std::strcmp(readers.items[i].name, argv[2]) != 0) ++i;
    if (i == readers.count) {
      std::fprintf(stderr, "run_threads: no reader %s on this CPU\n", argv[2]);
      return 2;
    }
    mdeout::use_reader(readers.items[i].parse);
  }
  mdeout::run_settings settings = mdeout::program_settings();
  settings.threads = static_cast<unsigned>(threads);
  // MDEOUT_READ=pread reads a regular file with positional reads even where it could be mapped;
  // MDEOUT_READ=map maps it on any number of threads.
  if (const char* road = std::getenv("MDEOUT_READ"); road != nullptr && std::strcmp(road, "pread") == 0)
    settings.map = mdeout::map_use::never;
  if (const char* road = std::getenv("MDEOUT_READ"); road != nullptr && std::strcmp(road, "map") == 0)
    settings.map = mdeout::map_use::always;
  try {
    return with_timeline(mdeout::run(settings));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s\n", mdeout::out_of_memory_text);
    return 2;
  }
}
