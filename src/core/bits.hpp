// Bit tricks and rounding shared by every stage.
#pragma once

#include <cstdint>

namespace mdeout {

// v must not be 0. g++, clang++ and MinGW-w64, the compilers this program is built with, all
// have the builtin: one instruction (tzcnt or bsf, rbit and clz on AArch64).
inline unsigned count_trailing_zero_bits(std::uint64_t v) {
  return static_cast<unsigned>(__builtin_ctzll(v));
}

// v rounded up to a multiple of unit (not 0); v + unit - 1 must not overflow.
template <class Unsigned> constexpr Unsigned round_up(Unsigned v, Unsigned unit) {
  return (v + unit - 1) / unit * unit;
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
