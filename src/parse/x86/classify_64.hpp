// The classification of a 64-byte window with AVX-512 BW: one load, each compare the window's
// 64-bit mask at once. Reads p[0, 64): the caller guarantees those bytes are readable
// (read_padding).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "parse/lanes.hpp"

namespace mdeout {
namespace {

// Unsigned compares: x - low < n tests [low, low + n). From the bytes already loaded, for a reader that keeps
// them.
MDEOUT_TARGET inline masks classify_loaded_64(__m512i x) {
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

MDEOUT_TARGET inline masks classify_64(const unsigned char* p) {
  return classify_loaded_64(_mm512_loadu_si512(p));
}

} // namespace
} // namespace mdeout
