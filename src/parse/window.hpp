// The loop every vector reader shares, written once and included by each target's body
// (x86/vector.hpp, arm/neon.cpp) after it has defined, in namespace
// mdeout::MDEOUT_NAMESPACE::(anonymous):
//   masks classify(const unsigned char* p)         the masks of p[0, 64)
//   std::uint64_t digits_value(const unsigned char* q, unsigned n)   n digits (1 to 10) at q
// and MDEOUT_TARGET, the attribute that compiles a function for the target (may be empty).
//
// The reader takes 64 bytes at a time from the start of the next item. It classifies them into
// bit masks (digits, signs, minus signs, and the bytes a well-formed text may hold: digits,
// the six whitespace bytes and signs), and reads every digit run that ends in view before the
// first unusual byte: a byte that can start no number, a sign not followed by a digit, or the
// end of the text. Such a run is a number on its own, its sign the byte just before it, and all
// between two runs is whitespace: exactly what `>> int` would skip. A run longer than ten
// digits, a value beyond int32, and whatever starts at an unusual byte go to the exact scalar
// read of scalar.hpp, which then fails or reads one item; the vector reader goes on after it.

#include <cstddef>
#include <cstdint>

#include "core/bits.hpp"
#include "parse/reader.hpp"
#include "parse/scalar.hpp"

namespace mdeout {
namespace MDEOUT_NAMESPACE {
namespace {

// Two numbers at once: two independent chains, and one turn of the caller's loop. With AVX2
// too: one 256-bit chain, a number in each half, measured slower on Zen 3 than two 128-bit
// chains, for the lane crossings that fill and split it (vinserti128, vextracti128) lie on
// the path to every second value.
MDEOUT_TARGET inline void digits_values(const unsigned char* q0, unsigned n0, const unsigned char* q1,
                                        unsigned n1, std::uint64_t& v0, std::uint64_t& v1) {
  v0 = digits_value(q0, n0);
  v1 = digits_value(q1, n1);
}

// Clears all but the lowest `keep` set bits of v.
inline std::uint64_t lowest_bits(std::uint64_t v, std::size_t keep) {
  std::uint64_t rest = v;
  for (std::size_t i = 0; i < keep && rest != 0; ++i) rest &= rest - 1;
  return v & ~rest;
}

MDEOUT_TARGET parse_result parse_vector(const char* text, std::size_t size, bool at_end_of_input,
                                        std::int32_t* out, std::size_t max_count) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = begin + size;
  const unsigned char* p = begin;
  parse_result result;
  std::size_t count = 0;
  constexpr std::uint64_t last_byte = std::uint64_t{1} << 63;
  while (count < max_count) {
    // p <= end, so p + 64 lies within the padding (read_padding).
    const masks m = classify(p);
    // A sign in the last byte may be followed by a digit out of view: the next window decides.
    std::uint64_t unusual = ~m.known | (m.sign & ~(m.digit >> 1) & ~last_byte);
    const auto left = static_cast<std::size_t>(end - p);
    // Whatever the padding holds counts as unusual. The byte at end is a non-digit (the
    // contract), so a run ending there is still seen to end.
    if (left < 64) unusual |= ~std::uint64_t{0} << left;
    // Bit e: byte e is the non-digit after a run. Only those up to the first unusual byte;
    // 2 << 63 is 0, so the mask is all ones when that byte is the last one.
    std::uint64_t ends = (m.digit << 1) & ~m.digit;
    ends &= (std::uint64_t{2} << (unusual != 0 ? count_trailing_zero_bits(unusual) : 63)) - 1;
    // p is an item boundary, never inside a run, so a run at bit 0 really starts there.
    std::uint64_t starts = m.digit & ~(m.digit << 1);
    const std::uint64_t negative = m.minus << 1; // bit s: the byte before s is a minus
    // Only as many as out has room for; the program always gives room for all.
    if (max_count - count < 64) ends = lowest_bits(ends, max_count - count);
    bool exact_next = ends == 0;
    unsigned stop = 0;
    while (ends != 0) {
      // Two plain numbers at a time while there are two; anything else goes one at a time below.
      const std::uint64_t ends1 = ends & (ends - 1);
      if (ends1 != 0) {
        const std::uint64_t starts1 = starts & (starts - 1);
        const unsigned s0 = count_trailing_zero_bits(starts);
        const unsigned s1 = count_trailing_zero_bits(starts1);
        const unsigned n0 = count_trailing_zero_bits(ends) - s0;
        const unsigned e1 = count_trailing_zero_bits(ends1);
        const unsigned n1 = e1 - s1;
        if (n0 <= 10 && n1 <= 10) {
          std::uint64_t m0 = 0;
          std::uint64_t m1 = 0;
          digits_values(p + s0, n0, p + s1, n1, m0, m1);
          const std::uint64_t minus0 = (negative >> s0) & 1;
          const std::uint64_t minus1 = (negative >> s1) & 1;
          if (m0 <= scalar::int32_max + minus0 && m1 <= scalar::int32_max + minus1) {
            const auto v0 = static_cast<std::int64_t>(m0);
            const auto v1 = static_cast<std::int64_t>(m1);
            out[count] = static_cast<std::int32_t>(minus0 != 0 ? -v0 : v0);
            out[count + 1] = static_cast<std::int32_t>(minus1 != 0 ? -v1 : v1);
            count += 2;
            stop = e1;
            starts = starts1 & (starts1 - 1);
            ends = ends1 & (ends1 - 1);
            continue;
          }
        }
      }
      const unsigned s = count_trailing_zero_bits(starts);
      const unsigned e = count_trailing_zero_bits(ends);
      const unsigned n = e - s;
      if (n > 10) {
        exact_next = true; // leading zeros or out of range: the scalar read knows
        break;
      }
      const std::uint64_t magnitude = digits_value(p + s, n);
      const std::uint64_t minus = (negative >> s) & 1;
      if (magnitude > scalar::int32_max + minus) {
        exact_next = true; // the scalar read reports it
        break;
      }
      // In 64 bits: -2147483648 has no positive int32 counterpart.
      const auto signed_magnitude = static_cast<std::int64_t>(magnitude);
      out[count++] = static_cast<std::int32_t>(minus != 0 ? -signed_magnitude : signed_magnitude);
      stop = e;
      starts &= starts - 1;
      ends &= ends - 1;
    }
    p += stop;
    if (exact_next) {
      if (!scalar::read_one(begin, p, end, at_end_of_input, out + count, result)) break;
      ++count;
    }
  }
  result.count = count;
  result.stop = static_cast<std::size_t>(p - begin);
  return result;
}

} // namespace
} // namespace MDEOUT_NAMESPACE
} // namespace mdeout
