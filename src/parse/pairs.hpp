// The pair readers' strategy for the loop of driver.hpp: every run of the window up to the first
// unusual byte, converted two at a time while there are two plain ones, else one at a time.
// Each such reader's file (x86/sse2.cpp, x86/ssse3.cpp, x86/avx2.cpp, x86/avx512.cpp,
// arm/neon.cpp) names its strategy pairs<classify, digits_value>, from its target's kernels:
//   masks classify(const unsigned char* p)                            the masks of p[0, 64)
//   std::uint64_t digits_value(const unsigned char* q, unsigned n)    n digits (1 to 10) at q
// A run of more than ten digits or a value beyond int32 ends the window's conversion there and
// goes to the scalar read.
#pragma once

#include "parse/driver.hpp"

namespace mdeout {
namespace {

template <masks (*classify)(const unsigned char* p),
          std::uint64_t (*digits_value)(const unsigned char* q, unsigned n)>
struct pairs {
  struct view {}; // the digits are loaded again, from each run's first byte
  // One cursor: two are no faster for these readers on Zen 5 (bench/README.md).
  static constexpr bool two_cursors = false;

  MDEOUT_TARGET static view look(const unsigned char* p, masks& m) {
    m = classify(p);
    return view{};
  }

  // Those up to the first unusual byte; 2 << 63 is 0, so the mask is all ones when that byte is
  // the last one.
  MDEOUT_TARGET static std::uint64_t ends_in_view(std::uint64_t ends, std::uint64_t, std::uint64_t unusual) {
    return ends & ((std::uint64_t{2} << (unusual != 0 ? count_trailing_zero_bits(unusual) : 63)) - 1);
  }

  MDEOUT_TARGET static taken take(const view&, const unsigned char* p, const runs& r, std::int32_t* out) {
    std::uint64_t ends = r.ends;
    std::uint64_t starts = r.starts;
    taken t;
    t.exact_next = ends == 0;
    while (ends != 0) {
      // Two plain numbers at a time while there are two: two independent chains, and one turn
      // of the loop. With AVX2 too: one 256-bit chain, a number in each half, is slower on Zen 3
      // than two 128-bit chains, as the lane crossings that fill and split it (vinserti128,
      // vextracti128) lie on the path to every second value.
      const std::uint64_t ends1 = ends & (ends - 1);
      if (ends1 != 0) {
        const std::uint64_t starts1 = starts & (starts - 1);
        const unsigned s0 = count_trailing_zero_bits(starts);
        const unsigned s1 = count_trailing_zero_bits(starts1);
        const unsigned n0 = count_trailing_zero_bits(ends) - s0;
        const unsigned e1 = count_trailing_zero_bits(ends1);
        const unsigned n1 = e1 - s1;
        if (n0 <= 10 && n1 <= 10) {
          const std::uint64_t m0 = digits_value(p + s0, n0);
          const std::uint64_t m1 = digits_value(p + s1, n1);
          const std::uint64_t minus0 = (r.negative >> s0) & 1;
          const std::uint64_t minus1 = (r.negative >> s1) & 1;
          if (m0 <= int32_max + minus0 && m1 <= int32_max + minus1) {
            const auto v0 = static_cast<std::int64_t>(m0);
            const auto v1 = static_cast<std::int64_t>(m1);
            out[t.count] = static_cast<std::int32_t>(minus0 != 0 ? -v0 : v0);
            out[t.count + 1] = static_cast<std::int32_t>(minus1 != 0 ? -v1 : v1);
            t.count += 2;
            t.stop = e1;
            starts = starts1 & (starts1 - 1);
            ends = ends1 & (ends1 - 1);
            continue;
          }
        }
      }
      const unsigned s = count_trailing_zero_bits(starts);
      const unsigned e = count_trailing_zero_bits(ends);
      const unsigned n = e - s;
      if (n > 10) {
        t.exact_next = true; // leading zeros or out of range: the scalar read knows
        break;
      }
      const std::uint64_t magnitude = digits_value(p + s, n);
      const std::uint64_t minus = (r.negative >> s) & 1;
      if (magnitude > int32_max + minus) {
        t.exact_next = true; // the scalar read reports it
        break;
      }
      // In 64 bits: -2147483648 has no positive int32 counterpart.
      const auto signed_magnitude = static_cast<std::int64_t>(magnitude);
      out[t.count++] = static_cast<std::int32_t>(minus != 0 ? -signed_magnitude : signed_magnitude);
      t.stop = e;
      starts &= starts - 1;
      ends &= ends - 1;
    }
    return t;
  }
};

} // namespace
} // namespace mdeout
