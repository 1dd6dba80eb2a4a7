#include "table.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mdeout {
namespace {

// A batch at least this large, or a quarter of the sorted array, whichever is more: merging
// then moves each value about five times in all, and pending space stays small.
constexpr std::size_t min_pending = 2048;

template <typename T> bool grow(T*& p, std::size_t count) {
  void* q = std::realloc(p, count * sizeof(T));
  if (q == nullptr) return false;
  p = static_cast<T*>(q);
  return true;
}

void free_set(word_set& w) {
  std::free(w.values);
  std::free(w.pending);
  w.values = nullptr;
  w.pending = nullptr;
  w.size = w.capacity = w.pending_size = w.pending_limit = 0;
}

// LSD radix sort, three passes of 11 bits; the result ends up in `data`.
void radix_sort(std::uint32_t* data, std::size_t count, std::uint32_t* temp) {
  constexpr unsigned bits = 11;
  constexpr std::uint32_t buckets = 1u << bits;
  static_assert(3 * bits >= 32, "three passes must cover 32 bits");
  std::size_t histogram[3][buckets] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = data[i];
    ++histogram[0][v & (buckets - 1)];
    ++histogram[1][(v >> bits) & (buckets - 1)];
    ++histogram[2][v >> (2 * bits)];
  }
  std::uint32_t* from = data;
  std::uint32_t* to = temp;
  for (unsigned pass = 0; pass < 3; ++pass) {
    std::size_t sum = 0;
    for (std::uint32_t b = 0; b < buckets; ++b) {
      const std::size_t c = histogram[pass][b];
      histogram[pass][b] = sum;
      sum += c;
    }
    const unsigned shift = pass * bits;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = from[i];
      to[histogram[pass][(v >> shift) & (buckets - 1)]++] = v;
    }
    std::swap(from, to);
  }
  // Three passes leave the result in temp.
  std::memcpy(data, from, count * sizeof(std::uint32_t));
}

void sort_pending(word_set& w, merge_scratch& scratch) {
  if (w.pending_size < 256) {
    std::sort(w.pending, w.pending + w.pending_size);
    return;
  }
  if (scratch.capacity < w.pending_size) {
    if (!grow(scratch.data, w.pending_size)) {
      scratch.out_of_memory = true;
      std::sort(w.pending, w.pending + w.pending_size);
      return;
    }
    scratch.capacity = w.pending_size;
  }
  radix_sort(w.pending, w.pending_size, scratch.data);
}

// Sorts the batch, then merges it into the sorted array from the back, in place.
void merge(const table& s, word_set& w, merge_scratch& scratch) {
  if (w.pending_size == 0) return;
  sort_pending(w, scratch);
  const std::size_t batch = static_cast<std::size_t>(std::unique(w.pending, w.pending + w.pending_size) - w.pending);
  w.pending_size = 0;
  const std::size_t needed = w.size + batch;
  if (needed > w.capacity) {
    const std::size_t capacity = needed + needed / 8;
    if (!grow(w.values, capacity)) {
      scratch.out_of_memory = true;
      return;
    }
    w.capacity = capacity;
  }
  std::uint32_t* const a = w.values;
  const std::uint32_t* const b = w.pending;
  std::size_t i = w.size;  // unread part of a: [0, i)
  std::size_t j = batch;   // unread part of b: [0, j)
  std::size_t out = needed;
  // Branch-free: which side is larger is a coin toss on real data. Equal values step both.
  while (i > 0 && j > 0) {
    const std::uint32_t x = a[i - 1];
    const std::uint32_t y = b[j - 1];
    a[--out] = x >= y ? x : y;
    i -= static_cast<std::size_t>(x >= y);
    j -= static_cast<std::size_t>(y >= x);
  }
  while (j > 0) a[--out] = b[--j];
  // a[0, i) is untouched; the merged tail starts at out and must close the gap left by repeats.
  if (out != i) std::memmove(a + i, a + out, (needed - out) * sizeof(std::uint32_t));
  w.size = i + (needed - out);

  if (static_cast<std::int64_t>(w.size) >= s.tar) {
    w.qualified = true;
    free_set(w);
    return;
  }
  const std::size_t limit = std::max(min_pending, w.size / 4);
  if (limit > w.pending_limit) {
    if (!grow(w.pending, limit)) {
      scratch.out_of_memory = true;
      return;
    }
    w.pending_limit = limit;
  }
}

} // namespace

void reset(table& s, std::int64_t tar, std::int64_t n) {
  release(s);
  s.tar = tar;
  // A word's set can never outgrow its records, so tar > n decides every word at once, as
  // does tar <= 0; neither needs a single value stored.
  s.tallying = tar > 0 && tar <= n;
  for (word_set& w : s.slot) w.qualified = tar <= 0;
}

void insert(table& s, int word, std::int32_t ip, merge_scratch& scratch) {
  word_set& w = s.slot[static_cast<std::size_t>(word)];
  if (w.qualified) return;
  if (w.pending_size == w.pending_limit) {
    merge(s, w, scratch);
    if (w.qualified) return;
    if (w.pending_limit == 0) {
      if (!grow(w.pending, min_pending)) {
        scratch.out_of_memory = true;
        return;
      }
      w.pending_limit = min_pending;
    }
    if (scratch.out_of_memory) return;
  }
  w.pending[w.pending_size++] = static_cast<std::uint32_t>(ip);
}

void settle(table& s, int word, merge_scratch& scratch) {
  word_set& w = s.slot[static_cast<std::size_t>(word)];
  if (!w.qualified) merge(s, w, scratch);
}

bool qualifies(const table& s, int word) {
  const word_set& w = s.slot[static_cast<std::size_t>(word)];
  return w.qualified || static_cast<std::int64_t>(w.size) >= s.tar;
}

std::size_t held(const table& s, int word) { return s.slot[static_cast<std::size_t>(word)].size; }

void release(table& s) {
  for (word_set& w : s.slot) free_set(w);
}

void release(merge_scratch& scratch) {
  std::free(scratch.data);
  scratch.data = nullptr;
  scratch.capacity = 0;
}

} // namespace mdeout
