// The bytes of the input as the reader sees them, and the padding every text buffer carries.
#pragma once

#include <cstddef>

namespace mdeout {

// Bytes past the end of a text that the reader may load (never interpret): the vector readers
// load 64 bytes from the start of an item, and an item may start at the very end. Every
// buffer handed to parse_numbers carries this much.
constexpr std::size_t read_padding = 64;

// The six whitespace bytes of the C locale: space, \t \n \v \f \r (9 to 13).
inline bool is_space(unsigned char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }
inline bool is_digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

} // namespace mdeout
