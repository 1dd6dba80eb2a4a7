// The batch reader with AVX2 (and SSSE3, BMI1, BMI2, POPCNT): up to eight numbers a window, each
// loaded from its first digit and right-aligned in a 128-bit half by one byte shuffle, two to a
// 256-bit register, converted four at a time by multiply-adds into 64-bit lanes, signed,
// checked against the int32 bounds and stored in one go. The loop around it is parse/driver.hpp, with
// parse/batches.hpp.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/bits.hpp"
#include "parse/batches.hpp"
#include "parse/lanes.hpp"
#include "parse/scalar.hpp"
#include "parse/x86/classify_32.hpp"

namespace mdeout {
namespace {

struct view {}; // the digits are loaded again, from each run's first byte

// At most eight runs a window, as two groups of four lanes: the same work whatever the count,
// so that no branch depends on it. A window of short numbers is taken again from the end of
// the eighth run.
MDEOUT_TARGET inline std::uint64_t first_runs(std::uint64_t ends) {
  // Without PDEP, slow on some CPUs that have it: the eighth end is the lowest one left once
  // seven are cleared, and e ^ (e - 1) keeps the bits up to it, or all when there is none.
  std::uint64_t rest = ends;
  for (int i = 0; i < 7; ++i) rest = _blsr_u64(rest);
  return ends & (rest ^ (rest - 1));
}

MDEOUT_TARGET inline view look(const unsigned char* p, masks& m) {
  m = classify_32(p);
  return view{};
}

MDEOUT_TARGET inline __m256i two(__m128i low, __m128i high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Four runs, each as 16 bytes whose last n bytes are its digits and the rest zeros (two runs a
// register: a holds runs 0 and 2, b runs 1 and 3), to their magnitudes in four 64-bit lanes,
// in order.
MDEOUT_TARGET inline __m256i magnitudes(__m256i a, __m256i b) {
  // Digits '0' to '9' keep their value in the low four bits, zeros stay zero.
  const __m256i digit_bits = _mm256_set1_epi8(0x0F);
  const __m256i pairs_weight = _mm256_set1_epi16(0x010A);     // 10 * first + second
  const __m256i fours_weight = _mm256_set1_epi32(0x00010064); // 100 * first + second
  const __m256i fours_a =
      _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(a, digit_bits), pairs_weight), fours_weight);
  const __m256i fours_b =
      _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(b, digit_bits), pairs_weight), fours_weight);
  // Each four is at most 9999: 16 bits keep it, and 10000 fits a signed 16-bit weight. Per
  // 128-bit half, the fours of a's run, then of b's: each 64-bit lane gets the high eight
  // digits of one run (at most 99) in its low half and the low eight in its high half.
  const __m256i eights =
      _mm256_madd_epi16(_mm256_packus_epi32(fours_a, fours_b), _mm256_set1_epi32(0x00012710));
  return _mm256_add_epi64(_mm256_mul_epu32(eights, _mm256_set1_epi64x(100000000)),
                          _mm256_srli_epi64(eights, 32));
}

// The four lanes' values, and in bits 0 to 3 those beyond int32. minus: bit j, run j is negative.
MDEOUT_TARGET inline __m256i values(__m256i magnitude, unsigned minus, unsigned& beyond) {
  const __m256i lane_bit = _mm256_setr_epi64x(1, 2, 4, 8);
  // All ones in the lanes of negative runs. Magnitudes stay below 10^10, so signed 64-bit
  // compares are exact.
  const __m256i negative =
      _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(minus), lane_bit), lane_bit);
  const __m256i limit = _mm256_sub_epi64(_mm256_set1_epi64x(static_cast<std::int64_t>(int32_max)),
                                         negative); // 2^31 for a minus
  beyond =
      static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(magnitude, limit))));
  return _mm256_sub_epi64(_mm256_xor_si256(magnitude, negative), negative);
}

MDEOUT_TARGET inline unsigned convert(const view&, const unsigned char* p, const runs& r, std::int32_t* out) {
  std::uint64_t ends = r.ends;
  // Only the starts of the runs taken, those before the last end, so that starts and ends run
  // out together.
  std::uint64_t starts = r.starts & ((std::uint64_t{1} << highest_bit(ends)) - 1);
  __m128i x[8];
  unsigned minus = 0;
  for (unsigned j = 0; j < 8; ++j) {
    // Past the last run both masks are empty and tzcnt gives 64 for each: such a lane takes
    // no digits (n = 0) from p itself, and is never kept. Otherwise n is 1 to 10 (batches.hpp).
    const auto s = static_cast<unsigned>(_tzcnt_u64(starts)) & 63;
    const auto n = static_cast<unsigned>(_tzcnt_u64(ends) - _tzcnt_u64(starts));
    starts = _blsr_u64(starts);
    ends = _blsr_u64(ends);
    minus |= static_cast<unsigned>((r.negative >> s) & 1) << j;
    // 16 bytes from the run's first digit, the digits moved to the last n; within the
    // padding, since the run starts before the end of the text.
    x[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s)),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(right_align.lanes[n])));
  }
  unsigned beyond_low = 0;
  unsigned beyond_high = 0;
  const __m256i low = values(magnitudes(two(x[0], x[2]), two(x[1], x[3])), minus & 15, beyond_low);
  const __m256i high = values(magnitudes(two(x[4], x[6]), two(x[5], x[7])), minus >> 4, beyond_high);
  // The low 32 bits of each 64-bit lane: per half, two of low's then two of high's (runs 0 1 4
  // 5, then 2 3 6 7), put in order by one permute of 64-bit pieces. The float shuffle moves the
  // bits as they are: no value is read as a float.
  const __m256i packed = _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i all = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
  const unsigned beyond = (beyond_low | (beyond_high << 4)) & ((1u << r.count) - 1);
  const unsigned take = beyond != 0 ? count_trailing_zero_bits(beyond) : r.count;
  if (r.room >= 8) {
    // Lanes past those taken land in out's spare room, and later values overwrite them.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), all);
  } else {
    alignas(32) std::int32_t kept[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(kept), all);
    std::memcpy(out, kept, take * sizeof(std::int32_t));
  }
  return take;
}

// One cursor: two are slower for this reader on Zen 5 (bench/README.md).
using strategy = batches<view, look, first_runs, convert>;

} // namespace
} // namespace mdeout

#include "parse/entry.hpp"
