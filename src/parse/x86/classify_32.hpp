// The classification of a 64-byte window with AVX2, 32 bytes a compare (x86/classify.hpp).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "parse/x86/classify.hpp"

namespace mdeout {
namespace {

// The byte operations of AVX2, by the names classify_by_movemask uses.
struct avx2_bytes {
  using bytes = __m256i;
  static constexpr int width = 32;
  MDEOUT_TARGET static bytes load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const bytes*>(p));
  }
  MDEOUT_TARGET static bytes all(char c) { return _mm256_set1_epi8(c); }
  MDEOUT_TARGET static bytes add(bytes a, bytes b) { return _mm256_add_epi8(a, b); }
  MDEOUT_TARGET static bytes less(bytes a, bytes b) { return _mm256_cmpgt_epi8(b, a); } // signed
  MDEOUT_TARGET static bytes equal(bytes a, bytes b) { return _mm256_cmpeq_epi8(a, b); }
  MDEOUT_TARGET static bytes either(bytes a, bytes b) { return _mm256_or_si256(a, b); }
  MDEOUT_TARGET static std::uint64_t bits(bytes m) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
  }
};

// AVX2: 32 bytes a compare.
MDEOUT_TARGET inline masks classify_32(const unsigned char* p) { return classify_by_movemask<avx2_bytes>(p); }

} // namespace
} // namespace mdeout
