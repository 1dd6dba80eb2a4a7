// The x86 readers' classification of a 64-byte window into masks, by movemask: the loop, over
// the byte operations of a target (x86/classify_16.hpp, x86/classify_32.hpp; x86/classify_64.hpp
// needs no loop). Each reads p[0, 64): the caller guarantees those bytes are readable
// (read_padding). Everything here has internal linkage.
#pragma once

#include <cstdint>

#include "parse/lanes.hpp"

namespace mdeout {
namespace {

// Unsigned range tests with signed byte compares: x + (128 - low) moves [low, low + n) to the
// bottom of the signed range, [-128, -128 + n).
constexpr char digit_shift = static_cast<char>(128 - '0');
constexpr char digit_limit = static_cast<char>(-128 + 10);
constexpr char space_shift = static_cast<char>(128 - '\t'); // \t \n \v \f \r are 9 to 13
constexpr char space_limit = static_cast<char>(-128 + 5);

// A register of bytes at a time, then movemask.
template <class V> MDEOUT_TARGET inline masks classify_by_movemask(const unsigned char* p) {
  masks m;
  for (int at = 0; at < 64; at += V::width) {
    const auto x = V::load(p + at);
    const auto digit = V::less(V::add(x, V::all(digit_shift)), V::all(digit_limit));
    const auto space =
        V::either(V::equal(x, V::all(' ')), V::less(V::add(x, V::all(space_shift)), V::all(space_limit)));
    const auto minus = V::equal(x, V::all('-'));
    const auto sign = V::either(minus, V::equal(x, V::all('+')));
    m.digit |= V::bits(digit) << at;
    m.sign |= V::bits(sign) << at;
    m.minus |= V::bits(minus) << at;
    m.known |= V::bits(V::either(V::either(digit, space), sign)) << at;
  }
  return m;
}

} // namespace
} // namespace mdeout
