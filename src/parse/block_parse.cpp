#include "parse/block_parse.hpp"

namespace mdeout {

void parse_block(const raw_block& block, parsed_block& parsed) {
  const char* const text = block.bytes.get();
  std::size_t from = 0;
  while (from < block.size && is_digit(static_cast<unsigned char>(text[from]))) ++from;
  std::size_t to = block.size;
  if (!block.last && from < block.size) {
    // Bounded by from, a non-digit: a block lent from a mapped file may change under this (a
    // writer), and the cut must still fall inside the block.
    while (to - 1 > from && is_digit(static_cast<unsigned char>(text[to - 1]))) --to;
    --to; // the last non-digit starts the tail
  }
  if (from == block.size) to = from; // digits alone: no body
  parsed.body_from = from;
  parsed.body_to = to;
  const std::size_t room = value_room(to - from);
  if (parsed.room < room) {
    parsed.values = block_buffer<std::int32_t>(new std::int32_t[room]);
    parsed.room = room;
  }
  // The body ends before a non-digit: the tail's first byte, or the zero after the text.
  const char* const body = text + from;
  const std::size_t size = to - from;
  parsed.body = parse_numbers(body, size, block.last, parsed.values.get(), room);
  // Found whether or not the body has them (item_start stops at its end); used only where it does.
  parsed.lead_offsets[0] = value_offset(block, parsed, 0);
  parsed.lead_offsets[1] = value_offset(block, parsed, 1);
}

std::uint64_t value_offset(const raw_block& block, const parsed_block& parsed, std::size_t local) {
  return block.offset + parsed.body_from +
         item_start(block.bytes.get() + parsed.body_from, parsed.body_to - parsed.body_from, local);
}

} // namespace mdeout
