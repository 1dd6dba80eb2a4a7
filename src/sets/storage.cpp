#include "sets/storage.hpp"

#include "core/address_space.hpp"
#include "platform/memory.hpp"
#include "sets/tuning.hpp"

#include <algorithm>
#include <cstdlib>

namespace mdeout {
namespace {

std::uint64_t round_up(std::uint64_t bytes, std::uint64_t unit) { return (bytes + unit - 1) / unit * unit; }

} // namespace

bool resize_bytes(void*& data, std::size_t bytes) {
  void* p = std::realloc(data, bytes);
  if (p == nullptr) return false;
  data = p;
  return true;
}

void free_bytes(void* data) { std::free(data); }

void discard_bytes(void* data, std::size_t used) {
  // A buffer of a reservation starts on a page of its own piece and `used` lies within it.
  discard_space(data, used);
}

std::size_t commit_bytes(void* data, std::size_t have, std::size_t wanted, std::size_t limit) {
  // In large steps, doubling: where committing is a system call it is made a few times a set.
  const std::size_t page = space_page_bytes();
  std::size_t to = std::max({wanted, 2 * have, min_commit_bytes});
  to = std::min(limit, static_cast<std::size_t>(round_up(to, page)));
  if (!commit_space(static_cast<unsigned char*>(data) + have, to - have)) return 0;
  return to;
}

set_bounds bounds_for(std::int64_t tar, std::int64_t n) {
  // Between merges a set holds at most tar - 1 values, or it would have qualified; its batch
  // grows to at most max(min_pending, (tar - 1) / pending_share). A merge needs room for both,
  // and never more than the word's records, n at most; a bitmap pays only while it takes no
  // more than half the words of the values it holds, and spans at most 2^32 bits.
  const auto held = static_cast<std::uint64_t>(std::max<std::int64_t>(tar - 1, 0));
  const std::uint64_t pending = std::max<std::uint64_t>(min_pending, held / pending_share);
  std::uint64_t values = std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)), held + pending);
  values = std::min<std::uint64_t>(std::max(values, pending), std::uint64_t{1} << 32);
  const std::uint64_t words = std::min<std::uint64_t>(values * array_bytes_per_value / bitmap_bytes_per_word,
                                                      (std::uint64_t{1} << 32) / 64);
  set_bounds b;
  b.values = static_cast<std::size_t>(values);
  b.bit_words = static_cast<std::size_t>(words);
  b.pending = static_cast<std::size_t>(pending);
  return b;
}

bool reserve_sets(set_space& space, const set_bounds& bounds, std::size_t words) {
  space = set_space{};
  const std::uint64_t page = space_page_bytes();
  const std::uint64_t values = round_up(std::uint64_t{bounds.values} * 4, page);
  const std::uint64_t bits = round_up(std::uint64_t{bounds.bit_words} * 8, page);
  const std::uint64_t pending = round_up(std::uint64_t{bounds.pending} * 4, page);
  const std::uint64_t piece = values + bits + pending;
  const std::uint64_t total = piece * words;
  // Checked in 64 bits. Sets that could need more than this take the heap instead (see
  // max_reserved_bytes).
  if (total == 0 || total > max_reserved_bytes || total > SIZE_MAX / 4) return false;
  // Under an address-space limit, no more than the limit lets the sets reserve.
  if (total > most_reserved_for(address_space_limit())) return false;
  void* base = reserve_space(static_cast<std::size_t>(total));
  if (base == nullptr) return false;
  space.base = static_cast<unsigned char*>(base);
  space.bytes = static_cast<std::size_t>(total);
  space.piece_bytes = static_cast<std::size_t>(piece);
  space.bits_at = static_cast<std::size_t>(values);
  space.pending_at = static_cast<std::size_t>(values + bits);
  space.bounds = bounds;
  return true;
}

void release_sets(set_space& space) {
  if (space.base != nullptr) release_space(space.base, space.bytes);
  space = set_space{};
}

void discard_piece(const set_space& space, std::size_t piece, std::size_t used) {
  // The piece starts on a page and spans whole pages, so the pages given back are its own:
  // never a neighbour's, which another thread may be writing. A few pages are not worth the
  // call (a small input's sets); they go with the reservation at the end.
  if (used >= min_discard_bytes)
    discard_space(space.base + piece * space.piece_bytes, std::min(used, space.piece_bytes));
}

} // namespace mdeout
