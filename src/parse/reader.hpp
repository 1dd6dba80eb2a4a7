// The exact integer reader: what `std::istream >> int` does in the C locale, over a byte range.
// It runs on the vector instructions this CPU has, or portably (implementations.hpp lists them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/text.hpp"

namespace mdeout {

// Why a read failed; after any failure every later read fails and leaves its target unchanged.
enum class read_failure : std::uint8_t {
  none,
  input_ends,   // nothing but whitespace before the end: the target is left unchanged
  not_a_number, // no digit after the whitespace and an optional sign: the target becomes 0
  out_of_range, // beyond int32: the target becomes the nearest bound
};

struct parse_result {
  std::size_t count = 0; // values read successfully and stored
  read_failure failure = read_failure::none;
  std::size_t failure_at = 0;     // where the failed item starts (after its whitespace)
  std::int32_t failure_value = 0; // what the failed read leaves in its target, if it sets one
  std::size_t stop = 0;           // where the next read would start
};

// Reads up to max_count integers from text[0, size) into out; out[count, max_count) may be
// overwritten as scratch.
// Contract: text[size] is readable and is not a digit (a cut is only ever made before a
// non-digit, and the end of the input carries a sentinel), and read_padding bytes after
// text + size are readable. A number therefore never runs past size.
// at_end_of_input says whether size is the end of the whole input: only then does trailing
// whitespace make the next read fail with input_ends; otherwise parsing just stops there.
parse_result parse_numbers(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                           std::size_t max_count);

// Where the item with the given index starts: the byte after its leading whitespace.
std::size_t item_start(const char* text, std::size_t size, std::size_t index);

} // namespace mdeout
