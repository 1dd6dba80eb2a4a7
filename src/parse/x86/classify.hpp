// The x86 readers' classification of a 64-byte window into masks, at the three widths the
// instruction sets give: each reader's file calls the one its target has. Each reads p[0, 64):
// the caller guarantees those bytes are readable (read_padding). Everything here has internal
// linkage; the functions a file does not call are never compiled for its target.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "parse/lanes.hpp"

namespace mdeout {
namespace {

// Unsigned range tests with signed byte compares: x + (128 - low) moves [low, low + n) to the
// bottom of the signed range, [-128, -128 + n).
constexpr char digit_shift = static_cast<char>(128 - '0');
constexpr char digit_limit = static_cast<char>(-128 + 10);
constexpr char space_shift = static_cast<char>(128 - '\t'); // \t \n \v \f \r are 9 to 13
constexpr char space_limit = static_cast<char>(-128 + 5);

MDEOUT_TARGET inline std::uint64_t bits(__m128i m) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(m));
}
MDEOUT_TARGET inline std::uint64_t bits(__m256i m) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

// SSE2: 16 bytes a compare, then movemask.
MDEOUT_TARGET inline masks classify_16(const unsigned char* p) {
  masks m;
  for (int quarter = 0; quarter < 4; ++quarter) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * quarter));
    const __m128i digit =
        _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(digit_shift)), _mm_set1_epi8(digit_limit));
    const __m128i space =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')),
                     _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(space_shift)), _mm_set1_epi8(space_limit)));
    const __m128i minus = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
    const __m128i sign = _mm_or_si128(minus, _mm_cmpeq_epi8(x, _mm_set1_epi8('+')));
    const int at = 16 * quarter;
    m.digit |= bits(digit) << at;
    m.sign |= bits(sign) << at;
    m.minus |= bits(minus) << at;
    m.known |= bits(_mm_or_si128(_mm_or_si128(digit, space), sign)) << at;
  }
  return m;
}

// AVX2: 32 bytes a compare, then movemask.
MDEOUT_TARGET inline masks classify_32(const unsigned char* p) {
  masks m;
  for (int half = 0; half < 2; ++half) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
    const __m256i digit =
        _mm256_cmpgt_epi8(_mm256_set1_epi8(digit_limit), _mm256_add_epi8(x, _mm256_set1_epi8(digit_shift)));
    const __m256i space = _mm256_or_si256(
        _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')),
        _mm256_cmpgt_epi8(_mm256_set1_epi8(space_limit), _mm256_add_epi8(x, _mm256_set1_epi8(space_shift))));
    const __m256i minus = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('-'));
    const __m256i sign = _mm256_or_si256(minus, _mm256_cmpeq_epi8(x, _mm256_set1_epi8('+')));
    const int at = 32 * half;
    m.digit |= bits(digit) << at;
    m.sign |= bits(sign) << at;
    m.minus |= bits(minus) << at;
    m.known |= bits(_mm256_or_si256(_mm256_or_si256(digit, space), sign)) << at;
  }
  return m;
}

// AVX-512 BW: the 64 bytes one load, each compare the window's 64-bit mask at once, unsigned
// (x - low < n tests [low, low + n)). From the bytes already loaded, for a reader that keeps them.
MDEOUT_TARGET inline masks classify_64(__m512i x) {
  masks m;
  m.digit = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
  const std::uint64_t space =
      _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(' ')) |
      _mm512_cmplt_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('\t')), _mm512_set1_epi8(5));
  m.minus = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('-'));
  m.sign = m.minus | _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('+'));
  m.known = m.digit | space | m.sign;
  return m;
}

MDEOUT_TARGET inline masks classify_64(const unsigned char* p) { return classify_64(_mm512_loadu_si512(p)); }

} // namespace
} // namespace mdeout
