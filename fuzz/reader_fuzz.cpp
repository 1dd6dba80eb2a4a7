// The reader against std::istringstream >> int in the C locale, on any byte string: the values
// read up to the first failure, its kind, what the failed read leaves in its target (one that
// meets the end leaves it untouched), where each item starts and where reading stops. Our side
// runs three ways: parse_numbers over the whole padded text, parse_numbers one value at a time
// (as item_start uses it), and block by block through the sequencer, the input served from
// memory, at block sizes 1, 1 + first byte % 16 and 1 + first byte, so that block cuts fall at
// every position and digit runs outlast their block and get squeezed at the seams. All of it
// runs once for every implementation this CPU can execute (implementations.hpp), against the
// stream's trace made once, so each is compared with the stream and, through it, with every
// other on the same bytes; the padding after the text holds digits, which no implementation may
// take for part of a number. The whole input is the stream, first byte included, so a finding
// replays as it stands.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "parse/implementations.hpp"
#include "parse/reader.hpp"
#include "support/reader_trace.hpp"

namespace {

using support::trace;

// The road is named only once it differs: formatting every name up front costs more than the
// short inputs' checks themselves.
void check(const char* reader, const char* road, std::size_t block_bytes, const trace& ours,
           const trace& expected) {
  if (ours == expected) return;
  char name[96];
  if (block_bytes == 0) {
    std::snprintf(name, sizeof name, "%s: %s", reader, road);
  } else {
    std::snprintf(name, sizeof name, "%s: %s %zu bytes", reader, road, block_bytes);
  }
  std::fprintf(stderr,
               "reader_fuzz: %s differs from std::istringstream >> int\n  istringstream: %s\n  %s: %s\n",
               name, support::show(expected).c_str(), name, support::show(ours).c_str());
  std::abort();
}

// What the CPU runs is asked of it once (CPUID is slow, trapped in a virtual machine), not on
// every input.
const mdeout::reader_list& readers() {
  static const mdeout::reader_list list = mdeout::available_readers();
  return list;
}

mdeout::parse_function picked() {
  static const mdeout::parse_function parse = mdeout::picked_reader().parse;
  return parse;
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
  for (std::size_t i = 0; i < readers().count; ++i) {
    const mdeout::reader_implementation& r = readers().items[i];
    mdeout::use_reader(r.parse);
    check(r.name, "parse_numbers", 0, support::whole_trace(padded, size, false), expected_without_starts);
    check(r.name, "parse_numbers one at a time", 0, support::one_by_one_trace(padded, size), expected);
    if (expected.failed) {
      const std::size_t at = mdeout::item_start(padded.data(), size, expected.values.size());
      if (at != expected.failed_at) {
        std::fprintf(stderr, "reader_fuzz: %s: item_start of the failed item is %zu\n  istringstream: %s\n",
                     r.name, at, support::show(expected).c_str());
        std::abort();
      }
    }
  }
  // Block size by block size, every implementation on each (the road's buffers are made once a
  // size); a size already taken is not taken again.
  const std::size_t block_sizes[] = {1, 1 + first % 16, 1 + first};
  trace blocks; // one for every road, so that its vectors are made once
  for (std::size_t k = 0; k < std::size(block_sizes); ++k) {
    const std::size_t block_bytes = block_sizes[k];
    if (std::find(block_sizes, block_sizes + k, block_bytes) != block_sizes + k) continue;
    for (std::size_t i = 0; i < readers().count; ++i) {
      const mdeout::reader_implementation& r = readers().items[i];
      mdeout::use_reader(r.parse);
      std::string problem;
      support::block_trace(input, block_bytes, expected, blocks, problem);
      check(r.name, "blocks of", block_bytes, blocks, expected);
      if (!problem.empty()) {
        std::fprintf(stderr, "reader_fuzz: %s: blocks of %zu bytes: %s\n", r.name, block_bytes,
                     problem.c_str());
        std::abort();
      }
    }
  }
  mdeout::use_reader(picked());
  return 0;
}
