#include "sets/conversions.hpp"

#include "core/bits.hpp"
#include "sets/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mdeout {

bool bitmap_pays(std::size_t words, std::size_t values, std::int64_t tar) {
  if (values < min_bitmap_values) return false;
  const std::uint64_t bytes = std::uint64_t{words} * bitmap_bytes_per_word;
  if (bytes <= std::uint64_t{values} * array_bytes_per_value) return true;
  // A set that can only qualify by growing an array at least this large may start as the bitmap
  // at once, if that is small: its values then go straight into bits, never sorted and merged
  // on the way there.
  const auto to_qualify = static_cast<std::uint64_t>(std::max<std::int64_t>(tar, 0)) * array_bytes_per_value;
  return bytes <= dense_allowance_bytes && bytes <= to_qualify;
}

std::size_t set_bits(bitmap_set& b, const std::uint32_t* v, std::size_t count) {
  std::size_t added = 0;
  for (std::size_t k = 0; k < count; ++k) added += set_bit(b, v[k] - b.base);
  return added;
}

bool array_to_bitmap(word_set& w) {
  const std::uint32_t* values = w.array.values.data;
  const std::size_t words = words_spanning(values[0], values[w.array.size - 1]);
  bitmap_set& b = w.bitmap;
  if (!make_room(b.bits, words)) return false;
  std::memset(b.bits.data, 0, words * sizeof(std::uint64_t));
  b.words = words;
  b.base = values[0] & ~std::uint32_t{63};
  b.size = set_bits(b, values, w.array.size);
  drop_buffer(w.array.values);
  w.array.size = 0;
  w.form = set_form::bitmap;
  return true;
}

bool bitmap_to_array(word_set& w, std::size_t count, std::size_t room) {
  array_set& a = w.array;
  if (!make_room(a.values, count, room)) return false;
  const bitmap_set& b = w.bitmap;
  std::size_t n = 0;
  for (std::size_t k = 0; k < b.words; ++k) {
    for (std::uint64_t word = b.bits.data[k]; word != 0; word &= word - 1) {
      a.values.data[n++] = b.base + static_cast<std::uint32_t>(k * 64 + count_trailing_zero_bits(word));
    }
  }
  a.size = n;
  drop_buffer(w.bitmap.bits);
  w.bitmap.base = 0;
  w.bitmap.words = 0;
  w.bitmap.size = 0;
  w.form = set_form::array;
  return true;
}

bool widen_bitmap(bitmap_set& b, std::size_t first, std::size_t last, const std::uint32_t* v,
                  std::size_t count) {
  const std::size_t words = last - first + 1;
  if (!make_room(b.bits, words)) return false;
  // The old words move up by the words added below; what lies on either side starts clear,
  // whatever earlier use left in that memory.
  const std::size_t below = (b.base >> 6) - first;
  // Read only after make_room, which may move the heap buffer.
  std::uint64_t* const bits = b.bits.data;
  if (below > 0) std::memmove(bits + below, bits, b.words * sizeof(std::uint64_t));
  std::memset(bits, 0, below * sizeof(std::uint64_t));
  // With old words 10 to 12 widened to 8 to 15, below is 2 and the last 3 words are cleared here.
  std::memset(bits + below + b.words, 0, (words - below - b.words) * sizeof(std::uint64_t));
  b.words = words;
  // Must precede set_bits, which takes its offsets from the new base.
  b.base = static_cast<std::uint32_t>(first << 6);
  b.size += set_bits(b, v, count);
  return true;
}

namespace {

// 2^-r for every rank a register can hold (at most 56): a lookup, where a division per register
// took most of the estimate's time. Each is exact in a double.
struct inverse_powers {
  double of[64] = {};
  constexpr inverse_powers() {
    double p = 1;
    for (double& v : of) {
      v = p;
      p /= 2;
    }
  }
};
constexpr inverse_powers inverse_power;

} // namespace

std::size_t estimate_distinct(const value_sketch& k) {
  // The harmonic mean of 2^rank over the registers, with the usual constant; while many
  // registers are still empty, the count of empty ones says more (linear counting).
  constexpr double m = static_cast<double>(sketch_registers);
  double sum = 0;
  std::size_t empty = 0;
  for (const unsigned char r : k.registers) {
    sum += inverse_power.of[r & 63]; // r <= 56
    empty += r == 0;
  }
  double e = 0.7213 / (1 + 1.079 / m) * m * m / sum;
  if (e <= 2.5 * m && empty > 0) e = m * std::log(m / static_cast<double>(empty));
  return static_cast<std::size_t>(e);
}

bool too_many_repeats(std::size_t taken, std::size_t distinct) {
  return distinct * loose_repeat_share < taken * (loose_repeat_share - 1);
}

} // namespace mdeout
