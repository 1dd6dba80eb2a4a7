// The two forms a word's set takes, and the batch of values that wait to go in. Values are
// ip ^ 0x80000000, so that their unsigned order is the order of the ip values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bits.hpp"
#include "sets/storage.hpp"

namespace mdeout {

inline std::uint32_t key_of(std::int32_t ip) { return static_cast<std::uint32_t>(ip) ^ 0x80000000u; }

// Sorted, distinct values: 4 bytes each, against some 40 for a tree node.
struct array_set {
  set_buffer<std::uint32_t> values;
  std::size_t size = 0;
};

// A dense set: bit k of the words is value base + k; an insert is one bit.
struct bitmap_set {
  set_buffer<std::uint64_t> bits;
  std::uint32_t base = 0; // a multiple of 64
  std::size_t words = 0;  // 64-bit words in use
  std::size_t size = 0;   // bits set
};

// Values not yet merged, unsorted, may repeat. An array set takes every value here; a bitmap
// set only those outside its range; a loose set none.
struct unmerged_values {
  set_buffer<std::uint32_t> values;
  std::size_t size = 0;
  std::size_t limit = 0; // a merge comes when size reaches it
};

// An estimate of how many distinct values a stream holds, in a few hundred bytes: each value's
// hash picks a register and keeps there the most leading zeros seen in the rest of the hash.
// Only ever a guide to the set's form; no count that decides a word comes from it.
constexpr std::size_t sketch_registers = 512;
struct value_sketch {
  unsigned char registers[sketch_registers] = {};
  // No register is below it (registers only rise), so a value whose rank is no more than the
  // floor changes nothing: a vector version may skip it. Raised by raise_floor.
  unsigned char floor = 0;
};

// The hash's two multipliers (odd, their bits well mixed) and the guard bit of its rank: every
// version of the sketch's update uses these.
constexpr std::uint64_t sketch_spread = 0x9E3779B97F4A7C15u;
constexpr std::uint64_t sketch_mix = 0xBF58476D1CE4E5B9u;
constexpr std::uint64_t sketch_rank_guard = std::uint64_t{1} << 8;
constexpr unsigned sketch_register_shift = 55; // the top 9 bits: 2^9 = sketch_registers

inline void note_value(value_sketch& k, std::uint32_t v) {
  // A multiply, a fold of the high half into the low and a second multiply, so that every bit of
  // v moves the top bits of h: a multiply alone leaves values a fixed step apart (a dense run of
  // ips) spread evenly over the registers, and the estimate far too high (a run of 40,000 taken
  // for 72,000); the full 64-bit finaliser measured 4% slower on set E for no better estimate in
  // the sketch test. The top 9 bits of h pick the register, the leading zeros of the rest give
  // the rank (the guard bit keeps it below 56).
  std::uint64_t h = (std::uint64_t{v} + 1) * sketch_spread;
  h = (h ^ (h >> 32)) * sketch_mix;
  const auto at = static_cast<std::size_t>(h >> sketch_register_shift);
  const auto rank = static_cast<unsigned char>(count_leading_zero_bits((h << 9) | sketch_rank_guard) + 1);
  unsigned char& reg = k.registers[at];
  reg = rank > reg ? rank : reg;
}

// The floor up to the lowest register.
inline void raise_floor(value_sketch& k) {
  unsigned char lowest = k.registers[0];
  for (const unsigned char r : k.registers) lowest = r < lowest ? r : lowest;
  k.floor = lowest;
}

// array: sorted and distinct. bitmap: bits. loose: the array's values as they came, unsorted and
// possibly repeated, while the sketch says they are nearly all distinct (sets/conversions.hpp):
// fewer than tar of them, so a loose set has not qualified, and needs no sort to tell.
enum class set_form : unsigned char { array, bitmap, loose };

struct word_set {
  set_form form = set_form::array;
  array_set array;   // in use while form is array or loose
  bitmap_set bitmap; // in use while form is bitmap
  unmerged_values pending;
  value_sketch sketch;        // in use while form is loose
  std::size_t next_check = 0; // loose: the size at which the sketch is read next
  bool qualified = false;     // reached tar: released and fed no more
};

// For a loose set, the values it took, repeats included: at least as many as it holds.
inline std::size_t held_values(const word_set& w) {
  return w.form == set_form::bitmap ? w.bitmap.size : w.array.size;
}

// Asks for the line holding *p to be brought into the cache, for writing. Only a hint: it
// never faults and changes no value. g++, clang++ and MinGW-w64 all have the builtin; where the
// target has no such instruction it compiles to nothing.
inline void prefetch_for_write(const void* p) { __builtin_prefetch(p, 1); }

// 64-bit words in a 64-byte cache line.
constexpr std::size_t words_per_line = 8;

// Reads the bitmap's lines one after the other, so that the inserts that follow find them in
// the cache: in order the processor fetches them ahead, where scattered inserts would wait for
// each line in turn.
inline void load_lines(const bitmap_set& b) {
  std::uint64_t seen = 0;
  for (std::size_t k = 0; k < b.words; k += words_per_line) seen |= b.bits.data[k];
  // The loads are the point; storing what they read keeps the compiler from leaving them out.
  volatile std::uint64_t kept = seen;
  (void)kept;
}

// Sets bit `at` of the bitmap; 1 if it was not set before, else 0.
inline std::size_t set_bit(bitmap_set& b, std::uint32_t at) {
  std::uint64_t& word = b.bits.data[at >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (at & 63);
  const std::size_t added = (word & bit) == 0;
  word |= bit;
  return added;
}

} // namespace mdeout
