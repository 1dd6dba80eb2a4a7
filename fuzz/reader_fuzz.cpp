// The reader against std::istringstream >> int in the C locale, on any byte string: the values
// read up to the first failure, what the failed read leaves in its target, where the failed item
// starts and where reading stops. Our side runs three ways: parse_numbers over the whole padded
// text, parse_numbers one value at a time (as item_start uses it), and block by block through
// the sequencer at block sizes 1, 1 + first byte % 16 and 1 + first byte, so that block cuts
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
#include <utility>
#include <vector>

#include "input/input.hpp"
#include "parse/reader.hpp"
#include "parse/implementations.hpp"
#include "support/sequenced_values.hpp"
#include "support/stream_oracle.hpp"

namespace {

// A failure at the end must leave the target as it was.
using support::untouched;

struct trace {
  std::vector<std::int32_t> values; // the reads that succeeded, in order
  bool failed = false;              // the read after them failed
  std::int32_t failed_value = untouched;
  std::uint64_t failed_at = 0; // where the failed item starts, after its whitespace
  std::uint64_t stop = 0;      // where the next read would start
};

bool operator==(const trace& a, const trace& b) {
  return a.values == b.values && a.failed == b.failed && a.failed_value == b.failed_value &&
         a.failed_at == b.failed_at && a.stop == b.stop;
}

trace stream_trace(const std::string& bytes) {
  const support::stream_reads o = support::read_stream(bytes);
  trace t;
  t.values = o.values;
  t.failed = true;
  // One target for every read here, as in take(): an end of input leaves the last value read.
  t.failed_value =
      o.failure == mdeout::read_failure::end_of_input && !o.values.empty() ? o.values.back() : o.failed_value;
  t.failed_at = o.failed_at;
  t.stop = o.stop;
  return t;
}

// Appends one parse to t, its failure placed in the stream at failed_at, its stop at stop.
void take(trace& t, const mdeout::parse_result& r, const std::int32_t* values, std::uint64_t failed_at,
          std::uint64_t stop) {
  t.values.insert(t.values.end(), values, values + r.count);
  if (r.failure == mdeout::read_failure::none) return;
  t.failed = true;
  if (r.failure != mdeout::read_failure::end_of_input) {
    t.failed_value = r.failure_value;
  } else if (!t.values.empty()) {
    t.failed_value = t.values.back();
  }
  t.failed_at = failed_at;
  t.stop = stop;
}

trace whole_trace(const std::vector<char>& padded, std::size_t size) {
  std::vector<std::int32_t> values(size / 2 + 2);
  trace t;
  const mdeout::parse_result r =
      mdeout::parse_numbers(padded.data(), size, true, values.data(), values.size());
  take(t, r, values.data(), r.failure_at, r.stop);
  return t;
}

trace one_by_one_trace(const std::vector<char>& padded, std::size_t size) {
  trace t;
  std::size_t at = 0;
  while (!t.failed) {
    std::int32_t value = 0;
    const mdeout::parse_result r = mdeout::parse_numbers(padded.data() + at, size - at, true, &value, 1);
    if (r.count == 0 && r.failure == mdeout::read_failure::none) break; // no progress: a fault
    take(t, r, &value, at + r.failure_at, at + r.stop);
    at += r.stop;
  }
  return t;
}

// The file holds a head that makes every value a record value, then the bytes; each block is
// cut, parsed and placed by the sequencer, and the values come back from the placements. What
// the failed read leaves and the stop are not seen there: they are the stream's.
trace block_trace(std::FILE* file, std::size_t block_bytes, const trace& expected) {
  const support::sequenced_values v = support::read_sequenced(file, block_bytes);
  trace t;
  t.values = v.read;
  if (v.failed_read.kind != mdeout::problem_kind::none) {
    t.failed = true;
    t.failed_at = v.failed_read.offset;
  }
  t.failed_value = expected.failed_value;
  t.stop = expected.stop;
  return t;
}

void print(const char* name, const trace& t) {
  std::fprintf(stderr, "%s: %zu values [", name, t.values.size());
  for (std::size_t i = 0; i < t.values.size(); ++i)
    std::fprintf(stderr, "%s%d", i > 0 ? " " : "", t.values[i]);
  if (t.failed) {
    std::fprintf(stderr, "] then a failure leaving %d at %llu, stop %llu\n", t.failed_value,
                 static_cast<unsigned long long>(t.failed_at), static_cast<unsigned long long>(t.stop));
  } else {
    std::fprintf(stderr, "] and no failure\n");
  }
}

void check(const char* name, const trace& ours, const trace& expected) {
  if (ours == expected) return;
  std::fprintf(stderr, "reader_fuzz: %s differs from std::istringstream >> int\n", name);
  print("istringstream", expected);
  print(name, ours);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const trace expected = stream_trace(bytes);

  // The byte at the end must be a non-digit (the contract); the rest of the padding is anything.
  std::vector<char> padded(bytes.begin(), bytes.end());
  padded.resize(size + mdeout::read_padding, '7');
  padded[size] = '\0';

  const std::string& head = support::sequenced_head;
  std::FILE* file = std::tmpfile();
  if (file != nullptr && (std::fwrite(head.data(), 1, head.size(), file) != head.size() ||
                          std::fwrite(bytes.data(), 1, size, file) != size)) {
    std::fclose(file);
    file = nullptr; // the block road needs the file; the others still run
  }
  if (file != nullptr) std::fflush(file);
  const std::size_t first = size > 0 ? data[0] : 0;
  const mdeout::reader_list readers = mdeout::available_readers();
  for (std::size_t i = 0; i < readers.count; ++i) {
    mdeout::use_reader(readers.items[i].parse);
    char name[96];
    std::snprintf(name, sizeof name, "%s: parse_numbers", readers.items[i].name);
    check(name, whole_trace(padded, size), expected);
    std::snprintf(name, sizeof name, "%s: parse_numbers one at a time", readers.items[i].name);
    check(name, one_by_one_trace(padded, size), expected);
    if (expected.failed) {
      const std::size_t at = mdeout::item_start(padded.data(), size, expected.values.size());
      if (at != expected.failed_at) {
        std::fprintf(stderr, "reader_fuzz: %s: item_start of the failed item is %zu\n", readers.items[i].name,
                     at);
        print("istringstream", expected);
        std::abort();
      }
    }
    if (file == nullptr) continue;
    for (const std::size_t block_bytes : {std::size_t{1}, 1 + first % 16, 1 + first}) {
      std::snprintf(name, sizeof name, "%s: blocks of %zu bytes", readers.items[i].name, block_bytes);
      check(name, block_trace(file, block_bytes, expected), expected);
    }
  }
  mdeout::use_reader(mdeout::picked_reader().parse);
  if (file != nullptr) std::fclose(file);
  return 0;
}
