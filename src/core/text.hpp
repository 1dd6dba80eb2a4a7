// The bytes of the input as the reader sees them, and the padding every text buffer carries.
#pragma once

#include <cstddef>

namespace mdeout {

// Bytes past the end of a text that the reader may load (never interpret): the vector readers
// load 64 bytes from the start of an item, and an item may start at the very end. Every
// buffer handed to parse_numbers carries this much.
constexpr std::size_t read_padding = 64;

// The bytes a buffer needs for up to `text_bytes` of text: the text, then the padding.
constexpr std::size_t text_room(std::size_t text_bytes) { return text_bytes + read_padding; }

// The values that `text_bytes` of text can hold, and so the room a parsed body of that many
// bytes needs: a value takes at least a digit and a separator, and the body's two ends may each
// hold one more.
constexpr std::size_t value_room(std::size_t text_bytes) { return text_bytes / 2 + 2; }

// The six whitespace bytes of the C locale: space, \t \n \v \f \r (9 to 13).
inline bool is_space(unsigned char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }
inline bool is_digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

} // namespace mdeout
