// The whole run in process against the model in tests/support/model.hpp: the bytes are
// "tolvane.in", served from memory as a regular file (any block read at its offset, from any
// thread) and as a stream (blocks in order), and the run's report must give the model's output,
// n, tar, records read, count of problems and first problem. It runs on 1 thread with the whole
// input in one block or in small blocks, and on 2 and 3 threads with blocks small enough that
// every thread takes many of them: blocks are then parsed and handed in out of order, and
// numbers, records, heads and failures are cut at block ends. Each run is read at offsets or as
// a stream, and keeps the Windows rule that a 0x1A byte ends the input or not (against the
// model of the input cut at the first one), as the second byte says, which also says which
// roads the input takes. The first two bytes choose the sizes and the roads; they are part of
// the input too, so a finding is a "tolvane.in" as it stands.
//
// Few threads are enough for every ordering the threaded road has: the commit ring, the held-up
// block read again and the word queues see two threads racing as they see eight, and a thread
// start costs more than a small input's whole run. The whole-file roads (the file read at
// offsets, mapped) are map_fuzz's.
//
// Every block is routed by each routing select this CPU runs (every_select), each held to the
// portable one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vector>

#include "fuzz_runs.hpp"
#include "platform/cpu_features.hpp"
#include "run/route_select.hpp"
#include "support/model.hpp"
#include "support/run_summary.hpp"

namespace {

// Inputs beyond 64 KiB would only cost time: every block and merge boundary is already
// reachable in a few KiB (a word's first merge comes after 2048 of its records, about 8 KiB).
constexpr std::size_t max_input = 64 * 1024;

// Blocks no smaller than this keep a threaded run to some `blocks_a_thread` blocks a thread,
// whatever the input's length: each block costs its hand-overs between threads, far more than
// its parse on a small input.
constexpr std::size_t blocks_a_thread = 8;
std::size_t at_least(std::size_t block, std::size_t size, unsigned threads) {
  return std::max(block, size / (blocks_a_thread * threads));
}

using support::run_config;
using support::run_outcome;

void check(const run_config& c, const run_outcome& o, const std::string& want) {
  const std::string got = support::summary(o.out, o.result);
  if (got == want && o.first_block_error == 0) return;
  std::fprintf(stderr,
               "run_fuzz: the run differs from the model at %u threads, blocks of %zu bytes%s%s (input "
               "error %d)\n  model: %s\n  run:   %s\n",
               c.threads, c.block_bytes, c.as_stream ? ", as a stream" : "",
               c.ctrl_z_ends_input ? ", 0x1A ends the input" : "", o.first_block_error, want.c_str(),
               got.c_str());
  std::abort();
}

// The routing select of every run: the vector select, where the CPU has one, into the caller's own
// `out` (so that the sanitizers see a store past the records as they would for it alone), held
// to the portable select over a copy of the records. Threads route blocks at once: the copy is
// each thread's own.
mdeout::selected_records every_select(const std::int32_t* pairs, std::size_t records, std::int32_t* out) {
  static const mdeout::select_function vector = mdeout::vector_select_for(mdeout::detect_cpu());
  if (vector == nullptr) return mdeout::select_records(pairs, records, out);
  thread_local std::vector<std::int32_t> copy;
  copy.assign(pairs, pairs + 2 * records);
  const mdeout::selected_records want = mdeout::select_records(copy.data(), records, copy.data());
  const mdeout::selected_records got = vector(pairs, records, out);
  if (got.reported == want.reported && got.outside == want.outside &&
      got.first_outside == want.first_outside && got.first_outside_word == want.first_outside_word &&
      std::equal(out, out + 2 * got.reported, copy.data()))
    return got;
  std::fprintf(stderr,
               "run_fuzz: the vector select differs from select_records over %zu records\n"
               "  portable: %zu reported, %zu outside, the first at %zu (word %d)\n"
               "  vector:   %zu reported, %zu outside, the first at %zu (word %d)\n",
               records, want.reported, want.outside, want.first_outside, want.first_outside_word,
               got.reported, got.outside, got.first_outside, got.first_outside_word);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  mdeout::use_select(every_select); // between runs: no thread routes now
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string want = support::summary(support::run_model(bytes));
  const std::size_t a = size > 0 ? data[0] : 0;
  const std::size_t b = size > 1 ? data[1] : 0;
  // Two runs at most, their roads chosen by the second byte: one on one thread, the whole input
  // in one block (as the program reads any input this small) or in small blocks; and one on 2
  // or 3 threads, only where bit 2 is set, since its thread starts cost as much as the rest of
  // the input's work together. Each read at offsets or as a stream (as a pipe is read), with or
  // without the 0x1A rule. Each run costs its table and its blocks, and the fuzzer finds its
  // way to every choice as to any other byte.
  const unsigned threads = 2 + static_cast<unsigned>(b >> 7);
  // threads, block size, as a stream, the 0x1A rule
  const run_config alone{1, (b & 0x01) != 0 ? max_input : 1 + a % 64, (b & 0x10) != 0, (b & 0x08) != 0};
  const run_config threaded{threads, at_least(1 + a % 16, size, threads), (b & 0x40) != 0, (b & 0x20) != 0};
  const std::size_t end = bytes.find('\x1A');
  const std::string want_cut =
      end != std::string::npos ? support::summary(support::run_model(bytes.substr(0, end))) : want;
  check(alone, fuzz::run_in_memory(bytes, alone), alone.ctrl_z_ends_input ? want_cut : want);
  if ((b & 0x04) != 0)
    check(threaded, fuzz::run_in_memory(bytes, threaded), threaded.ctrl_z_ends_input ? want_cut : want);
  return 0;
}
