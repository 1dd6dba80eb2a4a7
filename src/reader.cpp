#include "reader.hpp"

#include "bits.hpp"

#include <limits>

namespace mdeout {
namespace {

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

// The value of the first `digits` bytes of v (1 to 8 of them, all decimal digits).
inline std::uint64_t digits_value(std::uint64_t v, unsigned digits) {
  v <<= 8 * (8 - digits); // the missing digits become leading zeros
  v &= 0x0F0F0F0F0F0F0F0FULL;
  v = (v * 10) + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
          (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
         32;
}

constexpr std::uint64_t pow10[3] = {1, 10, 100};
constexpr std::uint64_t int32_max = std::numeric_limits<std::int32_t>::max();

} // namespace

parse_result parse_numbers(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                           std::size_t max_count) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = begin + size;
  const unsigned char* p = begin;
  parse_result result;
  std::size_t count = 0;
  while (count < max_count) {
    while (p < end && is_space(*p)) ++p;
    if (p == end) {
      if (at_end_of_input) {
        result.failure = read_failure::end_of_input;
        result.failure_at = size;
      }
      break;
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
      p = digits;
      break;
    }
    std::uint64_t magnitude = digits_value(v, first);
    p += first;
    if (first == 8) {
      v = load8(p);
      const unsigned more = leading_digits(v);
      if (more <= 2) {
        if (more > 0) magnitude = magnitude * pow10[more] + digits_value(v, more);
        p += more;
      } else {
        // Eleven digits or more: only leading zeros can keep this in range.
        const unsigned char* q = digits;
        while (*q == '0') ++q;
        const unsigned char* const significant = q;
        while (is_digit(*q)) ++q;
        p = q;
        if (q - significant > 10) {
          magnitude = int32_max + 2; // beyond both bounds
        } else {
          magnitude = 0;
          for (const unsigned char* d = significant; d < q; ++d) magnitude = magnitude * 10 + (*d - '0');
        }
      }
    }
    if (magnitude > int32_max + (negative ? 1u : 0u)) {
      result.failure = read_failure::out_of_range;
      result.failure_at = static_cast<std::size_t>(item - begin);
      result.failure_value =
          negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
      break;
    }
    // Negation in 64 bits: -2147483648 has no positive int32 counterpart.
    out[count++] = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                                      : static_cast<std::int64_t>(magnitude));
  }
  result.count = count;
  result.stop = static_cast<std::size_t>(p - begin);
  return result;
}

std::size_t item_start(const char* text, std::size_t size, std::size_t index) {
  std::size_t at = 0;
  if (index > 0) {
    // Values are discarded one at a time; only the stop position matters here.
    std::int32_t scratch = 0;
    for (std::size_t i = 0; i < index; ++i) {
      const parse_result r = parse_numbers(text + at, size - at, false, &scratch, 1);
      at += r.stop;
      if (r.count == 0) return at;
    }
  }
  while (at < size && is_space(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

} // namespace mdeout
