#include "sets/storage.hpp"

#include "core/bits.hpp"
#include "platform/memory.hpp"
#include "sets/tuning.hpp"

#include <algorithm>
#include <cstdlib>

namespace mdeout {
bool resize_bytes(void*& data, std::size_t bytes) {
  void* p = std::realloc(data, bytes);
  if (p == nullptr) return false;
  data = p;
  return true;
}

void free_bytes(void* data) { std::free(data); }

std::size_t commit_bytes(void* data, std::size_t have, std::size_t wanted, std::size_t limit) {
  // In large steps, doubling: where committing is a system call it is made a few times a set.
  const std::size_t page = space_page_bytes();
  std::size_t to = std::max({wanted, 2 * have, min_commit_bytes});
  to = std::min(limit, round_up(to, page));
  if (!commit_space(static_cast<unsigned char*>(data) + have, to - have)) return 0;
  return to;
}

set_bounds bounds_for(std::int64_t tar, std::int64_t n) {
  // Between merges a set holds at most tar - 1 values, or it would have qualified; its batch
  // grows to at most max(min_pending, (tar - 1) / pending_share, tar * fresh_growth /
  // (fresh_growth + 1)), the last where a growing array meets what it lacks of tar. A merge's result needs
  // room for both, in the scratch, and never more than the word's records, n at most; the array gets back
  // only a result short of tar. A bitmap pays only while it takes no more bytes than the array of tar values,
  // and spans at most 2^32 bits.
  const auto held = static_cast<std::uint64_t>(std::max<std::int64_t>(tar - 1, 0));
  const auto records = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  const auto most = static_cast<std::uint64_t>(std::max<std::int64_t>(tar, 0));
  const std::uint64_t pending = std::max<std::uint64_t>(
      {min_pending, held / pending_share,
       std::min<std::uint64_t>(most * fresh_growth / (fresh_growth + 1), max_fresh_batch)});
  std::uint64_t merged = std::min(records, held + pending);
  merged = std::min<std::uint64_t>(std::max(merged, pending), std::uint64_t{1} << 32);
  const std::uint64_t values = std::max<std::uint64_t>(std::min(records, held), 1);
  const std::uint64_t words = std::min<std::uint64_t>(
      ((held + 1) * array_bytes_per_value + bitmap_bytes_per_word - 1) / bitmap_bytes_per_word,
      (std::uint64_t{1} << 32) / 64);
  set_bounds b;
  b.first = static_cast<std::size_t>(std::min<std::uint64_t>(values, first_array_values));
  b.values = static_cast<std::size_t>(values);
  b.first_bit_words =
      static_cast<std::size_t>(std::min<std::uint64_t>(words, dense_allowance_bytes / bitmap_bytes_per_word));
  b.bit_words = static_cast<std::size_t>(words);
  b.pending = static_cast<std::size_t>(pending);
  b.merged = static_cast<std::size_t>(merged);
  return b;
}

bool reserve_sets(set_space& space, const set_bounds& bounds, std::size_t words, std::uint64_t most_bytes) {
  const std::uint64_t page = std::uint64_t{space_page_bytes()};
  const std::uint64_t large = std::max<std::uint64_t>(large_page_bytes(), page);
  std::uint64_t piece[part_count] = {};
  // A set that never outgrows its first pieces needs no grown ones.
  piece[grown_values] = bounds.values > bounds.first ? round_up(std::uint64_t{bounds.values} * 4, page) : 0;
  piece[first_values] = round_up(std::uint64_t{bounds.first} * 4, page);
  piece[first_bits] = round_up(std::uint64_t{bounds.first_bit_words} * 8, page);
  piece[grown_bits] =
      bounds.bit_words > bounds.first_bit_words ? round_up(std::uint64_t{bounds.bit_words} * 8, page) : 0;
  piece[pending_values] = round_up(std::uint64_t{bounds.pending} * 4, page);
  std::uint64_t part_at[part_count] = {};
  std::uint64_t total = 0;
  for (int k = 0; k < part_count; ++k) {
    part_at[k] = total;
    total += round_up(piece[k] * words, large);
  }
  // Checked in 64 bits. Sets that could need more than this take the heap instead (see
  // max_reserved_bytes).
  // Under an address-space limit, no more than the run lets the sets reserve.
  if (words == 0 || total > max_reserved_bytes || total > SIZE_MAX / 4 || total > most_bytes) {
    release_sets(space);
    return false;
  }
  // A reservation laid out alike is kept, its pages with their stale values, which no user of a
  // buffer relies on (drop_buffer): a table reset again and again makes no system call and
  // takes no page fault for it.
  bool alike = space.base != nullptr && space.bytes == total;
  for (int k = 0; k < part_count; ++k)
    alike = alike && space.part_at[k] == part_at[k] && space.piece[k] == piece[k];
  if (alike) {
    space.bounds = bounds;
    return true;
  }
  release_sets(space);
  void* base = reserve_space(static_cast<std::size_t>(total));
  if (base == nullptr) return false;
  space.base = static_cast<unsigned char*>(base);
  space.bytes = static_cast<std::size_t>(total);
  for (int k = 0; k < part_count; ++k) {
    space.part_at[k] = static_cast<std::size_t>(part_at[k]);
    space.piece[k] = static_cast<std::size_t>(piece[k]);
  }
  space.bounds = bounds;
  // The two parts that come in large pages lie first, side by side.
  const std::uint64_t large_pages = part_at[first_values];
  if (large_pages > 0) prefer_large_pages(base, static_cast<std::size_t>(large_pages));
  return true;
}

void release_sets(set_space& space) {
  if (space.base != nullptr) release_space(space.base, space.bytes);
  space = set_space{};
}

} // namespace mdeout
