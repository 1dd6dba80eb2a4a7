#include "sets/table.hpp"

#include "core/bits.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mdeout {
namespace {

// A batch at least this large, or half the sorted array, whichever is more: merging then moves
// each value about three times in all, and pending space adds at most 2 bytes a value.
constexpr std::size_t min_pending = 2048;

template <typename T> bool grow(T*& p, std::size_t count) {
  void* q = std::realloc(p, count * sizeof(T));
  if (q == nullptr) return false;
  p = static_cast<T*>(q);
  return true;
}

// Values smaller than this stay in the array: a tiny bitmap saves nothing worth a mode.
constexpr std::size_t min_bitmap_values = 1024;

void free_set(word_set& w) {
  std::free(w.values);
  std::free(w.pending);
  std::free(w.bits);
  w.values = nullptr;
  w.pending = nullptr;
  w.bits = nullptr;
  w.size = w.capacity = w.pending_size = w.pending_limit = w.bit_words = 0;
}

// 64-bit words a bitmap from lo to hi needs.
std::size_t words_spanning(std::uint32_t lo, std::uint32_t hi) {
  return (hi >> 6) - (lo >> 6) + std::size_t{1};
}

// A bitmap is worth it when it takes no more bytes than the 4-byte values it stands for.
bool bitmap_pays(std::size_t words, std::size_t values) {
  return values >= min_bitmap_values && words * 8 <= values * 4;
}

// Values are kept as ip ^ 0x80000000, so that their unsigned order is the order of the ips.
std::uint32_t key_of(std::int32_t ip) { return static_cast<std::uint32_t>(ip) ^ 0x80000000u; }

// Sets bit `at` of the bitmap; 1 if it was not set before, else 0.
std::size_t set_bit(word_set& w, std::uint32_t at) {
  std::uint64_t& bits = w.bits[at >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (at & 63);
  const std::size_t added = (bits & bit) == 0;
  bits |= bit;
  return added;
}

// Returns how many bits were not set before: a batch may hold a value that the bitmap came to
// cover after the value was put aside.
std::size_t set_bits(word_set& w, const std::uint32_t* v, std::size_t count) {
  std::size_t added = 0;
  for (std::size_t k = 0; k < count; ++k) added += set_bit(w, v[k] - w.base);
  return added;
}

// A word that reached tar qualifies for good: its set is released.
bool qualify_if_full(const table& s, word_set& w) {
  if (static_cast<std::int64_t>(w.size) < s.tar) return false;
  w.qualified = true;
  free_set(w);
  return true;
}

bool array_to_bitmap(word_set& w) {
  const std::size_t words = words_spanning(w.values[0], w.values[w.size - 1]);
  auto* bits = static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t)));
  if (bits == nullptr) return false;
  w.bits = bits;
  w.bit_words = words;
  w.base = w.values[0] & ~std::uint32_t{63};
  w.size = set_bits(w, w.values, w.size);
  std::free(w.values);
  w.values = nullptr;
  w.capacity = 0;
  return true;
}

bool bitmap_to_array(word_set& w, std::size_t room) {
  auto* values = static_cast<std::uint32_t*>(std::malloc(room * sizeof(std::uint32_t)));
  if (values == nullptr) return false;
  std::size_t n = 0;
  for (std::size_t k = 0; k < w.bit_words; ++k) {
    for (std::uint64_t word = w.bits[k]; word != 0; word &= word - 1) {
      values[n++] = w.base + static_cast<std::uint32_t>(k * 64 + count_trailing_zero_bits(word));
    }
  }
  std::free(w.bits);
  w.bits = nullptr;
  w.bit_words = 0;
  w.values = values;
  w.capacity = room;
  return true;
}

// Widens the bitmap to 64-bit words first..last to take a sorted batch that lies outside it.
bool widen_bitmap(word_set& w, std::size_t first, std::size_t last, const std::uint32_t* b,
                  std::size_t batch) {
  auto* bits = static_cast<std::uint64_t*>(std::calloc(last - first + 1, sizeof(std::uint64_t)));
  if (bits == nullptr) return false;
  std::memcpy(bits + ((w.base >> 6) - first), w.bits, w.bit_words * sizeof(std::uint64_t));
  std::free(w.bits);
  w.bits = bits;
  w.bit_words = last - first + 1;
  w.base = static_cast<std::uint32_t>(first << 6);
  w.size += set_bits(w, b, batch);
  return true;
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

void finish_merge(const table& s, word_set& w, merge_scratch& scratch);

// Merges the sorted, distinct batch w.pending[0, batch) into the array, whose capacity holds
// `needed` = size + batch values. The values below a pivot (the array's middle value) are
// merged forward into the scratch and those from it on backward in place, in one loop: the
// two chains of compares do not wait on each other, so the processor runs them side by side.
// Both sides drop repeats, which never straddle the pivot. False when the scratch cannot grow.
bool merge_sorted(word_set& w, std::size_t batch, std::size_t needed, merge_scratch& scratch) {
  std::uint32_t* const a = w.values;
  const std::uint32_t* const b = w.pending;
  const std::size_t size = w.size;
  const std::size_t ia = size >= 64 && batch >= 64 ? size / 2 : 0;
  const std::size_t jb = ia == 0 ? 0 : static_cast<std::size_t>(std::lower_bound(b, b + batch, a[ia]) - b);
  if (scratch.capacity < ia + jb) {
    if (!grow(scratch.data, ia + jb)) return false;
    scratch.capacity = ia + jb;
  }
  std::uint32_t* const low = scratch.data;
  std::size_t x = 0;     // next of a[0, ia)
  std::size_t y = 0;     // next of b[0, jb)
  std::size_t n = 0;     // merged into low
  std::size_t i = size;  // unread part of a from ia: [ia, i)
  std::size_t j = batch; // unread part of b from jb: [jb, j)
  std::size_t out = needed;
  // Branch-free: which side is larger is a coin toss on real data. Equal values step both.
  const auto step_up = [&] {
    const std::uint32_t u = a[x];
    const std::uint32_t v = b[y];
    low[n++] = u <= v ? u : v;
    x += static_cast<std::size_t>(u <= v);
    y += static_cast<std::size_t>(v <= u);
  };
  const auto step_down = [&] {
    const std::uint32_t p = a[i - 1];
    const std::uint32_t q = b[j - 1];
    a[--out] = p >= q ? p : q;
    i -= static_cast<std::size_t>(p >= q);
    j -= static_cast<std::size_t>(q >= p);
  };
  while (x < ia && y < jb && i > ia && j > jb) {
    step_up();
    step_down();
  }
  while (x < ia && y < jb) step_up();
  while (x < ia) low[n++] = a[x++];
  while (y < jb) low[n++] = b[y++];
  while (i > ia && j > jb) step_down();
  while (j > jb) a[--out] = b[--j];
  // Now: low[0, n), then a[ia, i) untouched, then a[out, needed). Close the gaps from the
  // front; each piece moves down or stays, or up into space already read.
  const std::size_t rest = i - ia;
  if (n != ia && rest > 0) std::memmove(a + n, a + ia, rest * sizeof(std::uint32_t));
  if (out != n + rest) std::memmove(a + n + rest, a + out, (needed - out) * sizeof(std::uint32_t));
  if (n > 0) std::memcpy(a, low, n * sizeof(std::uint32_t));
  w.size = n + rest + (needed - out);
  return true;
}

// Sorts the batch, then merges it into the set: into the sorted array, or into the bitmap.
void merge(const table& s, word_set& w, merge_scratch& scratch) {
  if (w.pending_size == 0) return;
  sort_pending(w, scratch);
  const std::size_t batch =
      static_cast<std::size_t>(std::unique(w.pending, w.pending + w.pending_size) - w.pending);
  w.pending_size = 0;
  const std::size_t needed = w.size + batch;
  if (w.bits != nullptr) {
    // Everything pending lies outside the bitmap: widen it if it stays dense enough.
    const std::size_t old_first = w.base >> 6;
    const std::size_t first = std::min<std::size_t>(old_first, w.pending[0] >> 6);
    const std::size_t last = std::max<std::size_t>(old_first + w.bit_words - 1, w.pending[batch - 1] >> 6);
    if (bitmap_pays(last - first + 1, needed)) {
      if (!widen_bitmap(w, first, last, w.pending, batch)) {
        scratch.out_of_memory = true;
        return;
      }
      finish_merge(s, w, scratch);
      return;
    }
    if (!bitmap_to_array(w, needed + needed / 8)) {
      scratch.out_of_memory = true;
      return;
    }
  }
  if (needed > w.capacity) {
    const std::size_t capacity = needed + needed / 8;
    if (!grow(w.values, capacity)) {
      scratch.out_of_memory = true;
      return;
    }
    w.capacity = capacity;
  }
  if (!merge_sorted(w, batch, needed, scratch)) {
    scratch.out_of_memory = true;
    return;
  }
  if (bitmap_pays(words_spanning(w.values[0], w.values[w.size - 1]), w.size) && !array_to_bitmap(w)) {
    scratch.out_of_memory = true;
    return;
  }
  finish_merge(s, w, scratch);
}

// After a merge: a word that reached tar is done; otherwise the batch grows with the set.
void finish_merge(const table& s, word_set& w, merge_scratch& scratch) {
  if (qualify_if_full(s, w)) return;
  const std::size_t limit = std::max(min_pending, w.size / 2);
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

void insert_batch(table& s, int word, const std::int32_t* ips, std::size_t count, merge_scratch& scratch) {
  word_set& w = s.slot[static_cast<std::size_t>(word)];
  std::size_t i = 0;
  while (i < count && !w.qualified && !scratch.out_of_memory) {
    if (w.bits != nullptr) {
      // A tight loop: the bitmap words are mostly cache misses, and independent ones overlap.
      // Below base wraps around to a large offset, so one comparison tells inside from outside.
      const std::uint64_t span = std::uint64_t{w.bit_words} * 64;
      std::size_t added = 0;
      for (; i < count; ++i) {
        const std::uint32_t at = key_of(ips[i]) - w.base;
        if (at >= span) break;
        added += set_bit(w, at);
      }
      w.size += added;
      if (qualify_if_full(s, w) || i == count) return;
      // ips[i] lies outside the bitmap: it waits in the batch like any value of an array set.
    }
    if (w.pending_size == w.pending_limit) {
      merge(s, w, scratch);
      if (w.qualified || scratch.out_of_memory) return;
      if (w.pending_limit == 0) {
        if (!grow(w.pending, min_pending)) {
          scratch.out_of_memory = true;
          return;
        }
        w.pending_limit = min_pending;
      }
      continue; // the merge may have made the set a bitmap
    }
    const std::size_t take = w.bits != nullptr ? 1 : std::min(count - i, w.pending_limit - w.pending_size);
    for (const std::size_t end = i + take; i < end; ++i) {
      w.pending[w.pending_size++] = key_of(ips[i]);
    }
  }
}

void insert(table& s, int word, std::int32_t ip, merge_scratch& scratch) {
  insert_batch(s, word, &ip, 1, scratch);
}

void settle(table& s, int word, merge_scratch& scratch) {
  word_set& w = s.slot[static_cast<std::size_t>(word)];
  if (!w.qualified) merge(s, w, scratch);
}

bool qualifies(const table& s, int word) {
  const word_set& w = s.slot[static_cast<std::size_t>(word)];
  return w.qualified || static_cast<std::int64_t>(w.size) >= s.tar;
}

std::size_t batch_wanted(const table& s, int word) {
  const word_set& w = s.slot[static_cast<std::size_t>(word)];
  return w.bits != nullptr ? w.bit_words : 0;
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
