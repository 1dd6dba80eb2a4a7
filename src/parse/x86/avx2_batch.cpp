// The batch reader with AVX2 (and SSSE3, BMI1, BMI2, POPCNT): four numbers at a time, each
// loaded from its first digit and right-aligned in a 128-bit half by one byte shuffle, two to a
// 256-bit register, converted together by multiply-adds into four 64-bit lanes, signed, checked
// against the int32 bounds and stored in one go. The loop around it is parse/batches.hpp.
#include "parse/implementations.hpp"

#ifdef MDEOUT_READERS_X86

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/bits.hpp"
#include "parse/lanes.hpp"

#if defined(__GNUC__) || defined(__clang__)
#define MDEOUT_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#else
#define MDEOUT_TARGET
#endif
#define MDEOUT_WIDE 1
#define MDEOUT_NAMESPACE avx2_batch
#include "parse/x86/classify.hpp"

namespace mdeout {
namespace avx2_batch {
namespace {

constexpr std::int64_t int32_max = 2147483647;

struct view {}; // the digits are loaded again, from each run's first byte

MDEOUT_TARGET inline unsigned count_set_bits(std::uint64_t v) {
  return static_cast<unsigned>(_mm_popcnt_u64(v));
}
MDEOUT_TARGET inline unsigned highest_bit(std::uint64_t v) {
  return 63u - static_cast<unsigned>(__builtin_clzll(v));
}

// All of a window's runs, four at a time.
inline std::uint64_t first_runs(std::uint64_t ends) { return ends; }

MDEOUT_TARGET inline view look(const unsigned char* p, masks& m) {
  m = classify(p);
  return view{};
}

// 16 bytes from q with the run's n digits (0 to 16) moved to the last n bytes, the rest zero.
// q + 16 stays within the padding: a run starts before the end of the text.
MDEOUT_TARGET inline __m128i right_aligned(const unsigned char* q, unsigned n) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                          _mm_load_si128(reinterpret_cast<const __m128i*>(right_align.lanes[n])));
}

MDEOUT_TARGET inline __m256i two(__m128i low, __m128i high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

MDEOUT_TARGET inline unsigned convert(const view&, const unsigned char* p, const runs& r, std::int32_t* out) {
  std::uint64_t starts = r.starts;
  std::uint64_t ends = r.ends;
  const __m256i digit_bits = _mm256_set1_epi8(0x0F);
  const __m256i lane_bit = _mm256_setr_epi64x(1, 2, 4, 8);
  const __m256i max = _mm256_set1_epi64x(int32_max);
  unsigned done = 0;
  while (done < r.count) {
    const unsigned left = r.count - done;
    const unsigned in_batch = left < 4 ? left : 4;
    __m128i x[4];
    unsigned minus = 0;
    for (unsigned j = 0; j < 4; ++j) {
      // A lane without a run takes no digits (n = 0) and is never stored.
      unsigned s = 0;
      unsigned n = 0;
      if (j < in_batch) {
        s = count_trailing_zero_bits(starts);
        n = count_trailing_zero_bits(ends) - s; // 1 to 10 (batches.hpp)
        starts &= starts - 1;
        ends &= ends - 1;
        minus |= static_cast<unsigned>((r.negative >> s) & 1) << j;
      }
      x[j] = right_aligned(p + s, n);
    }
    // Runs 0 and 2 in one register, 1 and 3 in the other: the pack below interleaves them back
    // into order. Digits '0' to '9' keep their value in the low four bits, zeros stay zero.
    const __m256i a = _mm256_and_si256(two(x[0], x[2]), digit_bits);
    const __m256i b = _mm256_and_si256(two(x[1], x[3]), digit_bits);
    const __m256i pairs_weight = _mm256_set1_epi16(0x010A);     // 10 * first + second
    const __m256i fours_weight = _mm256_set1_epi32(0x00010064); // 100 * first + second
    const __m256i fours_a = _mm256_madd_epi16(_mm256_maddubs_epi16(a, pairs_weight), fours_weight);
    const __m256i fours_b = _mm256_madd_epi16(_mm256_maddubs_epi16(b, pairs_weight), fours_weight);
    // Each four is at most 9999: 16 bits keep it, and 10000 fits a signed 16-bit weight. Per
    // 128-bit half, the fours of a's run, then of b's: each 64-bit lane gets the high eight
    // digits of one run (at most 99) in its low half and the low eight in its high half.
    const __m256i eights =
        _mm256_madd_epi16(_mm256_packus_epi32(fours_a, fours_b), _mm256_set1_epi32(0x00012710));
    const __m256i magnitude = _mm256_add_epi64(_mm256_mul_epu32(eights, _mm256_set1_epi64x(100000000)),
                                               _mm256_srli_epi64(eights, 32));
    // All ones in the lanes of negative runs. Magnitudes stay below 10^10, so signed 64-bit
    // compares are exact.
    const __m256i negative =
        _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(minus), lane_bit), lane_bit);
    const __m256i limit = _mm256_sub_epi64(max, negative); // 2^31 for a minus
    const unsigned beyond =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(magnitude, limit)))) &
        ((1u << in_batch) - 1);
    const __m256i value = _mm256_sub_epi64(_mm256_xor_si256(magnitude, negative), negative);
    // The low 32 bits of each lane, in order.
    const __m128i values =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(value, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    if (beyond == 0 && in_batch == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), values);
      done += 4;
      continue;
    }
    // Fewer than four, or one beyond int32: only those before it are written.
    const unsigned take = beyond != 0 ? count_trailing_zero_bits(beyond) : in_batch;
    alignas(16) std::int32_t all[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(all), values);
    std::memcpy(out + done, all, take * sizeof(std::int32_t));
    done += take;
    if (beyond != 0) break;
  }
  return done;
}

} // namespace
} // namespace avx2_batch
} // namespace mdeout

#include "parse/batches.hpp"

namespace mdeout {

parse_result avx2_batch::parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                               std::size_t max_count) {
  return parse_batches(text, size, at_end_of_input, out, max_count);
}

} // namespace mdeout

#endif
