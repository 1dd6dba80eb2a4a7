#include "input/input.hpp"

#include "platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mdeout {

std::size_t read_file(std::FILE* file, bool positional, char* into, std::size_t size, std::uint64_t offset,
                      int& error) {
  if (positional) return read_at(file, into, size, offset, error);
  errno = 0;
  const std::size_t got = std::fread(into, 1, size, file);
  if (got < size && std::ferror(file)) error = errno != 0 ? errno : -1;
  return got;
}

// Not memchr: on Windows runtimes it can be a byte loop (Wine's msvcrt is), and this runs over
// every byte read. 32 bytes at a time: in x = word ^ 0x1A.., a byte is zero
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

namespace {

// The block's own buffer back in bytes, grown to a block and its padding.
void own_buffer_room(const input& in, raw_block& b) {
  if (b.mapped) {
    b.bytes = std::move(b.own);
    b.mapped = false;
  }
  // Grow only: a block buffer is refilled many times and its pages are best touched once.
  if (b.room < text_room(in.block_bytes)) {
    b.room = text_room(in.block_bytes);
    b.bytes = block_buffer<char>(new char[b.room]);
  }
}

// Of `got` bytes at hand, the text: up to the first 0x1A where that rule holds.
void find_text_end(const input& in, raw_block& b, std::size_t got) {
  b.size = in.ctrl_z_ends_input ? text_end(b.bytes.get(), got) : got;
  b.last = b.error != 0 || b.size < in.block_bytes;
}

// What is read into the block's own buffer ends the text, then the zero sentinel after it, so
// that no number runs into the padding.
void end_text(const input& in, raw_block& b, std::size_t got) {
  find_text_end(in, b, got);
  std::memset(b.bytes.get() + b.size, 0, read_padding);
}

void forget_behind(const input& in, std::uint64_t offset) {
  if (offset < in.block_bytes + map_resident_bytes) return;
  const std::uint64_t to = offset - in.block_bytes;
  std::uint64_t from = in.map.forgotten.load();
  if (to < from + map_resident_bytes || !in.map.forgotten.compare_exchange_strong(from, to)) return;
  forget_mapped(in.map.map, from, to - from);
}

// A block whose padding lies inside the file is lent from the map: the reader may load the
// next bytes but never interprets them (core/text.hpp). The file's last block, and any whose
// padding would pass the end of the map, is copied into the block's buffer as a read would be:
// past the file's end its last page need not stay zero (the file may grow meanwhile).
void read_mapped(const input& in, raw_block& b) {
  const file_map& map = in.map.map;
  const std::size_t block_bytes = in.block_bytes;
  const std::uint64_t left = b.offset < map.size ? map.size - b.offset : 0;
  const bool lent = left >= block_bytes + read_padding;
  if (lent && load_mapped(map, b.offset, block_bytes + read_padding, in.map.ahead)) {
    if (in.hooks.mapped != nullptr) in.hooks.mapped(b.offset, block_bytes);
    const char* const text = map.bytes + b.offset;
    if (!b.mapped) b.own = std::move(b.bytes);
    // Never written through: only a copy (below, or a read) writes a block.
    b.bytes = lent_block_buffer(const_cast<char*>(text));
    b.mapped = true;
    find_text_end(in, b, block_bytes); // the last only at a 0x1A, which then follows the text
    forget_behind(in, b.offset);
    return;
  }
  own_buffer_room(in, b);
  std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_bytes));
  if (lent || !copy_mapped(map, b.bytes.get(), b.offset, got)) {
    b.error = EIO; // a page the system could not give: it names no reason
    got = 0;
  }
  end_text(in, b, got);
}

} // namespace

void read_block(const input& in, std::uint64_t number, raw_block& b) {
  b.number = number;
  b.offset = number * in.block_bytes;
  b.error = 0;
  if (in.map.map.bytes != nullptr) {
    read_mapped(in, b);
    return;
  }
  own_buffer_room(in, b);
  const read_function read = in.hooks.read != nullptr ? in.hooks.read : read_file;
  const std::size_t got = read(in.file, in.positional, b.bytes.get(), in.block_bytes, b.offset, b.error);
  // A short read ends the input, as it would a stream: a file that shrinks or grows meanwhile
  // never gives a hole or a byte twice, since no later block is taken. A mapped file is read to
  // the size it had when it was mapped, and one that shrinks meanwhile fails (input_failure).
  end_text(in, b, got);
}

void map_input(input& in, bool in_turn) {
  if (in.map.map.bytes != nullptr || !in.positional || in.size == UINT64_MAX) return;
  in.map.map = map_file(in.file, in.size);
  in.map.ahead = in_turn ? blocks_populated_ahead * (in.block_bytes + read_padding) : 0;
}

int input_failure(const input& in) { return map_went_wrong(in.map.map, in.file) ? EIO : 0; }

} // namespace mdeout
