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
// A long text is read by two such cursors at once (parse_windows, below).
//
// Everything here has internal linkage, so the copies compiled for different targets never mix
// at link time: a function compiled for AVX2 can never stand in for the SSE2 one on a CPU
// without AVX2. Each reader's kernels and strategy inline into its own copy of the loop, one
// function, which its entry point (entry.hpp) calls once a parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
//   static constexpr bool two_cursors             whether a long text is read by two cursors
} // namespace

// In the reader's own namespace, so that a profile names each reader's copy of the loop.
namespace MDEOUT_READER_NAME {
namespace {

// One cursor of the loop over text [p, end): where its next window starts, and the values it
// has written to out, which has room for `room` of them. Its failure's offsets, like the
// stop, count from the start of the whole text (`begin` of step).
struct cursor {
  const unsigned char* p = nullptr;
  const unsigned char* end = nullptr;
  bool at_end_of_input = false;
  std::int32_t* out = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;
  parse_result result;
};

// One window at c.p, c.count < c.room; false once the cursor has stopped: its room is full, or
// the scalar read ended its text or failed. Always inlined: a cursor left in memory would put
// a store and a load on the chain from one window to the next.
template <class Conversion>
[[gnu::always_inline]] MDEOUT_TARGET inline bool step(const unsigned char* begin, cursor& c) {
  constexpr std::uint64_t last_byte = std::uint64_t{1} << 63;
  // c.p <= c.end, so c.p + 64 lies within the padding (read_padding), or within the text when
  // c.end is a cut inside it.
  masks m;
  const auto v = Conversion::look(c.p, m);
  // A sign in the last byte may be followed by a digit out of view: the next window decides.
  std::uint64_t unusual = ~m.known | (m.sign & ~(m.digit >> 1) & ~last_byte);
  const auto left = static_cast<std::size_t>(c.end - c.p);
  // Whatever the padding holds counts as unusual. The byte at end is a non-digit (the
  // contract), so a run ending there is still seen to end.
  if (left < 64) unusual |= ~std::uint64_t{0} << left;
  // Bit e: byte e is the non-digit after a run.
  runs r;
  r.ends = Conversion::ends_in_view((m.digit << 1) & ~m.digit, m.digit, unusual);
  // Only as many as out has room for.
  r.room = c.room - c.count;
  if (r.room < 64) r.ends = lowest_bits(r.ends, r.room);
  // c.p is an item boundary, never inside a run, so a run at bit 0 really starts there.
  r.starts = m.digit & ~(m.digit << 1);
  r.negative = m.minus << 1; // bit s: the byte before s is a minus
  const taken t = Conversion::take(v, c.p, r, c.out + c.count);
  c.count += t.count;
  c.p += t.stop;
  if (t.exact_next) {
    if (!scalar::read_one(begin, c.p, c.end, c.at_end_of_input, c.out + c.count, c.result)) return false;
    ++c.count;
  }
  return c.count < c.room;
}

template <class Conversion> MDEOUT_TARGET inline void run(const unsigned char* begin, cursor& c) {
  if (c.count < c.room) {
    while (step<Conversion>(begin, c)) {
    }
  }
}

// A text this long is read by two cursors at once, one from its start and one from a
// whitespace byte near its middle, one window of each in turn. Each window's start hangs on
// the window before it (its load, its classification, its runs' ends): one cursor's windows
// follow each other, while the two cursors' chains are independent and their windows overlap
// in the core. Shorter texts, whose halves hold a few windows each, are read by one, and so is
// every text where the strategy says so: a reader takes two cursors only where they are
// faster (bench/README.md).
constexpr std::size_t two_cursors_from = 512;
// How far past the middle the split may lie: a text with no whitespace there (a long digit
// run, junk) is read by one cursor.
constexpr std::size_t split_search = 64;

// Where the second cursor starts: the first whitespace byte at or after the middle, within
// split_search bytes; 0 if there is none.
inline std::size_t split_point(const unsigned char* begin, std::size_t size) {
  const std::size_t limit = size / 2 + split_search < size ? size / 2 + split_search : size;
  for (std::size_t at = size / 2; at < limit; ++at) {
    if (is_space(begin[at])) return at;
  }
  return 0;
}

template <class Conversion>
MDEOUT_TARGET inline parse_result parse_windows(const char* text, std::size_t size, bool at_end_of_input,
                                                std::int32_t* out, std::size_t max_count) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text);
  cursor whole;
  whole.p = begin;
  whole.end = begin + size;
  whole.at_end_of_input = at_end_of_input;
  whole.out = out;
  whole.room = max_count;
  const std::size_t split =
      Conversion::two_cursors && size >= two_cursors_from && max_count >= value_room(size)
          ? split_point(begin, size)
          : 0;
  if (split != 0) {
    // A whitespace byte ends every number and sign before it, so the text parses as its two
    // halves one after the other: the first half is a text of its own (its end a non-digit,
    // not the end of the input), and whatever the second half does then follows in the
    // stream. The first half's values take at most (split + 1) / 2 places, a digit and a
    // separator each but the last, so with one more it never fills its room, and the
    // second half's go after that room, within max_count.
    cursor first;
    first.p = begin;
    first.end = begin + split;
    first.out = out;
    first.room = (split + 1) / 2 + 1;
    cursor second;
    second.p = first.end;
    second.end = whole.end;
    second.at_end_of_input = at_end_of_input;
    second.out = out + first.room;
    // At least the values the second half can hold (it starts with whitespace, and
    // max_count >= value_room(size)); only a half packed full of one-digit numbers fills it,
    // and the whole cursor then goes on from there.
    second.room = max_count - first.room;
    bool first_goes = true;
    bool second_goes = true;
    while (first_goes && second_goes) {
      first_goes = step<Conversion>(begin, first);
      second_goes = step<Conversion>(begin, second);
    }
    while (first_goes) first_goes = step<Conversion>(begin, first);
    if (first.result.failure != read_failure::none) {
      // The stream stops there: the second half's values are scratch past the count.
      whole = first;
    } else {
      while (second_goes) second_goes = step<Conversion>(begin, second);
      // In input order: the second half's values right after the first's.
      std::memmove(out + first.count, second.out, second.count * sizeof(std::int32_t));
      whole.p = second.p;
      whole.count = first.count + second.count;
      whole.result = second.result;
      // A full room stopped the second cursor where the text may go on.
      if (second.count == second.room && second.result.failure == read_failure::none) {
        run<Conversion>(begin, whole);
      }
    }
  } else {
    run<Conversion>(begin, whole);
  }
  whole.result.count = whole.count;
  whole.result.stop = static_cast<std::size_t>(whole.p - begin);
  return whole.result;
}

} // namespace
} // namespace MDEOUT_READER_NAME
} // namespace mdeout
