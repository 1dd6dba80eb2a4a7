#include "input/input.hpp"

#include "platform/file.hpp"

#include <cerrno>
#include <cstring>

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

void make_room(const input& in, raw_block& b) {
  // Grow only: a block buffer is refilled many times and its pages are best touched once.
  if (b.room < text_room(in.block_bytes)) {
    b.room = text_room(in.block_bytes);
    b.bytes = block_buffer<char>(new char[b.room]);
  }
}

} // namespace

void read_block(const input& in, std::uint64_t number, raw_block& b) {
  make_room(in, b);
  b.number = number;
  b.offset = number * in.block_bytes;
  b.error = 0;
  const std::size_t got = in.read(in.file, in.positional, b.bytes.get(), in.block_bytes, b.offset, b.error);
  // A short read ends the input, as it would a stream: a file that shrinks or grows meanwhile
  // never gives a hole or a byte twice, since no later block is taken.
  b.size = in.ctrl_z_ends_input ? text_end(b.bytes.get(), got) : got;
  b.last = b.error != 0 || b.size < in.block_bytes;
  // The sentinel after the text is a non-digit, so no number runs into the padding.
  std::memset(b.bytes.get() + b.size, 0, read_padding);
}

void start_input(input& in, std::FILE* file, std::size_t block_bytes) {
  in.file = file;
  in.positional = in.allow_positional && supports_positional_reads(file);
  in.size = file_size(file);
  in.block_bytes = block_bytes > 0 ? block_bytes : 1;
  read_block(in, 0, in.first);
}

} // namespace mdeout
