// What the vector readers share beyond their loop: the masks a 64-byte window is classified
// into, the runs a batch reader converts, and the byte shuffles that right-align a digit run
// in 16 lanes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdeout {

struct masks {
  std::uint64_t digit = 0; // bit i: byte i is 0 to 9
  std::uint64_t sign = 0;  // + or -
  std::uint64_t minus = 0;
  std::uint64_t known = 0; // a digit, a sign, or one of the six whitespace bytes
};

// The digit runs of a window that a batch reader converts (batches.hpp): bit e of ends is the
// byte after a run, bit s of starts its first digit, bit s of negative says the byte before s
// is a minus; count is the number of bits in ends. The k-th end closes the run of the k-th start.
// Room: how many values out has room for, at least count.
struct runs {
  std::uint64_t starts = 0;
  std::uint64_t ends = 0;
  std::uint64_t negative = 0;
  unsigned count = 0;
  std::size_t room = 0;
};

struct shuffles {
  unsigned char lanes[17][16];
};

// lanes[n] moves the first n bytes to the last n lanes and zeroes the others: index 0x80 is
// out of range for both x86's pshufb (high bit set) and NEON's tbl (16 or more).
constexpr shuffles make_right_align() {
  shuffles t{};
  for (unsigned n = 0; n <= 16; ++n) {
    for (unsigned i = 0; i < 16; ++i)
      t.lanes[n][i] = static_cast<unsigned char>(i + n >= 16 ? i + n - 16 : 0x80);
  }
  return t;
}
alignas(16) inline constexpr shuffles right_align = make_right_align();

} // namespace mdeout
