// The reference the reader is held to: std::istringstream >> int in the classic locale, one
// extraction at a time up to the first failure, which every text reaches (at the latest, at
// its end). Shared by the reader test and the reader fuzzer. It uses nothing of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "parse/reader.hpp"

namespace support {

// What each read's target holds before it: a value no short input spells by chance, so that a
// failure which leaves the target alone is told from one that sets it.
constexpr std::int32_t untouched = -1234567;

struct stream_reads {
  std::vector<std::int32_t> values;  // the reads that succeeded, in order
  std::vector<std::uint64_t> starts; // where each item starts, after its whitespace; the failed one last
  mdeout::read_failure failure = mdeout::read_failure::none;
  std::int32_t failed_value = untouched; // what the failed read left in its target
  std::uint64_t failed_at = 0;           // where the failed item starts
  std::uint64_t stop = 0;                // the stream's position after the failed read
};

inline std::uint64_t stream_position(std::istringstream& in) {
  return static_cast<std::uint64_t>(in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in));
}

inline stream_reads read_stream(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  const std::locale& c = std::locale::classic();
  stream_reads r;
  for (;;) {
    // The stream skips its whitespace inside the read; the item starts after it.
    auto at = static_cast<std::size_t>(stream_position(in));
    while (at < text.size() && std::isspace(text[at], c)) ++at;
    r.starts.push_back(at);
    int v = untouched;
    in >> v;
    if (!in.fail()) {
      r.values.push_back(v);
      continue;
    }
    // The value left behind tells the three failures apart.
    r.failure = v == untouched ? mdeout::read_failure::input_ends
                : v == 0       ? mdeout::read_failure::not_a_number
                               : mdeout::read_failure::out_of_range;
    r.failed_value = v;
    r.failed_at = at;
    r.stop = stream_position(in);
    return r;
  }
}

} // namespace support
