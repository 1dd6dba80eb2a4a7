// Every change of a set's form, and the rule that picks the form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sets/forms.hpp"

namespace mdeout {

// 64-bit words a bitmap from value lo to value hi needs.
inline std::size_t words_spanning(std::uint32_t lo, std::uint32_t hi) {
  return (hi >> 6) - (lo >> 6) + std::size_t{1};
}

// Whether a bitmap of `words` pays for `values` values under threshold tar: no more bytes than
// their array, or, for a set of a narrow range, no more than dense_allowance_bytes and than
// the array it would need to reach tar.
bool bitmap_pays(std::size_t words, std::size_t values, std::int64_t tar);

// Adds count values to the bitmap, all inside its range; returns how many bits were not set
// before (a batch may hold a value the bitmap came to cover after the value was put aside).
std::size_t set_bits(bitmap_set& b, const std::uint32_t* v, std::size_t count);

// The array (not empty) becomes a bitmap over its range, the array dropped (drop_buffer). False
// when memory ran out; the set is then as it was.
bool array_to_bitmap(word_set& w);

// The bitmap becomes an array with room for at least `count` values (`room` on the heap, as in
// make_room), the bitmap dropped. False when memory ran out; the set is then as it was.
bool bitmap_to_array(word_set& w, std::size_t count, std::size_t room);

// Widens the bitmap to the 64-bit words first..last of the value range and adds the sorted
// batch v[0, count), which lies partly outside it. False when memory ran out; the set is then
// as it was.
bool widen_bitmap(bitmap_set& b, std::size_t first, std::size_t last, const std::uint32_t* v,
                  std::size_t count);

// About how many distinct values the sketch has seen (within some 5% on streams of more than a
// few hundred values).
std::size_t estimate_distinct(const value_sketch& k);

// Whether a loose set of `taken` values, `distinct` of them distinct by its sketch, holds too
// many repeats to stay loose.
bool too_many_repeats(std::size_t taken, std::size_t distinct);

} // namespace mdeout
