// The table `s`: for each reported word, the distinct ip values seen with it, kept only until
// the word reaches the threshold.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/words.hpp"
#include "sets/forms.hpp"
#include "sets/storage.hpp"

namespace mdeout {

// A word's set is a sorted array of distinct values plus an unsorted batch of pending ones,
// merged in bulk: about 4.5 bytes a distinct value and at most 4 more for the batch. A set whose
// first batch is all distinct keeps its values loose instead, as they come, while a sketch of
// them says few repeat: it is sorted only when it would reach tar or turns out to repeat, and
// one that ends short of tar is never sorted (a loose set holds fewer than tar values, so it
// has not qualified, whatever its repeats). When the
// values are dense enough that a bitmap over their range is no larger than the array, the set
// becomes that bitmap, and an insert is one bit; values outside its range wait in the batch,
// which at its next merge widens the bitmap or, were it to grow too sparse, turns it back into
// an array (sets/conversions.hpp; the numbers in sets/tuning.hpp). A set of a narrow range
// is a bitmap from its first merge. A set never holds more than min(n, tar - 1) values plus a
// batch, both known at reset (a merge that reaches tar is counted in the scratch and not kept),
// so every set's arrays lie in one address-space reservation made then, whose pages come in as
// first written and stay until it goes: growing costs no system call. Where the reservation
// cannot be had (an address-space limit), they grow on the heap.

// Scratch for sorting one batch and for the lower half of a merge; one per thread that merges.
struct merge_scratch {
  explicit merge_scratch(std::atomic<bool>& memory_ran_out) : out_of_memory(memory_ran_out) {}

  // Memory ran out: the caller's flag, which a call made with this scratch sets when it finds
  // so, and which makes every later call do nothing. The caller may share it with whatever else
  // is to know (every scratch of a run, and the run itself); it is only ever set, and the sets
  // publish nothing through it.
  std::atomic<bool>& out_of_memory;
  set_buffer<std::uint32_t> space;
  void* reserved = nullptr; // the scratch's own reservation, when space lies in one
  std::size_t reserved_bytes = 0;
};

struct table {
  std::array<word_set, last_reported + 1> sets{};
  std::int64_t tar = 0;
  bool tallying = false; // false when the outcome is already fixed for every word
  set_space space;       // the sets' reservation, empty when they live on the heap
};

// Prepares an empty table for threshold tar and n records, its sets reserving at most
// `most_reserved` bytes of address space up front (the rest grows on the heap).
void reset(table& s, std::int64_t tar, std::int64_t n, std::uint64_t most_reserved = UINT64_MAX);

// Word must lie in first_reported..last_reported.
void insert(table& s, int word, std::int32_t ip, merge_scratch& scratch);
void insert_batch(table& s, int word, const std::int32_t* ips, std::size_t count, merge_scratch& scratch);

// Merges what is pending for one word, deciding whether it qualifies.
void settle(table& s, int word, merge_scratch& scratch);

bool qualifies(const table& s, int word);

// How many values a batch for the word should gather before it goes in: 0 for an array set;
// for a bitmap one value per 64 of its bits. Its bits lie scattered over a large range, so a
// batch costs a cache miss a value unless it comes back to the same lines; and a batch that
// size holds at most half the bitmap's bytes, so at most 2 bytes a distinct value.
std::size_t batch_wanted(const table& s, int word);

// Distinct values currently held for a word (pending ones merged in).
std::size_t set_size(const table& s, int word);

void release(table& s);
void release(merge_scratch& scratch);

// Lets go of the scratch without unmapping its reservation: the process is about to end. Heap
// memory is freed as by release(), which costs no system call worth saving.
void leave_to_exit(merge_scratch& scratch);

} // namespace mdeout
