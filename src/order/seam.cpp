#include "order/seam.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstring>

namespace mdeout {
namespace {

// Drops leading zeros and digits that cannot matter: more than ten significant digits are out
// of range whatever follows, so eleven of them keep the verdict. Only the lead and the first
// digit need their true offsets (an item starts at one of them), and both stay where they are.
void squeeze(seam& sm) {
  std::string& c = sm.text;
  const std::size_t lead = (!c.empty() && !is_digit(static_cast<unsigned char>(c[0]))) ? 1 : 0;
  if (c.size() - lead <= seam_digits_kept) return;
  std::size_t first = lead;
  while (first + 1 < c.size() && c[first] == '0') ++first;
  const std::size_t keep = std::min<std::size_t>(c.size() - first, 11);
  const std::size_t kept_end = lead + keep;
  std::memmove(&c[lead], &c[first], keep);
  sm.squeezed += c.size() - kept_end;
  sm.squeezed_at = kept_end;
  c.resize(kept_end);
}

// A closed seam, taken out so that the next one can start: its text as the reader takes it and
// where that lay in the file.
struct closed_seam {
  // The lead, at most seam_digits_kept digits, the closing byte and the padding the reader loads.
  char text[1 + seam_digits_kept + 1 + read_padding] = {};
  std::size_t size = 0;
  std::uint64_t offset = 0;
  std::size_t squeezed_at = 0;
  std::uint64_t squeezed = 0;
};

// The seam's text and the byte that closes it: a non-digit, or the zero after the end of the
// input, as parse_numbers needs after the text.
closed_seam close_seam(const seam& sm, char closing_byte) {
  closed_seam c;
  c.size = sm.text.size();
  sm.text.copy(c.text, c.size);
  c.text[c.size] = closing_byte;
  c.offset = sm.offset;
  c.squeezed_at = sm.squeezed_at;
  c.squeezed = sm.squeezed;
  return c;
}

// The file offset of c.text[index].
std::uint64_t file_offset(const closed_seam& c, std::size_t index) {
  return c.offset + index + (index >= c.squeezed_at ? c.squeezed : 0);
}

void start_seam(seam& sm, const char* text, std::size_t size, std::uint64_t offset) {
  sm.text.assign(text, size);
  sm.offset = offset;
  sm.squeezed_at = 0;
  sm.squeezed = 0;
  squeeze(sm);
}

void extend_seam(seam& sm, const char* digits, std::size_t size, std::uint64_t offset) {
  if (sm.text.empty()) sm.offset = offset;
  sm.text.append(digits, size);
  squeeze(sm);
}

// The closed seam's number, if it holds one, and the failed read, if one failed.
void read_seam(const closed_seam& c, bool at_end_of_input, seam_crossing& got) {
  // Room for two: after the one number, the end of the input fails a read that was due.
  std::int32_t values[2] = {};
  got.numbers = parse_numbers(c.text, c.size, at_end_of_input, values, 2);
  got.value = values[0]; // a seam holds at most one number
  if (got.numbers.count == 1) got.value_offset = file_offset(c, item_start(c.text, c.size, 0));
  if (got.numbers.failure != read_failure::none) got.failure_offset = file_offset(c, got.numbers.failure_at);
}

} // namespace

seam_crossing cross_seam(seam& sm, const raw_block& block, const parsed_block& parsed) {
  seam_crossing got;
  const char* const text = block.bytes.get();
  if (parsed.body_from > 0) extend_seam(sm, text, parsed.body_from, block.offset);
  const bool has_body = parsed.body_from < block.size;
  if (!has_body && !block.last) return got; // digits alone: the seam goes on
  got.closed = true;
  if (sm.text.empty()) sm.offset = block.offset + parsed.body_from;
  const closed_seam closed = close_seam(sm, has_body ? text[parsed.body_from] : '\0');
  if (has_body && !block.last) {
    start_seam(sm, text + parsed.body_to, block.size - parsed.body_to, block.offset + parsed.body_to);
  } else {
    sm.text.clear(); // the input ends here
  }
  read_seam(closed, !has_body, got);
  return got;
}

} // namespace mdeout
