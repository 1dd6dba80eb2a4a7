// The words a record may name and the words the report covers.
#pragma once

#include <cstdint>

namespace mdeout {

constexpr int table_words = 1010; // a word must lie in 0..1009
constexpr int first_reported = 1; // the report covers the words 1..110 only
constexpr int last_reported = 110;

inline bool is_reported(std::int32_t word) {
  // Subtracted unsigned: word - 1 overflows int32 for the lowest word.
  return static_cast<std::uint32_t>(word) - static_cast<std::uint32_t>(first_reported) <
         static_cast<std::uint32_t>(last_reported - first_reported + 1);
}

inline bool in_table(std::int32_t word) {
  return static_cast<std::uint32_t>(word) < static_cast<std::uint32_t>(table_words);
}

} // namespace mdeout
