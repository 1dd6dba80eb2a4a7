// The batch reader with AVX-512 VBMI and VBMI2 (and F, BW, BMI1, BMI2, LZCNT, POPCNT): a window's
// bytes classified by one table lookup (VPERMB), its run ends and starts compressed into byte
// positions (VPCOMPRESSB), then up to eight numbers gathered from the window into 64-bit lanes
// (VPERMB), right-aligned, and converted by multiply-adds. The loop around it is
// parse/driver.hpp, with parse/batches.hpp.
#include "core/x86_intrinsics.hpp"

#include <cstdint>

#include "core/bits.hpp"
#include "parse/batches.hpp"
#include "parse/lanes.hpp"
#include "parse/scalar.hpp"

namespace mdeout {
namespace {

struct byte_table {
  unsigned char b[64];
};

constexpr byte_table make_table(int (*f)(int)) {
  byte_table t{};
  for (int i = 0; i < 64; ++i) t.b[i] = static_cast<unsigned char>(f(i));
  return t;
}

// 0 to 63: the byte positions of a window.
alignas(64) constexpr byte_table position = make_table([](int i) { return i; });
// Byte i belongs to lane i / 8: the index that spreads entry j of a position list over lane j.
alignas(64) constexpr byte_table lane_of = make_table([](int i) { return i / 8; });
// Byte k of a lane takes the digit k - 8 (low) or k - 16 (high) bytes from the run's end: the
// run right-aligned in 16 digits, the low eight in one vector and the high eight in another.
// As bytes these are negative for the first lanes, and a signed compare with the start drops them.
alignas(64) constexpr byte_table low_back = make_table([](int i) { return i % 8 - 8; });
alignas(64) constexpr byte_table high_back = make_table([](int i) { return i % 8 - 16; });

// The class of each byte below 64, where every byte a well-formed text holds lies (digits,
// the six whitespace bytes, the signs), as the bits a byte's highest bit shows one at a time:
// 0x80 a digit, 0x40 any of them, 0x20 a sign, 0x10 a minus.
constexpr int byte_class(int c) {
  const bool digit = c >= '0' && c <= '9';
  const bool space = c == ' ' || (c >= '\t' && c <= '\r');
  const bool sign = c == '+' || c == '-';
  return (digit ? 0x80 : 0) | (digit || space || sign ? 0x40 : 0) | (sign ? 0x20 : 0) | (c == '-' ? 0x10 : 0);
}
alignas(64) constexpr byte_table classes = make_table(byte_class);

struct view {
  __m512i digits; // each byte less '0': the digit values where there are digits
};

// Reads p[0, 64): the caller guarantees those bytes are readable (read_padding). One VPERMB
// looks each byte's class up by its low six bits, and bytes of 64 or more, none of which a
// well-formed text holds, get class 0; each class bit becomes a mask as the byte's highest
// bit, the class added to itself moving the next one up.
MDEOUT_TARGET inline view look(const unsigned char* p, masks& m) {
  const __m512i x = _mm512_loadu_si512(p);
  const __mmask64 below_64 = _mm512_testn_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0xC0)));
  const __m512i c = _mm512_maskz_permutexvar_epi8(below_64, x, _mm512_load_si512(classes.b));
  const __m512i c1 = _mm512_add_epi8(c, c);
  const __m512i c2 = _mm512_add_epi8(c1, c1);
  m.digit = _mm512_movepi8_mask(c);
  m.known = _mm512_movepi8_mask(c1);
  m.sign = _mm512_movepi8_mask(c2);
  m.minus = _mm512_movepi8_mask(_mm512_add_epi8(c2, c2));
  view v;
  v.digits = _mm512_sub_epi8(x, _mm512_set1_epi8('0'));
  return v;
}

// Eight digits a lane (the first in the lowest byte) to their value in the lane's 64 bits.
MDEOUT_TARGET inline __m512i eight_digit_values(__m512i d) {
  const __m512i pairs = _mm512_maddubs_epi16(d, _mm512_set1_epi16(0x010A));      // 10 * first + second
  const __m512i fours = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064)); // 100 * first + second
  return _mm512_add_epi64(_mm512_mul_epu32(fours, _mm512_set1_epi64(10000)), _mm512_srli_epi64(fours, 32));
}

// At most eight runs a window: one batch, with no loop around it. A window of short numbers
// holds more, and is taken again from the end of the eighth.
MDEOUT_TARGET inline std::uint64_t first_runs(std::uint64_t ends) {
  // The eighth end, or 0 if there are fewer; e ^ (e - 1) keeps the bits up to it, or all.
  const std::uint64_t eighth = _pdep_u64(std::uint64_t{1} << 7, ends);
  return ends & (eighth ^ (eighth - 1));
}

MDEOUT_TARGET inline unsigned convert(const view& v, const unsigned char*, const runs& r, std::int32_t* out) {
  const __m512i positions = _mm512_load_si512(position.b);
  // Entry k: where the k-th run ends, and where it starts. Merged into the positions, whose
  // entries past the runs are never read: a compress that zeroes them instead waits for its
  // destination's old value on some CPUs (Zen 4).
  const __m512i end_at = _mm512_mask_compress_epi8(positions, r.ends, positions);
  const __m512i start_at = _mm512_mask_compress_epi8(positions, r.starts, positions);
  const __m512i lanes = _mm512_load_si512(lane_of.b);
  const __m512i e = _mm512_permutexvar_epi8(lanes, end_at);
  const __m512i s = _mm512_permutexvar_epi8(lanes, start_at);
  // Every run has 1 to 10 digits (batches.hpp), so it lies in [e - 16, e), and a byte of the
  // lane takes a digit where its index is at or after the start. Runs end at 1 to 63, so the
  // indices lie in [-15, 63) and compare as signed bytes; VPERMB reads only the low six bits
  // of an index, and the negative ones are masked away.
  const __m512i low_at = _mm512_add_epi8(e, _mm512_load_si512(low_back.b));
  const __m512i high_at = _mm512_add_epi8(e, _mm512_load_si512(high_back.b));
  const __m512i low = _mm512_maskz_permutexvar_epi8(_mm512_cmpge_epi8_mask(low_at, s), low_at, v.digits);
  const __m512i high = _mm512_maskz_permutexvar_epi8(_mm512_cmpge_epi8_mask(high_at, s), high_at, v.digits);
  // The high eight digits are at most two, in the last pair of the lane: at most 99, so their
  // value times 10^8 fits the 64-bit lane.
  const __m512i high_pair = _mm512_srli_epi64(_mm512_maddubs_epi16(high, _mm512_set1_epi16(0x010A)), 48);
  const __m512i magnitude =
      _mm512_add_epi64(eight_digit_values(low), _mm512_mul_epu32(high_pair, _mm512_set1_epi64(100000000)));
  // Bit k: the k-th run is negative. pext keeps the bits at the starts, in order.
  const auto negative = static_cast<__mmask8>(_pext_u64(r.negative, r.starts));
  const __m512i max = _mm512_set1_epi64(static_cast<std::int64_t>(int32_max));
  const __m512i limit = _mm512_mask_add_epi64(max, negative, max, _mm512_set1_epi64(1)); // 2^31 for a minus
  const auto beyond = static_cast<unsigned>(_mm512_cmpgt_epu64_mask(magnitude, limit));
  const __m512i value = _mm512_mask_sub_epi64(magnitude, negative, _mm512_setzero_si512(), magnitude);
  unsigned take = r.count; // 1 to 8
  if ((beyond & ((1u << take) - 1)) != 0) take = count_trailing_zero_bits(beyond);
  // The low 32 bits of each lane, the int32 value; only the lanes taken are written.
  _mm512_mask_storeu_epi32(out, static_cast<__mmask16>((1u << take) - 1),
                           _mm512_castsi256_si512(_mm512_cvtepi64_epi32(value)));
  return take;
}

// Two cursors (driver.hpp): they are faster for this reader on Zen 5 (bench/README.md).
using strategy = batches<view, look, first_runs, convert, true>;

} // namespace
} // namespace mdeout

#include "parse/entry.hpp"
