// Bit tricks shared by the reader and the table.
#pragma once

#include <cstdint>

namespace mdeout {

// v must not be 0.
inline unsigned count_trailing_zero_bits(std::uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_ctzll(v));
#else
  unsigned n = 0;
  while ((v & 1u) == 0) {
    v >>= 1;
    ++n;
  }
  return n;
#endif
}

// v must not be 0.
inline unsigned count_leading_zero_bits(std::uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_clzll(v));
#else
  unsigned n = 0;
  while ((v & (std::uint64_t{1} << 63)) == 0) {
    v <<= 1;
    ++n;
  }
  return n;
#endif
}

} // namespace mdeout
