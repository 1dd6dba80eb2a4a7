// The batch readers' strategy for the loop of driver.hpp: up to eight runs of a window converted
// in one go, many to a vector, with no test per run beyond the range. Each such reader's file
// (x86/avx2_batch.cpp, x86/avx512_vbmi.cpp) names its strategy batches<view, look, first_runs,
// convert> (batches<..., true> to read a long text with two cursors, driver.hpp), from its
// target's kernels:
//   struct view                                     what the target keeps of p[0, 64)
//   view look(const unsigned char* p, masks& m)     classifies p[0, 64) into m
//   std::uint64_t first_runs(std::uint64_t ends)    the ends of as many runs as it takes at once
//   unsigned convert(const view& v, const unsigned char* p, const runs& r, std::int32_t* out)
//       the values of the first r.count runs into out, in order, up to the first beyond int32
//       (its sign taken into account); returns how many it wrote. It may write scratch into
//       out[0, r.room) past those.
// Here runs of more than ten digits are cut off in the masks, so that every run handed to
// convert has one to ten digits; a long run goes to the scalar read.
#pragma once

#include "parse/driver.hpp"

namespace mdeout {
namespace {

// Bit i: bytes i to i + 10 are all digits, the start of an eleventh digit in a row.
inline std::uint64_t eleven_digits_from(std::uint64_t digit) {
  const std::uint64_t two = digit & (digit >> 1);
  const std::uint64_t four = two & (two >> 2);
  const std::uint64_t eight = four & (four >> 4);
  return eight & (two >> 8) & (digit >> 10);
}

// POPCNT, which both batch readers need, is one instruction; the highest bit (v != 0) is LZCNT
// where the target has it, BSR where not.
MDEOUT_TARGET inline unsigned count_set_bits(std::uint64_t v) {
  return static_cast<unsigned>(__builtin_popcountll(v));
}
MDEOUT_TARGET inline unsigned highest_bit(std::uint64_t v) {
  return 63u - static_cast<unsigned>(__builtin_clzll(v));
}

template <class View, View (*look_at)(const unsigned char* p, masks& m),
          std::uint64_t (*first_runs)(std::uint64_t ends),
          unsigned (*convert)(const View& v, const unsigned char* p, const runs& r, std::int32_t* out),
          bool two = false>
struct batches {
  using view = View;
  static constexpr bool two_cursors = two;

  MDEOUT_TARGET static view look(const unsigned char* p, masks& m) { return look_at(p, m); }

  // As many as the target takes at once, and only those up to the first unusual byte
  // (u ^ (u - 1) sets the bits up to u's lowest, and all of them when u is 0), and only those
  // before the first run of eleven digits or more, since a run that ends before an eleventh
  // digit in a row ends before the first digit of that run too ((l - 1) & ~l sets the bits below
  // l's lowest, all of them when l is 0). Mostly they all are: then the window's next start hangs
  // on its digits alone, and not on this test, which the branch predictor settles ahead.
  MDEOUT_TARGET static std::uint64_t ends_in_view(std::uint64_t all_ends, std::uint64_t digit,
                                                  std::uint64_t unusual) {
    std::uint64_t ends = first_runs(all_ends);
    const std::uint64_t long_run = eleven_digits_from(digit);
    const std::uint64_t allowed = (unusual ^ (unusual - 1)) & (long_run - 1) & ~long_run;
    if ((ends & ~allowed) != 0) ends = first_runs(all_ends & allowed);
    return ends;
  }

  MDEOUT_TARGET static taken take(const view& v, const unsigned char* p, runs r, std::int32_t* out) {
    taken t;
    t.exact_next = true;
    if (r.ends == 0) return t;
    // The runs' starts beyond the last end are never looked at.
    r.count = count_set_bits(r.ends);
    t.count = convert(v, p, r, out);
    if (t.count == r.count) {
      t.stop = highest_bit(r.ends);
      t.exact_next = false;
    } else if (t.count > 0) {
      t.stop = highest_bit(lowest_bits(r.ends, t.count)); // the scalar read reports the next one
    }
    return t;
  }
};

} // namespace
} // namespace mdeout
