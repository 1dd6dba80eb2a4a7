// The whole run in process against the model in tests/support/model.hpp: the bytes are "tolvane.in";
// tally_input over them (from a temporary file) and the report must give the model's output,
// n, tar, records read, count of problems and first problem. It runs at 1 thread with the whole
// input in one block and with small blocks, and at 3 and 8 threads with small blocks, so that
// the parallel road splits records, heads and failures across blocks.
// The first two bytes choose the sizes; they are part of the input too, so a finding is a
// "tolvane.in" as it stands. Two more runs keep the Windows rule that a 0x1A byte ends the
// input, against the model of the input cut at the first one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "input/input.hpp"
#include "app/report.hpp"
#include "sets/table.hpp"
#include "run/tally.hpp"
#include "support/model.hpp"
#include "support/run_summary.hpp"

namespace {

// Each execution runs the model (a std::set node per distinct value) and four tallies; the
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

struct config {
  unsigned threads;
  std::size_t block_bytes;
  bool ctrl_z_ends_input = false;
};

struct outcome {
  std::string out;
  mdeout::tally_result result;
  int input_error = 0;
};

outcome tally(std::FILE* file, const config& c) {
  outcome o;
  std::rewind(file);
  mdeout::input in;
  in.ctrl_z_ends_input = c.ctrl_z_ends_input;
  mdeout::start_input(in, file, c.block_bytes);
  o.input_error = in.first.error;
  mdeout::table s;
  o.result = mdeout::tally_input(in, s, {c.threads, c.block_bytes});
  o.out = mdeout::report(s);
  mdeout::release(s);
  return o;
}

void check(const config& c, const outcome& o, const std::string& want) {
  const std::string got = support::summary(o.out, o.result);
  if (got == want && o.input_error == 0) return;
  std::fprintf(
      stderr,
      "run_fuzz: tally_input differs from the model at %u threads, blocks of %zu bytes%s (input error %d)\n"
      "  model: %s\n  tally: %s\n",
      c.threads, c.block_bytes, c.ctrl_z_ends_input ? ", 0x1A ends the input" : "", o.input_error,
      want.c_str(), got.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string want = support::summary(support::run_model(bytes));

  std::FILE* file = std::tmpfile();
  if (file == nullptr) return 0; // nothing to test without a file
  if (std::fwrite(bytes.data(), 1, size, file) != size) {
    std::fclose(file);
    return 0;
  }
  std::fflush(file);
  const std::size_t a = size > 0 ? data[0] : 0;
  const std::size_t b = size > 1 ? data[1] : 0;
  const config configs[] = {
      {1, max_input}, // one block, as the program reads any input this small
      {1, 1 + a % 64},       {3, at_least(1 + b % 16, size, 3)},       {8, at_least(1 + a % 8, size, 8)},
      {1, 1 + b % 64, true}, {3, at_least(1 + b % 16, size, 3), true},
  };
  const std::size_t end = bytes.find('\x1A');
  const std::string want_cut =
      end != std::string::npos ? support::summary(support::run_model(bytes.substr(0, end))) : want;
  for (const config& c : configs) check(c, tally(file, c), c.ctrl_z_ends_input ? want_cut : want);
  std::fclose(file);
  return 0;
}
