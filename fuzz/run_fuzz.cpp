// The whole run in process against the model in tests/support/model.hpp: the bytes are "tolvane.in";
// tally_input over them (from a temporary file) and the report must give the model's output,
// n, tar, records read, count of problems and first problem. It runs at 1 thread with the whole
// input in one block and with small blocks, and at 3 and 8 threads with small blocks, so that
// the parallel road splits records, heads and failures across blocks; and at 3 and 8 threads
// as a stream, one block after the other, as a pipe or a FIFO is read.
// The first two bytes choose the sizes; they are part of the input too, so a finding is a
// "tolvane.in" as it stands. Two more runs keep the Windows rule that a 0x1A byte ends the
// input, against the model of the input cut at the first one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/in_process_run.hpp"
#include "support/model.hpp"
#include "support/run_summary.hpp"

namespace {

// Each execution runs the model (a std::set node per distinct value) and eight tallies; the
// threaded ones start their threads and hand every block from thread to thread, which costs far
// more than the parsing. Inputs beyond 64 KiB would only cost time: every block and merge
// boundary is already reachable in a few KiB (a word's first merge comes after 2048 of its
// records, about 8 KiB).
constexpr std::size_t max_input = 64 * 1024;

// Blocks no smaller than this keep a threaded run to some 4 blocks a thread, whatever the input's
// length.
std::size_t at_least(std::size_t block, std::size_t size, unsigned threads) {
  return std::max(block, size / (std::size_t{4} * threads));
}

using support::run_config;
using support::run_outcome;

void check(const run_config& c, const run_outcome& o, const std::string& want) {
  const std::string got = support::summary(o.out, o.result);
  if (got == want && o.first_block_error == 0) return;
  std::fprintf(
      stderr,
      "run_fuzz: tally_input differs from the model at %u threads, blocks of %zu bytes%s (input error %d)\n"
      "  model: %s\n  tally: %s\n",
      c.threads, c.block_bytes, c.ctrl_z_ends_input ? ", 0x1A ends the input" : "", o.first_block_error,
      want.c_str(), got.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string want = support::summary(support::run_model(bytes));

  std::FILE* file = support::temp_file(bytes);
  if (file == nullptr) return 0; // nothing to test without a file
  const std::size_t a = size > 0 ? data[0] : 0;
  const std::size_t b = size > 1 ? data[1] : 0;
  // threads, block size, as a stream, the 0x1A rule
  const run_config configs[] = {
      {1, max_input, false, false}, // one block, as the program reads any input this small
      {1, 1 + a % 64, false, false},
      {3, at_least(1 + b % 16, size, 3), false, false},
      {8, at_least(1 + a % 8, size, 8), false, false},
      {3, at_least(1 + a % 16, size, 3), true, false}, // the stream road, as a pipe is read
      {8, at_least(1 + b % 8, size, 8), true, false},
      {1, 1 + b % 64, false, true},
      {3, at_least(1 + b % 16, size, 3), false, true},
  };
  const std::size_t end = bytes.find('\x1A');
  const std::string want_cut =
      end != std::string::npos ? support::summary(support::run_model(bytes.substr(0, end))) : want;
  for (const run_config& c : configs)
    check(c, support::run_in_process(file, c), c.ctrl_z_ends_input ? want_cut : want);
  std::fclose(file);
  return 0;
}
