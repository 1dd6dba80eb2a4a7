// The reader against std::istringstream >> int in the C locale, on any byte string: the values
// read up to the first failure, its kind, what the failed read leaves in its target (one that
// meets the end leaves it untouched), where each item starts and where reading stops. Our side
// runs three ways: parse_numbers over the whole padded text, parse_numbers one value at a time
// (as item_start uses it), and block by block through the sequencer, the input served from
// memory, at block sizes 1, 1 + first byte % 16 and 1 + first byte, so that block cuts
// fall at every position and digit runs outlast their block and get squeezed at the seams. All
// of it runs once for every implementation this CPU can execute (implementations.hpp), so each is
// compared with the stream and, through it, with every other on the same bytes; the padding
// after the text holds digits, which no implementation may take for part of a number.
// The whole input is the stream, first byte included, so a finding replays as it stands.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "parse/implementations.hpp"
#include "parse/reader.hpp"
#include "support/reader_trace.hpp"

namespace {

using support::trace;

void check(const char* name, const trace& ours, const trace& expected) {
  if (ours == expected) return;
  std::fprintf(stderr,
               "reader_fuzz: %s differs from std::istringstream >> int\n  istringstream: %s\n  %s: %s\n",
               name, support::show(expected).c_str(), name, support::show(ours).c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const trace expected = support::stream_trace(bytes);
  // The whole road leaves out the item starts, which item_start would find again from the
  // front for each item; one at a time, and for the failed item below, they are checked.
  trace expected_without_starts = expected;
  expected_without_starts.starts.clear();
  const std::vector<char> padded = support::padded(bytes);

  const std::string input = support::sequenced_input(bytes);
  const std::size_t first = size > 0 ? data[0] : 0;
  const mdeout::reader_list readers = mdeout::available_readers();
  for (std::size_t i = 0; i < readers.count; ++i) {
    mdeout::use_reader(readers.items[i].parse);
    char name[96];
    std::snprintf(name, sizeof name, "%s: parse_numbers", readers.items[i].name);
    check(name, support::whole_trace(bytes, false), expected_without_starts);
    std::snprintf(name, sizeof name, "%s: parse_numbers one at a time", readers.items[i].name);
    check(name, support::one_by_one_trace(bytes), expected);
    if (expected.failed) {
      const std::size_t at = mdeout::item_start(padded.data(), size, expected.values.size());
      if (at != expected.failed_at) {
        std::fprintf(stderr, "reader_fuzz: %s: item_start of the failed item is %zu\n  istringstream: %s\n",
                     readers.items[i].name, at, support::show(expected).c_str());
        std::abort();
      }
    }
    for (const std::size_t block_bytes : {std::size_t{1}, 1 + first % 16, 1 + first}) {
      std::snprintf(name, sizeof name, "%s: blocks of %zu bytes", readers.items[i].name, block_bytes);
      std::string problem;
      trace blocks;
      support::block_trace(input, block_bytes, expected, blocks, problem);
      check(name, blocks, expected);
      if (!problem.empty()) {
        std::fprintf(stderr, "reader_fuzz: %s: %s\n", name, problem.c_str());
        std::abort();
      }
    }
  }
  mdeout::use_reader(mdeout::picked_reader().parse);
  return 0;
}
