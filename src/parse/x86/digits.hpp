// The x86 pair readers' conversion of one digit run (1 to 10 digits) to its value, with SSSE3's
// byte shuffle and byte multiply-add or with SSE2 alone: each reader's file calls the one its
// target has. Both read q[0, 16): bytes past the digits lie in the 64 bytes the caller
// classified, or in the padding after them, and are never counted (masked or shuffled away).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "parse/lanes.hpp"

namespace mdeout {
namespace {

// The value of a 16-digit number from its eight pairs (10 * first + second, each at most 99) in
// 16-bit lanes, the first pair first.
MDEOUT_TARGET inline std::uint64_t sixteen_digits(__m128i pairs) {
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064)); // 100 * first + second
  // Each four is at most 9999: 16 bits keep it, and 10000 fits a signed 16-bit weight.
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
  const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  return (both & 0xFFFFFFFFu) * 100000000u + (both >> 32);
}

// SSSE3: the digits right-aligned by one shuffle, then paired by one byte multiply-add.
MDEOUT_TARGET inline std::uint64_t digits_by_shuffle(const unsigned char* q, unsigned n) {
  __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8('0'));
  // Now a 16-digit number with n significant digits, the first digit first.
  x = _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(right_align.lanes[n])));
  // Pairs by one byte multiply-add (the digits as unsigned, the weights signed).
  return sixteen_digits(_mm_maddubs_epi16(x, _mm_set1_epi16(0x010A)));
}

// 16 bytes of 0xFF then 16 of 0: loaded from 16 - n, the first n lanes are kept.
alignas(64) constexpr unsigned char keep_first[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The inverse of an odd number modulo 2^64, by Newton's iteration: each step doubles the
// correct low bits, and a * a = 1 mod 8 gives the first three.
constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

constexpr std::uint64_t power(std::uint64_t base, unsigned e) {
  return e == 0 ? 1 : base * power(base, e - 1);
}

// inverse_of_5_to[k] * 5^k = 1 modulo 2^64, for k up to 15.
constexpr std::uint64_t inverse_of_5_to[16] = {
    inverse(power(5, 0)),  inverse(power(5, 1)),  inverse(power(5, 2)),  inverse(power(5, 3)),
    inverse(power(5, 4)),  inverse(power(5, 5)),  inverse(power(5, 6)),  inverse(power(5, 7)),
    inverse(power(5, 8)),  inverse(power(5, 9)),  inverse(power(5, 10)), inverse(power(5, 11)),
    inverse(power(5, 12)), inverse(power(5, 13)), inverse(power(5, 14)), inverse(power(5, 15))};
static_assert(inverse_of_5_to[15] * power(5, 15) == 1, "an inverse modulo 2^64");

// SSE2 alone: without a byte shuffle the digits stay where they are, and the result is divided
// by the power of ten that their place adds.
MDEOUT_TARGET inline std::uint64_t digits_in_place(const unsigned char* q, unsigned n) {
  __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8('0'));
  x = _mm_and_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep_first + 16 - n)));
  // Lanes 0 to 15 now hold a 16-digit number, the digits first: value * 10^(16 - n).
  const __m128i zero = _mm_setzero_si128();
  const __m128i ten_one = _mm_set1_epi32(0x0001000A);
  // Each pair is at most 99, so packing to 16 bits keeps it.
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(x, zero), ten_one),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), ten_one));
  const std::uint64_t all16 = sixteen_digits(pairs);
  // all16 is value * 2^k * 5^k exactly, so the shift drops only zero bits, and multiplying by
  // the inverse of 5^k divides exactly (below 10^10, the value needs no more than 64 bits).
  const unsigned k = 16 - n;
  return (all16 >> k) * inverse_of_5_to[k];
}

} // namespace
} // namespace mdeout
