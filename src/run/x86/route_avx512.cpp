// The select of a block's reported records with AVX-512 F: eight records a step, each a 64-bit lane
// (its ip in the low half, its word in the high), chosen by two compares and one compress; the
// last few records through select_records. Picked where the CPU has it (vector_select_for, at the
// end); select_records is built and tested beside it everywhere.
#include "run/route_select.hpp"

#include "core/words.hpp"
#include "core/x86_intrinsics.hpp"

// POPCNT and BMI1 (tzcnt) come with every CPU that detect_cpu credits with AVX-512 BW.
#define MDEOUT_TARGET __attribute__((target("avx512f,popcnt,bmi")))

namespace mdeout {
namespace {

struct select_state {
  std::size_t n = 0; // records written to out
  std::size_t outside = 0;
  std::size_t first_outside;
  std::int32_t first_outside_word = 0;
};

// Selects among the 8 records of v, read from pairs at record `at`. The words outside are looked at
// before the store: selecting in place, the store may write over these records.
MDEOUT_TARGET inline void select_vector(select_state& p, const std::int32_t* pairs, std::int32_t* out,
                                        __m512i v, std::size_t at) {
  const __m512i word = _mm512_srli_epi64(v, 32); // the word as an unsigned 32-bit value
  // is_reported: word - 1 < 110 unsigned; word 0 wraps to 2^64 - 1 here, as 2^32 - 1 there.
  const __mmask8 reported = _mm512_cmplt_epu64_mask(_mm512_sub_epi64(word, _mm512_set1_epi64(first_reported)),
                                                    _mm512_set1_epi64(last_reported - first_reported + 1));
  const __mmask8 outside = _mm512_cmpge_epu64_mask(word, _mm512_set1_epi64(table_words));
  // Rare in any input: words outside the table are problems.
  if (outside != 0) {
    if (p.outside == 0) {
      p.first_outside = at + static_cast<std::size_t>(_tzcnt_u32(outside));
      p.first_outside_word = pairs[2 * p.first_outside + 1];
    }
    p.outside += static_cast<std::size_t>(_mm_popcnt_u32(outside));
  }
  // All eight lanes are stored, those past the count to be overwritten (or left past the last
  // record kept): the compress to memory is slow on some CPUs. With n <= at, the store ends
  // at record at + 8 at the latest, so it never passes the vector's own records.
  _mm512_storeu_si512(out + 2 * p.n, _mm512_maskz_compress_epi64(reported, v));
  p.n += static_cast<std::size_t>(_mm_popcnt_u32(reported));
}

MDEOUT_TARGET selected_records select_avx512(const std::int32_t* pairs, std::size_t records,
                                             std::int32_t* out) {
  select_state p{0, 0, records, 0};
  std::size_t k = 0;
  // Two vectors a step, both loaded before either is stored: their loads and compares do not
  // wait on each other.
  for (; k + 16 <= records; k += 16) {
    const __m512i a = _mm512_loadu_si512(pairs + 2 * k);
    const __m512i b = _mm512_loadu_si512(pairs + 2 * k + 16);
    select_vector(p, pairs, out, a, k);
    select_vector(p, pairs, out, b, k + 8);
  }
  // Fewer than 16 left: one at a time, so that no store passes the last record.
  const selected_records rest = select_records(pairs + 2 * k, records - k, out + 2 * p.n);
  if (p.outside == 0 && rest.outside != 0) {
    p.first_outside = k + rest.first_outside;
    p.first_outside_word = rest.first_outside_word;
  }
  return {p.n + rest.reported, p.outside + rest.outside, p.first_outside, p.first_outside_word};
}

} // namespace

// AVX-512 F is in every CPU that detect_cpu credits with AVX-512 BW, its state saved.
select_function vector_select_for(const cpu_features& cpu) { return cpu.avx512bw ? select_avx512 : nullptr; }

} // namespace mdeout
