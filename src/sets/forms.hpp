// The two forms a word's set takes, and the batch of values that wait to go in. Values are
// ip ^ 0x80000000, so that their unsigned order is the order of the ip values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sets/storage.hpp"

namespace mdeout {

inline std::uint32_t key_of(std::int32_t ip) { return static_cast<std::uint32_t>(ip) ^ 0x80000000u; }

// Sorted, distinct values: 4 bytes each, against some 40 for a tree node.
struct array_set {
  buffer<std::uint32_t> values;
  std::size_t size = 0;
};

// A dense set: bit k of the words is value base + k; an insert is one bit.
struct bitmap_set {
  buffer<std::uint64_t> bits;
  std::uint32_t base = 0; // a multiple of 64
  std::size_t words = 0;  // 64-bit words in use
  std::size_t size = 0;   // bits set
};

// Values not yet merged, unsorted, may repeat. An array set takes every value here; a bitmap
// set only those outside its range.
struct pending_batch {
  buffer<std::uint32_t> values;
  std::size_t size = 0;
  std::size_t limit = 0; // a merge comes when size reaches it
};

enum class set_form : unsigned char { array, bitmap };

struct word_set {
  set_form form = set_form::array;
  array_set array;   // in use while form is array
  bitmap_set bitmap; // in use while form is bitmap
  pending_batch pending;
  bool qualified = false; // reached tar: released and fed no more
};

inline std::size_t held_values(const word_set& w) {
  return w.form == set_form::bitmap ? w.bitmap.size : w.array.size;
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
