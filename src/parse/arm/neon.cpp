// The vector reader with NEON, which every AArch64 CPU has: 16-byte classification, the
// masks gathered by pairwise adds (NEON has no movemask), digits right-aligned by one table
// lookup and paired by widening pairwise adds. The loop around them is parse/driver.hpp, with
// parse/pairs.hpp.
#include <arm_neon.h>

#include <cstdint>

#include "parse/lanes.hpp"
#include "parse/pairs.hpp"

namespace mdeout {
namespace {

// Bit i of each byte lane i % 8: after three pairwise adds, byte k of the result holds the
// bits of bytes 8k to 8k + 7 of the 64, each lane a distinct bit, so the adds never carry.
alignas(16) constexpr std::uint8_t lane_bit[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};

// Bit i: byte i of the four 16-byte compare results (0xFF or 0) is set.
inline std::uint64_t bits(uint8x16_t m0, uint8x16_t m1, uint8x16_t m2, uint8x16_t m3) {
  const uint8x16_t weight = vld1q_u8(lane_bit);
  const uint8x16_t s01 = vpaddq_u8(vandq_u8(m0, weight), vandq_u8(m1, weight));
  const uint8x16_t s23 = vpaddq_u8(vandq_u8(m2, weight), vandq_u8(m3, weight));
  const uint8x16_t s = vpaddq_u8(s01, s23);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s, s)), 0);
}

// Reads p[0, 64): the caller guarantees those bytes are readable (read_padding).
inline masks classify(const unsigned char* p) {
  uint8x16_t digit[4];
  uint8x16_t sign[4];
  uint8x16_t minus[4];
  uint8x16_t known[4];
  for (int i = 0; i < 4; ++i) {
    const uint8x16_t x = vld1q_u8(p + 16 * i);
    // Unsigned range tests: x - low wraps below low, so one compare tests [low, low + n).
    digit[i] = vcltq_u8(vsubq_u8(x, vdupq_n_u8('0')), vdupq_n_u8(10));
    const uint8x16_t space =
        vorrq_u8(vceqq_u8(x, vdupq_n_u8(' ')), vcltq_u8(vsubq_u8(x, vdupq_n_u8('\t')), vdupq_n_u8(5)));
    minus[i] = vceqq_u8(x, vdupq_n_u8('-'));
    sign[i] = vorrq_u8(minus[i], vceqq_u8(x, vdupq_n_u8('+')));
    known[i] = vorrq_u8(vorrq_u8(digit[i], space), sign[i]);
  }
  masks m;
  m.digit = bits(digit[0], digit[1], digit[2], digit[3]);
  m.sign = bits(sign[0], sign[1], sign[2], sign[3]);
  m.minus = bits(minus[0], minus[1], minus[2], minus[3]);
  m.known = bits(known[0], known[1], known[2], known[3]);
  return m;
}

alignas(16) constexpr std::uint8_t ten_one[16] = {10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1};
alignas(16) constexpr std::uint16_t hundred_one[8] = {100, 1, 100, 1, 100, 1, 100, 1};
alignas(16) constexpr std::uint32_t ten_thousand_one[4] = {10000, 1, 10000, 1};

// The value of the n digits at q (1 <= n <= 10). Reads q[0, 16): bytes past the digits lie in
// the 64 bytes the caller classified, or in the padding after them, and are shuffled away.
inline std::uint64_t digits_value(const unsigned char* q, unsigned n) {
  uint8x16_t x = vsubq_u8(vld1q_u8(q), vdupq_n_u8('0'));
  // Now a 16-digit number with n significant digits, the first digit first.
  x = vqtbl1q_u8(x, vld1q_u8(right_align.lanes[n]));
  // Each digit times 10 fits a byte; each pair is at most 99, each four at most 9999, so every
  // product below fits its lane before the widening add.
  const uint16x8_t pairs = vpaddlq_u8(vmulq_u8(x, vld1q_u8(ten_one)));
  const uint32x4_t fours = vpaddlq_u16(vmulq_u16(pairs, vld1q_u16(hundred_one)));
  const uint64x2_t eights = vpaddlq_u32(vmulq_u32(fours, vld1q_u32(ten_thousand_one)));
  return vgetq_lane_u64(eights, 0) * 100000000u + vgetq_lane_u64(eights, 1);
}

using strategy = pairs<classify, digits_value>;

} // namespace
} // namespace mdeout

#include "parse/entry.hpp"
