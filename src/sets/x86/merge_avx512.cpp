// The merge of a sorted batch into a sorted array with AVX-512 F: sixteen values a step through
// a bitonic network, repeats dropped by one compare and a compress. Picked where the CPU has it
// (vector_merge_for, at the end); the portable merge is built and tested beside it everywhere.
#include "sets/sorting.hpp"

#include "core/x86_intrinsics.hpp"

#include <cstring>

// POPCNT comes with every CPU that has AVX-512.
#define MDEOUT_TARGET __attribute__((target("avx512f,popcnt")))

namespace mdeout {
namespace {

// Sorts a bitonic sequence of 16 values: compares at distances 8, 4, 2 and 1, the larger of
// each pair going to the lane whose distance bit is set.
MDEOUT_TARGET inline __m512i sort_bitonic(__m512i v) {
  const __m512i d8 = _mm512_set_epi32(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  const __m512i d4 = _mm512_set_epi32(11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4);
  __m512i t = _mm512_permutexvar_epi32(d8, v);
  v = _mm512_mask_max_epu32(_mm512_min_epu32(v, t), 0xFF00, v, t);
  t = _mm512_permutexvar_epi32(d4, v);
  v = _mm512_mask_max_epu32(_mm512_min_epu32(v, t), 0xF0F0, v, t);
  t = _mm512_shuffle_epi32(v, _MM_PERM_BADC);
  v = _mm512_mask_max_epu32(_mm512_min_epu32(v, t), 0xCCCC, v, t);
  t = _mm512_shuffle_epi32(v, _MM_PERM_CDAB);
  v = _mm512_mask_max_epu32(_mm512_min_epu32(v, t), 0xAAAA, v, t);
  return v;
}

// Writes at out the values of the sorted v that differ from the one before them (the lane
// below, or lane 15 of `before` for lane 0); returns how many. All 16 lanes are stored, those
// past the count to be overwritten: the compress to memory is slow on some CPUs.
MDEOUT_TARGET inline std::size_t put_distinct(std::uint32_t* out, __m512i v, __m512i& before) {
  const __m512i shifted = _mm512_alignr_epi32(v, before, 15);
  const __mmask16 fresh = _mm512_cmpneq_epu32_mask(v, shifted);
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(fresh, v));
  before = v;
  return static_cast<std::size_t>(_mm_popcnt_u32(fresh));
}

// One merge of a[0, size) and b[0, batch) into out, 16 values a step; both sides hold at least
// 16 values. Two of them run side by side, as their steps do not wait on each other.
struct chain {
  const std::uint32_t* a;
  std::size_t size;
  const std::uint32_t* b;
  std::size_t batch;
  std::uint32_t* out;
  std::size_t x, y, n;
  __m512i high, next, before;
  bool from_a;
  bool ended; // a side has fewer than 16 left: the rest is finish's
};

MDEOUT_TARGET inline void start(chain& c) {
  c.high = _mm512_loadu_si512(c.b);
  c.next = _mm512_loadu_si512(c.a);
  c.x = 16;
  c.y = 16;
  c.n = 0;
  // The first value written is the smaller first value; the lane before it must differ from it.
  const std::uint32_t first = c.a[0] < c.b[0] ? c.a[0] : c.b[0];
  c.before = _mm512_set1_epi32(static_cast<int>(first ^ 1u));
  c.from_a = false;
  c.ended = false;
}

// Writes the 16 smallest of the two vectors and loads the next 16, or ends the chain when the
// side to load from has fewer than 16 left.
MDEOUT_TARGET inline void step(chain& c) {
  const __m512i reverse = _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // Both sorted: one against the other reversed gives the 16 smallest and the 16 largest of
  // the 32, each a bitonic sequence.
  const __m512i r = _mm512_permutexvar_epi32(reverse, c.high);
  const __m512i low = sort_bitonic(_mm512_min_epu32(c.next, r));
  c.high = sort_bitonic(_mm512_max_epu32(c.next, r));
  c.n += put_distinct(c.out + c.n, low, c.before);
  // The 16 held back are the largest seen. The next 16 come from the side whose next value is
  // smaller: every value not yet read is then at least the smallest of the 32 merged next, so
  // the 16 written next are the smallest left. Chosen without a branch: it is a coin toss.
  // A side read to its end counts as 2^32; its last value is read instead, to stay inside.
  constexpr std::uint64_t end = std::uint64_t{1} << 32;
  const std::uint32_t at_a = c.a[c.x < c.size ? c.x : c.size - 1];
  const std::uint32_t at_b = c.b[c.y < c.batch ? c.y : c.batch - 1];
  const std::uint64_t next_a = c.x < c.size ? at_a : end;
  const std::uint64_t next_b = c.y < c.batch ? at_b : end;
  const bool from_a = next_a <= next_b;
  c.from_a = from_a;
  const std::size_t left = from_a ? c.size - c.x : c.batch - c.y;
  c.ended = left < 16;
  if (c.ended) return;
  const std::uint32_t* const from = from_a ? c.a + c.x : c.b + c.y;
  c.next = _mm512_loadu_si512(from);
  c.x += from_a ? 16 : 0;
  c.y += from_a ? 0 : 16;
}

// The rest of a chain in scalar code: the 16 held back, fewer than 16 of the side that ended
// it, and the other side. Returns the chain's merged size.
MDEOUT_TARGET std::size_t finish(chain& c) {
  while (!c.ended) step(c);
  alignas(64) std::uint32_t held[16];
  _mm512_store_si512(held, c.high);
  alignas(64) std::uint32_t lanes[16];
  _mm512_store_si512(lanes, c.before);
  std::uint32_t few[32];
  const std::uint32_t* const short_side = c.from_a ? c.a + c.x : c.b + c.y;
  const std::size_t short_count = c.from_a ? c.size - c.x : c.batch - c.y;
  const std::size_t few_count = merge_distinct_at(held, 16, short_side, short_count, few, 0, nothing_written);
  return c.from_a ? merge_distinct_at(few, few_count, c.b + c.y, c.batch - c.y, c.out, c.n, lanes[15])
                  : merge_distinct_at(few, few_count, c.a + c.x, c.size - c.x, c.out, c.n, lanes[15]);
}

MDEOUT_TARGET std::size_t merge_into(const std::uint32_t* a, std::size_t size, const std::uint32_t* b,
                                     std::size_t batch, std::uint32_t* out) {
  if (size < 16 || batch < 16) return merge_into_scalar(a, size, b, batch, out);
  // Split at the array's middle value, as the portable merge does, when both halves get at
  // least 16 of either side.
  const merge_split split = split_at_middle(a, size, b, batch);
  const std::size_t ia = split.in_set;
  const std::size_t jb = split.in_batch;
  if (ia < 16 || size - ia < 16 || jb < 16 || batch - jb < 16) {
    chain c{a, size, b, batch, out, 0, 0, 0, {}, {}, {}, false, false};
    start(c);
    return finish(c);
  }
  chain lower{a, ia, b, jb, out, 0, 0, 0, {}, {}, {}, false, false};
  chain upper{a + ia, size - ia, b + jb, batch - jb, out + ia + jb, 0, 0, 0, {}, {}, {}, false, false};
  start(lower);
  start(upper);
  while (!lower.ended && !upper.ended) {
    step(lower);
    step(upper);
  }
  const std::size_t low_count = finish(lower);
  const std::size_t high_count = finish(upper);
  // The upper half was written from ia + jb on, past the most the lower half can take.
  if (low_count != ia + jb) std::memmove(out + low_count, out + ia + jb, high_count * sizeof(std::uint32_t));
  return low_count + high_count;
}

} // namespace

// AVX-512 F is in every CPU that detect_cpu credits with AVX-512 BW, its state saved. Where
// it is, the vector merge is about twice as fast as merge_sorted (bench/README.md).
merge_into_function vector_merge_for(const cpu_features& cpu) { return cpu.avx512bw ? merge_into : nullptr; }

} // namespace mdeout
