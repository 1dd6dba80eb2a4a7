// The reader's roads as traces that compare with the stream's: the values read, the failure,
// what the failed read leaves in its target, where the failed item starts, where reading stops
// and where each item starts. Every road keeps the stream's rule for the failed value: a fresh
// target per read, so a read that meets the end leaves it untouched. Shared by the reader test
// and the reader fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "parse/reader.hpp"
#include "support/sequenced_values.hpp"
#include "support/stream_oracle.hpp"

namespace support {

struct trace {
  std::vector<std::int32_t> values; // the reads that succeeded, in order
  bool failed = false;              // the read after them failed
  mdeout::read_failure failure = mdeout::read_failure::none;
  std::int32_t failed_value = untouched; // what the failed read left in its target
  std::uint64_t failed_at = 0;           // where the failed item starts, after its whitespace
  std::uint64_t stop = 0;                // where the next read would start
  std::vector<std::uint64_t> starts;     // where each item starts, the failed one last

  bool operator==(const trace& o) const {
    return values == o.values && failed == o.failed && failure == o.failure &&
           failed_value == o.failed_value && failed_at == o.failed_at && stop == o.stop && starts == o.starts;
  }
};

inline trace stream_trace(const std::string& text) {
  const stream_reads o = read_stream(text);
  trace t;
  t.values = o.values;
  t.failed = true;
  t.failure = o.failure;
  t.failed_value = o.failed_value;
  t.failed_at = o.failed_at;
  t.stop = o.stop;
  t.starts = o.starts;
  return t;
}

// Notes r's failure in t (if it has one), placed in the stream at failed_at, its stop at stop.
inline void add_failure(trace& t, const mdeout::parse_result& r, std::uint64_t failed_at,
                        std::uint64_t stop) {
  if (r.failure == mdeout::read_failure::none) return;
  t.failed = true;
  t.failure = r.failure;
  t.failed_value = r.failure == mdeout::read_failure::input_ends ? untouched : r.failure_value;
  t.failed_at = failed_at;
  t.stop = stop;
}

// The text as parse_numbers' contract asks: a non-digit at its end, then padding of digits,
// which no reader may take for part of a number.
inline std::vector<char> padded(const std::string& text) {
  std::vector<char> p(text.begin(), text.end());
  p.resize(text.size() + mdeout::read_padding, '7');
  p[text.size()] = '\0';
  return p;
}

// parse_numbers over the whole text, given padded (p, of `size` bytes of text); the item starts
// from item_start, which parses up to each item again, so a caller on a hot loop may leave them
// out (then starts stays empty). The values are parsed straight into the trace, whose room is
// exactly what the reader is told it has.
inline trace whole_trace(const std::vector<char>& p, std::size_t size, bool with_starts = true) {
  trace t;
  t.values.resize(mdeout::value_room(size));
  const mdeout::parse_result r =
      mdeout::parse_numbers(p.data(), size, true, t.values.data(), t.values.size());
  t.values.resize(r.count);
  add_failure(t, r, r.failure_at, r.stop);
  if (with_starts) {
    t.starts.reserve(r.count + 1);
    for (std::size_t i = 0; i <= r.count; ++i) t.starts.push_back(mdeout::item_start(p.data(), size, i));
  }
  return t;
}

inline trace whole_trace(const std::string& text, bool with_starts = true) {
  return whole_trace(padded(text), text.size(), with_starts);
}

// parse_numbers one value at a time over padded text (p, of `size` bytes of text), each read
// starting where the last stopped; each item's start is item_start of the rest.
inline trace one_by_one_trace(const std::vector<char>& p, std::size_t size) {
  trace t;
  t.values.reserve(mdeout::value_room(size));
  t.starts.reserve(mdeout::value_room(size) + 1);
  std::size_t at = 0;
  while (!t.failed) {
    t.starts.push_back(at + mdeout::item_start(p.data() + at, size - at, 0));
    std::int32_t value = untouched;
    const mdeout::parse_result r = mdeout::parse_numbers(p.data() + at, size - at, true, &value, 1);
    if (r.count == 0 && r.failure == mdeout::read_failure::none) break; // no progress: a fault
    if (r.count == 1) t.values.push_back(value);
    add_failure(t, r, at + r.failure_at, at + r.stop);
    at += r.stop;
  }
  return t;
}

inline trace one_by_one_trace(const std::string& text) { return one_by_one_trace(padded(text), text.size()); }

inline mdeout::read_failure as_read_failure(mdeout::problem_kind k) {
  switch (k) {
  case mdeout::problem_kind::input_ends:
    return mdeout::read_failure::input_ends;
  case mdeout::problem_kind::not_a_number:
    return mdeout::read_failure::not_a_number;
  case mdeout::problem_kind::out_of_range:
    return mdeout::read_failure::out_of_range;
  case mdeout::problem_kind::none:
  case mdeout::problem_kind::negative_tar:
  case mdeout::problem_kind::word_outside_table:
    break;
  }
  return mdeout::read_failure::none;
}

// The block road over a sequenced_input, block_bytes at a time, into t; the values come back
// from the placements in order, offsets less the head's length. What the failed read leaves,
// the stop and the item starts are not seen there: they are taken from want. A read error is a
// fault, which `problem` names. t's vectors keep their room, for a caller that runs many roads.
inline void block_trace(const std::string& input, std::size_t block_bytes, const trace& want, trace& t,
                        std::string& problem) {
  sequenced_values v;
  v.read = std::move(t.values);
  read_sequenced(input, block_bytes, v);
  t.values = std::move(v.read);
  if (v.read_error != 0) problem = "read error " + std::to_string(v.read_error);
  t.failed = v.failed_read.kind != mdeout::problem_kind::none;
  t.failure = t.failed ? as_read_failure(v.failed_read.kind) : mdeout::read_failure::none;
  t.failed_at = t.failed ? v.failed_read.offset : 0;
  t.failed_value = want.failed_value;
  t.stop = want.stop;
  t.starts = want.starts;
}

inline const char* name(mdeout::read_failure f) {
  switch (f) {
  case mdeout::read_failure::none:
    return "none";
  case mdeout::read_failure::input_ends:
    return "input_ends";
  case mdeout::read_failure::not_a_number:
    return "not_a_number";
  case mdeout::read_failure::out_of_range:
    return "out_of_range";
  }
  return "?";
}

inline std::string show(const trace& t) {
  std::ostringstream os;
  os << t.values.size() << " values [";
  for (std::size_t i = 0; i < t.values.size(); ++i) os << (i ? " " : "") << t.values[i];
  os << "]";
  if (t.failed) {
    os << " then " << name(t.failure) << " leaving " << t.failed_value << " at " << t.failed_at << ", stop "
       << t.stop;
  } else {
    os << " and no failure";
  }
  os << ", starts [";
  for (std::size_t i = 0; i < t.starts.size(); ++i) os << (i ? " " : "") << t.starts[i];
  os << "]";
  return os.str();
}

} // namespace support
