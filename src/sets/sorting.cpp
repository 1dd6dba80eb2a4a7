#include "sets/sorting.hpp"

#include "core/dispatch.hpp"
#include "sets/tuning.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace mdeout {

namespace {

// Bucket starts from counts, in place.
void counts_to_starts(std::uint32_t* h, std::size_t buckets) {
  std::uint32_t sum = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::uint32_t c = h[b];
    h[b] = sum;
    sum += c;
  }
}

// Sorts from[0, count), values that share their top split_bits bits, into to, through from: the
// low 28 bits in three passes of 10, 9 and 9 bits, few enough buckets that the lines the
// passes write stay in the L1 cache.
void sort_part(std::uint32_t* from, std::size_t count, std::uint32_t* to) {
  std::uint32_t low[1 << 10] = {};
  std::uint32_t middle[1 << 9] = {};
  std::uint32_t high[1 << 9] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = from[i];
    ++low[v & 0x3FF];
    ++middle[(v >> 10) & 0x1FF];
    ++high[(v >> 19) & 0x1FF];
  }
  counts_to_starts(low, std::size(low));
  counts_to_starts(middle, std::size(middle));
  counts_to_starts(high, std::size(high));
  for (std::size_t i = 0; i < count; ++i) to[low[from[i] & 0x3FF]++] = from[i];
  for (std::size_t i = 0; i < count; ++i) from[middle[(to[i] >> 10) & 0x1FF]++] = to[i];
  for (std::size_t i = 0; i < count; ++i) to[high[(from[i] >> 19) & 0x1FF]++] = from[i];
}

// Many values: split by their top split_bits bits into parts (data to temp), then each part
// sorted on its own (temp to data), small enough to stay in the core's L2 cache while it is.
// The whole array and its scratch never need to stay in the cache at once.
void split_then_sort(std::uint32_t* data, std::size_t count, std::uint32_t* temp) {
  constexpr std::size_t parts = std::size_t{1} << split_bits;
  static_assert(split_bits == 4, "sort_part sorts the low 28 bits");
  std::uint32_t start[parts + 1] = {};
  for (std::size_t i = 0; i < count; ++i) ++start[(data[i] >> (32 - split_bits)) + 1];
  for (std::size_t b = 1; b <= parts; ++b) start[b] += start[b - 1];
  std::uint32_t at[parts];
  std::copy(start, start + parts, at);
  for (std::size_t i = 0; i < count; ++i) temp[at[data[i] >> (32 - split_bits)]++] = data[i];
  for (std::size_t b = 0; b < parts; ++b)
    if (start[b + 1] > start[b]) sort_part(temp + start[b], start[b + 1] - start[b], data + start[b]);
}

} // namespace

void radix_sort(std::uint32_t* data, std::size_t count, std::uint32_t* temp) {
  if (count >= min_split_sort) {
    split_then_sort(data, count, temp);
    return;
  }
  constexpr unsigned bits = radix_bits;
  constexpr std::uint32_t buckets = 1u << bits;
  constexpr unsigned passes = (32 + bits - 1) / bits;
  // 32-bit counts: a batch holds fewer than 2^32 values (bounds_for), and half the histograms'
  // bytes stay in the L1 cache beside the lines the passes write.
  std::uint32_t histogram[passes][buckets] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = data[i];
    for (unsigned pass = 0; pass < passes; ++pass) ++histogram[pass][(v >> (pass * bits)) & (buckets - 1)];
  }
  std::uint32_t* from = data;
  std::uint32_t* to = temp;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = pass * bits;
    std::uint32_t* const h = histogram[pass];
    // A digit that every value shares would only copy the values: such a pass is left out
    // (the top digit of values within 2^22 of each other, as the ips of a narrow range).
    if (h[(data[0] >> shift) & (buckets - 1)] == count) continue;
    counts_to_starts(h, buckets);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = from[i];
      to[h[(v >> shift) & (buckets - 1)]++] = v;
    }
    std::swap(from, to);
  }
  if (from != data) std::memcpy(data, from, count * sizeof(std::uint32_t));
}

merge_split split_for_merge(const std::uint32_t* a, std::size_t size, const std::uint32_t* b,
                            std::size_t batch) {
  if (size < min_split_merge || batch < min_split_merge) return {};
  return split_at_middle(a, size, b, batch);
}

// The values below the pivot (the array's middle value) are merged forward into low and those
// from it on backward in place, in one loop: the two chains of compares do not wait on each
// other, so the processor runs them side by side. Both sides drop repeats, which never straddle
// the pivot.
std::size_t merge_sorted(std::uint32_t* a, std::size_t size, const std::uint32_t* b, std::size_t batch,
                         merge_split split, std::uint32_t* low) {
  const std::size_t ia = split.in_set;
  const std::size_t jb = split.in_batch;
  const std::size_t needed = size + batch;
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
  return n + rest + (needed - out);
}

std::size_t merge_distinct_at(const std::uint32_t* p, std::size_t pn, const std::uint32_t* q, std::size_t qn,
                              std::uint32_t* out, std::size_t n, std::uint64_t last) {
  // Every value is written, and the count moves on only past one unlike the value before it.
  const auto put = [&](std::uint32_t m) {
    out[n] = m;
    n += static_cast<std::size_t>(m != last);
    last = m;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  // Branch-free: which side is smaller is a coin toss on real data. Equal values step both.
  while (i < pn && j < qn) {
    const std::uint32_t u = p[i];
    const std::uint32_t v = q[j];
    put(u <= v ? u : v);
    i += static_cast<std::size_t>(u <= v);
    j += static_cast<std::size_t>(v <= u);
  }
  while (i < pn) put(p[i++]);
  while (j < qn) put(q[j++]);
  return n;
}

std::size_t merge_into_scalar(const std::uint32_t* a, std::size_t size, const std::uint32_t* b,
                              std::size_t batch, std::uint32_t* out) {
  return merge_distinct_at(a, size, b, batch, out, 0, nothing_written);
}

namespace {

merge_into_function pick_for_this_cpu() { return vector_merge_for(detect_cpu()); }

// The vector merge of the running CPU, or null (core/dispatch.hpp).
dispatched<merge_into_function> chosen_merge{pick_for_this_cpu};

} // namespace

merge_into_function vector_merge() { return chosen(chosen_merge); }

void use_vector_merge(merge_into_function merge) { force(chosen_merge, merge); }

} // namespace mdeout
