// The pick of a block's reported records with AVX-512 F: eight records a step, each a 64-bit lane
// (its ip in the low half, its word in the high), chosen by two compares and one compress. Picked
// where the CPU has it (vector_pick_for, at the end); pick_records is built and tested beside it
// everywhere.
#include "run/route_pick.hpp"

// GCC 12's own AVX-512 header makes its "undefined" vectors by self-initialisation, which its
// -Wmaybe-uninitialized (or -Wuninitialized, by the optimisation level) then reports inside the
// intrinsics once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "core/words.hpp"

// POPCNT and BMI1 (tzcnt) come with every CPU that detect_cpu credits with AVX-512 BW.
#define MDEOUT_TARGET __attribute__((target("avx512f,popcnt,bmi")))

namespace mdeout {
namespace {

struct pick_state {
  std::size_t n = 0; // records written to out
  std::size_t outside = 0;
  std::size_t first_outside;
};

// Picks the records of one vector, record `at` first. Lanes loaded as zeros past the values'
// end hold word 0, which is in the table and not reported: neither picked nor counted.
MDEOUT_TARGET inline void pick_vector(pick_state& p, std::int32_t* out, __m512i v, std::size_t at) {
  const __m512i word = _mm512_srli_epi64(v, 32); // the word as an unsigned 32-bit value
  // is_reported: word - 1 < 110 unsigned; word 0 wraps to 2^64 - 1 here, as 2^32 - 1 there.
  const __mmask8 reported = _mm512_cmplt_epu64_mask(_mm512_sub_epi64(word, _mm512_set1_epi64(first_reported)),
                                                    _mm512_set1_epi64(last_reported - first_reported + 1));
  const __mmask8 outside = _mm512_cmpge_epu64_mask(word, _mm512_set1_epi64(table_words));
  // All eight lanes are stored, those past the count to be overwritten: the compress to memory
  // is slow on some CPUs.
  _mm512_storeu_si512(out + 2 * p.n, _mm512_maskz_compress_epi64(reported, v));
  p.n += static_cast<std::size_t>(_mm_popcnt_u32(reported));
  // Rare in any input: words outside the table are problems.
  if (outside != 0) {
    if (p.outside == 0) p.first_outside = at + static_cast<std::size_t>(_tzcnt_u32(outside));
    p.outside += static_cast<std::size_t>(_mm_popcnt_u32(outside));
  }
}

MDEOUT_TARGET picked_records pick_avx512(const std::int32_t* pairs, std::size_t records, std::int32_t* out) {
  pick_state p{0, 0, records};
  std::size_t k = 0;
  // Two vectors a step: their loads and compares do not wait on each other.
  for (; k + 16 <= records; k += 16) {
    const __m512i a = _mm512_loadu_si512(pairs + 2 * k);
    const __m512i b = _mm512_loadu_si512(pairs + 2 * k + 16);
    pick_vector(p, out, a, k);
    pick_vector(p, out, b, k + 8);
  }
  for (; k < records; k += 8) {
    const std::size_t left = records - k < 8 ? records - k : 8;
    // A masked load reads nothing of the lanes left out, so it never passes the values' end.
    const auto lanes = static_cast<__mmask8>((1u << left) - 1);
    pick_vector(p, out, _mm512_maskz_loadu_epi64(lanes, pairs + 2 * k), k);
  }
  return {p.n, p.outside, p.first_outside};
}

} // namespace

// AVX-512 F is in every CPU that detect_cpu credits with AVX-512 BW, its state saved.
pick_function vector_pick_for(const cpu_features& cpu) { return cpu.avx512bw ? pick_avx512 : nullptr; }

} // namespace mdeout
