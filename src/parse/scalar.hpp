// One read of the exact integer reader, byte by byte where it must be and eight digits at a time
// where it can: the portable reader is a loop of it, and the vector readers fall back to it for
// anything unusual. No intrinsics here, so every implementation file may include it.
#pragma once

#include <cstdint>
#include <limits>

#include "core/bits.hpp"
#include "parse/reader.hpp"

namespace mdeout {

// The largest int32, as the 64-bit magnitude every reader compares against.
constexpr std::uint64_t int32_max = std::numeric_limits<std::int32_t>::max();

namespace scalar {

// Assembled byte by byte so that the first character is the low byte on any platform;
// compilers turn this into one load on little-endian machines.
inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// How many of the 8 bytes, from the first, are decimal digits. A byte with its high bit set
// may carry into the next byte, but only bytes after the first non-digit can be disturbed.
inline unsigned leading_digits(std::uint64_t v) {
  const std::uint64_t a = v ^ 0x3030303030303030ULL;
  const std::uint64_t non_digit = ((a + 0x7676767676767676ULL) | a) & 0x8080808080808080ULL;
  return non_digit == 0 ? 8u : count_trailing_zero_bits(non_digit) / 8;
}

// The value of the first `digits` bytes of v (1 to 8 of them, all decimal digits). Eight digits
// in one 64-bit word by three multiplies: the technique of fast_float's
// parse_eight_digits_unrolled (fast_float, Apache-2.0/MIT/BSL-1.0), written here for a count of
// digits that the shift makes up to eight with leading zeros.
inline std::uint64_t word_digits_value(std::uint64_t v, unsigned digits) {
  v <<= 8 * (8 - digits); // the missing digits become leading zeros
  v &= 0x0F0F0F0F0F0F0F0FULL;
  v = (v * 10) + (v >> 8); // each byte pair's first byte times 10 plus the second, in the second
  // 100 + (1000000 << 32) and 1 + (10000 << 32): pairs to fours to eights in two multiplies.
  return (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
          (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
         32;
}

// One read at p, an item boundary, as `>> int` does it. On success the value goes to *out, p
// moves past the digits and the result is true. Otherwise p is left where the stream stops,
// result gets the failure (none when a block that is not the end of the input runs out), and
// the result is false. Needs the contract of parse_numbers: no number runs past end.
inline bool read_one(const unsigned char* begin, const unsigned char*& p, const unsigned char* end,
                     bool at_end_of_input, std::int32_t* out, parse_result& result) {
  while (p < end && is_space(*p)) ++p;
  if (p == end) {
    if (at_end_of_input) {
      result.failure = read_failure::input_ends;
      result.failure_at = static_cast<std::size_t>(end - begin);
    }
    return false;
  }
  const unsigned char* const item = p;
  const bool negative = *p == '-';
  if (negative || *p == '+') ++p;

  const unsigned char* const digits = p;
  std::uint64_t v = load8(p);
  const unsigned first = leading_digits(v);
  if (first == 0) {
    // The sign, if any, is consumed, exactly as the stream does.
    result.failure = read_failure::not_a_number;
    result.failure_at = static_cast<std::size_t>(item - begin);
    result.failure_value = 0;
    return false;
  }
  std::uint64_t magnitude = word_digits_value(v, first);
  p += first;
  if (first == 8) {
    v = load8(p);
    const unsigned more = leading_digits(v);
    if (more <= 2) {
      if (more > 0) magnitude = magnitude * (more == 1 ? 10 : 100) + word_digits_value(v, more);
      p += more;
    } else {
      // Eleven digits or more: only leading zeros can keep this in range.
      const unsigned char* q = digits;
      while (q < end && *q == '0') ++q;
      const unsigned char* const significant = q;
      while (q < end && is_digit(*q)) ++q;
      p = q;
      if (q - significant > 10) {
        magnitude = int32_max + 2; // beyond both bounds
      } else {
        magnitude = 0;
        for (const unsigned char* d = significant; d < q; ++d) magnitude = magnitude * 10 + (*d - '0');
      }
    }
  }
  // Only where the contract broke, as when a mapped file's bytes change under the reader (a
  // digit where the byte at end was not): no read then starts past end, so every load stays
  // within the padding, whatever the bytes do.
  if (p > end) p = end;
  if (magnitude > int32_max + (negative ? 1u : 0u)) {
    result.failure = read_failure::out_of_range;
    result.failure_at = static_cast<std::size_t>(item - begin);
    result.failure_value =
        negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    return false;
  }
  // Negation in 64 bits: -2147483648 has no positive int32 counterpart.
  *out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                            : static_cast<std::int64_t>(magnitude));
  return true;
}

} // namespace scalar
} // namespace mdeout
