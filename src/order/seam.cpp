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

} // namespace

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

std::uint64_t seam_file_offset(const seam& sm, std::size_t index) {
  return sm.offset + index + (index >= sm.squeezed_at ? sm.squeezed : 0);
}

} // namespace mdeout
