// The loop of every vector reader, written once and compiled under each reader's target: the
// strategy headers (pairs.hpp, batches.hpp) include it, each reader's file includes one of them,
// names its strategy and ends with entry.hpp. CMake compiles that file with MDEOUT_TARGET, the
// attribute of the reader's target string (parse/<arch>/readers.def), and MDEOUT_READER_NAME,
// its name.
//
// The reader takes 64 bytes at a time from the start of the next item. It classifies them into
// bit masks (digits, signs, minus signs, and the bytes a well-formed text may hold: digits,
// the six whitespace bytes and signs), and reads digit runs that end in view before the first
// unusual byte: a byte that can start no number, a sign not followed by a digit, or the end of
// the text. Such a run is a number on its own, its sign the byte just before it, and all between
// two runs is whitespace: exactly what `>> int` would skip. Which runs of the window it takes and
// how it converts them is the strategy's (Conversion below); whatever the strategy leaves (a long
// run, a value beyond int32, whatever starts at an unusual byte) goes to the exact scalar read of
// scalar.hpp, which then fails or reads one item, and the vector reader goes on after it.
//
// Everything here has internal linkage, so the copies compiled for different targets never mix
// at link time: a function compiled for AVX2 can never stand in for the SSE2 one on a CPU
// without AVX2. Each reader's kernels and strategy inline into its own copy of the loop, one
// function, which its entry point (entry.hpp) calls once a parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bits.hpp"
#include "parse/implementations.hpp"
#include "parse/lanes.hpp"
#include "parse/reader.hpp"
#include "parse/scalar.hpp"

namespace mdeout {
namespace {

// Clears all but the lowest `keep` set bits of v.
inline std::uint64_t lowest_bits(std::uint64_t v, std::size_t keep) {
  std::uint64_t rest = v;
  for (std::size_t i = 0; i < keep && rest != 0; ++i) rest &= rest - 1;
  return v & ~rest;
}

// What a strategy's take did with a window's runs: how many values it wrote, the byte after the
// last of them (0 if none), and whether the next item goes to the scalar read.
struct taken {
  unsigned count = 0;
  unsigned stop = 0;
  bool exact_next = false;
};

// Conversion provides:
//   view look(const unsigned char* p, masks& m)   classifies p[0, 64) into m; view is what it
//                                                  keeps of those bytes for take
//   std::uint64_t ends_in_view(std::uint64_t ends, std::uint64_t digit, std::uint64_t unusual)
//                                                  of the run ends, those it takes in this window
//   taken take(const view& v, const unsigned char* p, const runs& r, std::int32_t* out)
//                                                  the values of r's runs, in order, into out
} // namespace

// In the reader's own namespace, so that a profile names each reader's copy of the loop.
namespace MDEOUT_READER_NAME {
namespace {

template <class Conversion>
MDEOUT_TARGET inline parse_result parse_windows(const char* text, std::size_t size, bool at_end_of_input,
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
    const auto v = Conversion::look(p, m);
    // A sign in the last byte may be followed by a digit out of view: the next window decides.
    std::uint64_t unusual = ~m.known | (m.sign & ~(m.digit >> 1) & ~last_byte);
    const auto left = static_cast<std::size_t>(end - p);
    // Whatever the padding holds counts as unusual. The byte at end is a non-digit (the
    // contract), so a run ending there is still seen to end.
    if (left < 64) unusual |= ~std::uint64_t{0} << left;
    // Bit e: byte e is the non-digit after a run.
    runs r;
    r.ends = Conversion::ends_in_view((m.digit << 1) & ~m.digit, m.digit, unusual);
    // Only as many as out has room for; the program always gives room for all.
    r.room = max_count - count;
    if (r.room < 64) r.ends = lowest_bits(r.ends, r.room);
    // p is an item boundary, never inside a run, so a run at bit 0 really starts there.
    r.starts = m.digit & ~(m.digit << 1);
    r.negative = m.minus << 1; // bit s: the byte before s is a minus
    const taken t = Conversion::take(v, p, r, out + count);
    count += t.count;
    p += t.stop;
    if (t.exact_next) {
      if (!scalar::read_one(begin, p, end, at_end_of_input, out + count, result)) break;
      ++count;
    }
  }
  result.count = count;
  result.stop = static_cast<std::size_t>(p - begin);
  return result;
}

} // namespace
} // namespace MDEOUT_READER_NAME
} // namespace mdeout
