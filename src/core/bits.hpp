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

// v must not be 0. A builtin of every compiler this program is built with, as above.
inline unsigned count_leading_zero_bits(std::uint64_t v) { return static_cast<unsigned>(__builtin_clzll(v)); }

} // namespace mdeout
