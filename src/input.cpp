#include "input.hpp"

#include "reader.hpp"

#include <cerrno>
#include <cstring>

namespace mdeout {
namespace {

// Longer digit runs than this are squeezed before being carried into the next block, so a
// number of any length (a gigabyte of leading zeros) needs only bounded memory.
constexpr std::size_t squeeze_above = 64;

// text is one non-digit lead byte (absent only at the very start of the input) and digits.
// Drops leading zeros and digits that cannot matter: more than ten significant digits are
// out of range whatever follows, so eleven of them keep the verdict.
void squeeze(input& in) {
  std::string& c = in.carry;
  const std::size_t lead = (!c.empty() && !is_digit(static_cast<unsigned char>(c[0]))) ? 1 : 0;
  if (c.size() - lead <= squeeze_above) return;
  std::size_t first = lead;
  while (first + 1 < c.size() && c[first] == '0') ++first;
  const std::size_t keep = std::min<std::size_t>(c.size() - first, 11);
  const std::size_t kept_end = lead + keep;
  const std::size_t removed = c.size() - kept_end;
  std::memmove(&c[lead], &c[first], keep);
  c.resize(kept_end);
  in.carry_squeezed += removed;
  in.carry_squeezed_at = kept_end;
}

bool fill(input& in, block& b) {
  b.offset = in.carry_offset;
  b.squeezed_at = in.carry_squeezed_at;
  b.squeezed = in.carry_squeezed;
  b.last = false;
  for (;;) {
    const std::size_t have = in.carry.size();
    // Grow only: a block is refilled many times and its pages are best touched once.
    if (b.bytes.size() < have + in.block_bytes + read_padding)
      b.bytes.resize(have + in.block_bytes + read_padding);
    if (have > 0) std::memcpy(b.bytes.data(), in.carry.data(), have);
    std::size_t got = 0;
    if (!in.at_eof) {
      errno = 0;
      got = std::fread(b.bytes.data() + have, 1, in.block_bytes, in.file);
      if (got < in.block_bytes) {
        if (std::ferror(in.file)) {
          in.error = errno != 0 ? errno : -1;
          return false;
        }
        in.at_eof = true;
      }
      if (in.ctrl_z_ends_input) {
        const std::size_t end = text_end(b.bytes.data() + have, got);
        if (end < got) {
          got = end; // what follows is dropped, as text mode drops it
          in.at_eof = true;
        }
      }
    }
    const std::size_t total = have + got;
    // The sentinel after the text is a non-digit, so no number runs into the padding.
    std::memset(b.bytes.data() + total, 0, read_padding);
    if (in.at_eof) {
      b.size = total;
      b.last = true;
      in.carry.clear();
      return true;
    }
    std::size_t cut = total;
    while (cut > 0 && is_digit(static_cast<unsigned char>(b.bytes[cut - 1]))) --cut;
    // cut now follows the last non-digit; the carry starts with that non-digit.
    const std::size_t carry_from = cut > 0 ? cut - 1 : 0;
    b.size = carry_from;
    in.carry.assign(b.bytes.data() + carry_from, total - carry_from);
    if (b.size > 0) {
      // carry_from lies past any squeezed run (that run is all digits), so the carry maps
      // to the file one to one from its first byte.
      in.carry_offset = file_offset(b, carry_from);
      in.carry_squeezed_at = 0;
      in.carry_squeezed = 0;
      squeeze(in);
      return true;
    }
    // No complete text yet: everything is one growing digit run; keep it bounded and read on.
    squeeze(in);
    b.squeezed_at = in.carry_squeezed_at;
    b.squeezed = in.carry_squeezed;
  }
}

} // namespace

// Not memchr: on Windows runtimes it can be a byte loop (Wine's msvcrt is), and this runs over
// every byte read, inside the read lock. 32 bytes at a time: in x = word ^ 0x1A.., a byte is zero
// exactly where the text holds 0x1A, and (x - 0x01..) & ~x & 0x80.. is nonzero exactly when x has
// a zero byte (it may flag bytes above the first zero one, so the byte loop finds which).
std::size_t text_end(const char* bytes, std::size_t size) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t ctrl_z = ones * 0x1A;
  constexpr std::uint64_t highs = ones * 0x80;
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, bytes + i, sizeof w);
    std::uint64_t any = 0;
    for (const std::uint64_t v : w) {
      const std::uint64_t x = v ^ ctrl_z;
      any |= (x - ones) & ~x & highs;
    }
    if (any != 0) break;
  }
  for (; i < size; ++i) {
    if (bytes[i] == '\x1A') return i;
  }
  return size;
}

std::uint64_t file_offset(const block& b, std::size_t index) {
  return b.offset + index + (index >= b.squeezed_at ? b.squeezed : 0);
}

void start_input(input& in, std::FILE* file, std::size_t block_bytes) {
  in.file = file;
  in.block_bytes = block_bytes > 0 ? block_bytes : 1;
  in.first_pending = fill(in, in.first);
}

bool read_block(input& in, block& b) {
  if (in.first_pending) {
    in.first_pending = false;
    std::swap(b, in.first);
    return true;
  }
  if (in.error != 0 || (in.at_eof && in.carry.empty())) return false;
  return fill(in, b);
}

} // namespace mdeout
