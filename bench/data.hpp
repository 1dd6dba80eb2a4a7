// The benchmark's data sets: seeded records "ip word", one a line, made the same way by the
// generator and by the micro-benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

// splitmix64, read by index: record i always gets the same value, so the data can be made in
// two passes or by many threads at once and stay identical.
inline std::uint64_t random_at(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A value in [0, range) from 32 random bits, without division.
inline std::uint32_t below(std::uint32_t bits, std::uint32_t range) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(bits) * range) >> 32);
}

struct shape {
  char name = 'B';
  std::uint64_t records = 0;  // at scale 1
  std::uint32_t ip_range = 0; // 0: the full int32 range
  std::int32_t word_low = 0;
  std::int32_t word_high = 0;
  std::int64_t fixed_tar = -1; // -1: tar at the median distinct count of words 1..110
};

// A: dense ips and only reported words; B: sparse ips, every word of the table; C: B at five
// times the size; D: B with a tar that saturates words early; E: sparse ips, only reported
// words, the most distinct pairs to hold.
inline bool find_shape(char name, shape& s) {
  switch (name) {
  case 'A':
    s = {'A', 10000000, 1000000, 1, 110, -1};
    return true;
  case 'B':
    s = {'B', 10000000, 0, 0, 1009, -1};
    return true;
  case 'C':
    s = {'C', 50000000, 0, 0, 1009, -1};
    return true;
  case 'D':
    s = {'D', 10000000, 0, 0, 1009, 1000};
    return true;
  case 'E':
    s = {'E', 10000000, 0, 1, 110, -1};
    return true;
  default:
    return false;
  }
}

struct record {
  std::int32_t ip;
  std::int32_t word;
};

inline record record_at(const shape& s, std::uint64_t seed, std::uint64_t index) {
  const std::uint64_t r = random_at(seed, index);
  const auto low = static_cast<std::uint32_t>(r);
  const auto high = static_cast<std::uint32_t>(r >> 32);
  record out;
  out.ip =
      s.ip_range == 0 ? static_cast<std::int32_t>(low) : static_cast<std::int32_t>(below(low, s.ip_range));
  const auto words = static_cast<std::uint32_t>(s.word_high - s.word_low + 1);
  out.word = s.word_low + static_cast<std::int32_t>(below(high, words));
  return out;
}

// Writes v in decimal at p; returns the end. Two digits at a time from a table.
inline char* put_int(char* p, std::int32_t v) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::uint32_t u = static_cast<std::uint32_t>(v);
  if (v < 0) {
    *p++ = '-';
    u = 0u - u;
  }
  char digits[10];
  char* d = digits + 10;
  while (u >= 100) {
    const std::uint32_t two = (u % 100) * 2;
    u /= 100;
    d -= 2;
    std::memcpy(d, pairs + two, 2);
  }
  if (u >= 10) {
    d -= 2;
    std::memcpy(d, pairs + u * 2, 2);
  } else {
    *--d = static_cast<char>('0' + u);
  }
  const auto length = static_cast<std::size_t>(digits + 10 - d);
  std::memcpy(p, d, length);
  return p + length;
}

// At most this many bytes a record: "-2147483648 1009\n".
constexpr std::size_t max_record_bytes = 17;

// Formats records [first, first + count) at p; returns the end.
inline char* put_records(char* p, const shape& s, std::uint64_t seed, std::uint64_t first,
                         std::uint64_t count) {
  for (std::uint64_t i = first; i < first + count; ++i) {
    const record r = record_at(s, seed, i);
    p = put_int(p, r.ip);
    *p++ = ' ';
    p = put_int(p, r.word);
    *p++ = '\n';
  }
  return p;
}

} // namespace bench
