// Sorting a batch of values and merging it into a sorted array: plain routines over arrays of
// 32-bit values, with no knowledge of sets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.hpp"

namespace mdeout {

// LSD radix sort; temp holds count values. The result ends up in data.
void radix_sort(std::uint32_t* data, std::size_t count, std::uint32_t* temp);

// Where a merge splits its work: the first in_set values of the array and the first in_batch of
// the batch (those below the array's middle value) are merged forward into scratch, the rest
// backward in place. Both 0 when the merge is too small to be worth splitting.
struct merge_split {
  std::size_t in_set = 0;
  std::size_t in_batch = 0;
};

merge_split split_for_merge(const std::uint32_t* a, std::size_t size, const std::uint32_t* b,
                            std::size_t batch);

// The split at the array's middle value, whatever the sizes (size > 0): a value and its repeats
// in the batch all go to the upper side, with the pivot. Inline: the vector merge's file takes
// it into its own code, as the portable merge's does.
inline merge_split split_at_middle(const std::uint32_t* a, std::size_t size, const std::uint32_t* b,
                                   std::size_t batch) {
  merge_split split;
  split.in_set = size / 2;
  // lower_bound, not upper_bound: a batch value equal to the pivot must meet it on the upper side.
  split.in_batch = static_cast<std::size_t>(std::lower_bound(b, b + batch, a[split.in_set]) - b);
  return split;
}

// Merges the sorted, distinct b[0, batch) into the sorted, distinct a[0, size), which has room
// for size + batch values; low holds split.in_set + split.in_batch values. Repeats are dropped.
// Returns the merged size.
std::size_t merge_sorted(std::uint32_t* a, std::size_t size, const std::uint32_t* b, std::size_t batch,
                         merge_split split, std::uint32_t* low);

// Merges the sorted, distinct a[0, size) and the sorted b[0, batch), which may repeat values, into
// out, which has room for size + batch + merge_slack values; repeats are dropped. Returns the
// merged size.
using merge_into_function = std::size_t (*)(const std::uint32_t* a, std::size_t size, const std::uint32_t* b,
                                            std::size_t batch, std::uint32_t* out);
constexpr std::size_t merge_slack = 16;

// The scalar merge of the sorted p[0, pn) and q[0, qn) into out from out + n on, dropping every
// value equal to the one written before it (`last`: nothing_written where none was). Returns
// n plus the count written. Every value is stored, so out needs room for n + pn + qn.
constexpr std::uint64_t nothing_written = std::uint64_t{1} << 32; // beyond every 32-bit value
std::size_t merge_distinct_at(const std::uint32_t* p, std::size_t pn, const std::uint32_t* q, std::size_t qn,
                              std::uint32_t* out, std::size_t n, std::uint64_t last);

// The portable merge_into_function, for merges whose result goes elsewhere than the array.
std::size_t merge_into_scalar(const std::uint32_t* a, std::size_t size, const std::uint32_t* b,
                              std::size_t batch, std::uint32_t* out);

// The vector merge a CPU of these features runs; null where there is none (merge_sorted then).
// A function of the features alone: sets/x86/merge_avx512.cpp on x86-64, sorting_none.cpp
// elsewhere (CMakeLists.txt chooses).
merge_into_function vector_merge_for(const cpu_features& cpu);

// vector_merge_for the running CPU, picked at the first merge and the same from then on, unless
// use_vector_merge said otherwise.
merge_into_function vector_merge();

// Every merge from now on uses `merge` as its vector merge, null for the portable merges: so the
// tests, the bench and the fuzzers run each merge the CPU can, through the table. Not while
// another thread merges. The program never calls it.
void use_vector_merge(merge_into_function merge);

} // namespace mdeout
