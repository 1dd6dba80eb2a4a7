// The loop of the batch readers, written once and included by each target's body
// (x86/avx2_batch.cpp, x86/avx512_vbmi.cpp) after it has defined, in namespace
// mdeout::MDEOUT_NAMESPACE::(anonymous):
//   struct view                                     what the target keeps of p[0, 64)
//   view look(const unsigned char* p, masks& m)     classifies p[0, 64) into m
//   unsigned convert(const view& v, const unsigned char* p, const runs& r, std::int32_t* out)
//       the values of the first r.count runs into out, in order, up to the first beyond int32
//       (its sign taken into account); returns how many it wrote. It may write scratch into
//       out[0, r.room) past those.
//   std::uint64_t first_runs(std::uint64_t ends)    the ends of as many runs as it takes at once
//   unsigned count_set_bits(std::uint64_t v), unsigned highest_bit(std::uint64_t v)  (v != 0)
// and MDEOUT_TARGET, the attribute that compiles a function for the target.
//
// As in window.hpp, the reader takes 64 bytes at a time from the start of the next item and
// finds every digit run that ends in view before the first unusual byte; each such run is a
// number on its own, its sign the byte just before it. Here runs of more than ten digits are
// cut off in the masks too, so that every run handed to convert has one to ten digits: convert
// takes all of a window's runs in one go, many to a vector, with no test per run beyond the
// range. A long run, a value beyond int32 and whatever starts at an unusual byte go to the exact
// scalar read of scalar.hpp, which then fails or reads one item; the vector reader goes on
// after it.

#include <cstddef>
#include <cstdint>

#include "core/bits.hpp"
#include "parse/lanes.hpp"
#include "parse/reader.hpp"
#include "parse/scalar.hpp"

namespace mdeout {
namespace MDEOUT_NAMESPACE {
namespace {

// Clears all but the lowest `keep` set bits of v.
inline std::uint64_t lowest_bits(std::uint64_t v, std::size_t keep) {
  std::uint64_t rest = v;
  for (std::size_t i = 0; i < keep && rest != 0; ++i) rest &= rest - 1;
  return v & ~rest;
}

// Bit i: bytes i to i + 10 are all digits, the start of an eleventh digit in a row.
inline std::uint64_t eleven_digits_from(std::uint64_t digit) {
  const std::uint64_t two = digit & (digit >> 1);
  const std::uint64_t four = two & (two >> 2);
  const std::uint64_t eight = four & (four >> 4);
  return eight & (two >> 8) & (digit >> 10);
}

MDEOUT_TARGET parse_result parse_batches(const char* text, std::size_t size, bool at_end_of_input,
                                         std::int32_t* out, std::size_t max_count) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = begin + size;
  const unsigned char* p = begin;
  parse_result result;
  std::size_t count = 0;
  constexpr std::uint64_t last_byte = std::uint64_t{1} << 63;
  while (count < max_count) {
    // p <= end, so p + 64 lies within the padding (read_padding).
    masks m;
    const view v = look(p, m);
    // A sign in the last byte may be followed by a digit out of view: the next window decides.
    std::uint64_t unusual = ~m.known | (m.sign & ~(m.digit >> 1) & ~last_byte);
    const auto left = static_cast<std::size_t>(end - p);
    // Whatever the padding holds counts as unusual. The byte at end is a non-digit (the
    // contract), so a run ending there is still seen to end.
    if (left < 64) unusual |= ~std::uint64_t{0} << left;
    // Bit e: byte e is the non-digit after a run; as many as the target takes at once.
    const std::uint64_t all_ends = (m.digit << 1) & ~m.digit;
    std::uint64_t ends = first_runs(all_ends);
    // Only those up to the first unusual byte (u ^ (u - 1) sets the bits up to u's lowest, and
    // all of them when u is 0), and only those before the first run of eleven digits or more,
    // since a run that ends before an eleventh digit in a row ends before the first digit of
    // that run too ((l - 1) & ~l sets the bits below l's lowest, all of them when l is 0).
    // Mostly they all are: then the window's next start hangs on its digits alone, and not
    // on this test, which the branch predictor settles ahead.
    const std::uint64_t long_run = eleven_digits_from(m.digit);
    const std::uint64_t allowed = (unusual ^ (unusual - 1)) & (long_run - 1) & ~long_run;
    if ((ends & ~allowed) != 0) ends = first_runs(all_ends & allowed);
    // Only as many as out has room for; the program always gives room for all.
    if (max_count - count < 64) ends = lowest_bits(ends, max_count - count);
    bool exact_next = true;
    unsigned stop = 0;
    if (ends != 0) {
      runs r;
      r.ends = ends;
      // p is an item boundary, never inside a run, so a run at bit 0 really starts there; the
      // runs' starts beyond the last end are never looked at.
      r.starts = m.digit & ~(m.digit << 1);
      r.negative = m.minus << 1; // bit s: the byte before s is a minus
      r.count = count_set_bits(ends);
      r.room = max_count - count;
      const unsigned done = convert(v, p, r, out + count);
      count += done;
      if (done == r.count) {
        stop = highest_bit(ends);
        exact_next = false;
      } else if (done > 0) {
        stop = highest_bit(lowest_bits(ends, done)); // the scalar read reports the next one
      }
    }
    p += stop;
    if (exact_next) {
      if (!scalar::read_one(begin, p, end, at_end_of_input, out + count, result)) break;
      ++count;
    }
  }
  result.count = count;
  result.stop = static_cast<std::size_t>(p - begin);
  return result;
}

} // namespace
} // namespace MDEOUT_NAMESPACE
} // namespace mdeout
