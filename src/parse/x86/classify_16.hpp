// The classification of a 64-byte window with SSE2, 16 bytes a compare (x86/classify.hpp).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "parse/x86/classify.hpp"

namespace mdeout {
namespace {

// The byte operations of SSE2, by the names classify_by_movemask uses.
struct sse2_bytes {
  using bytes = __m128i;
  static constexpr int width = 16;
  MDEOUT_TARGET static bytes load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const bytes*>(p));
  }
  MDEOUT_TARGET static bytes all(char c) { return _mm_set1_epi8(c); }
  MDEOUT_TARGET static bytes add(bytes a, bytes b) { return _mm_add_epi8(a, b); }
  MDEOUT_TARGET static bytes less(bytes a, bytes b) { return _mm_cmplt_epi8(a, b); } // signed
  MDEOUT_TARGET static bytes equal(bytes a, bytes b) { return _mm_cmpeq_epi8(a, b); }
  MDEOUT_TARGET static bytes either(bytes a, bytes b) { return _mm_or_si128(a, b); }
  MDEOUT_TARGET static std::uint64_t bits(bytes m) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(m));
  }
};

// SSE2: 16 bytes a compare.
MDEOUT_TARGET inline masks classify_16(const unsigned char* p) { return classify_by_movemask<sse2_bytes>(p); }

} // namespace
} // namespace mdeout
