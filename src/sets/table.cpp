#include "sets/table.hpp"

#include "core/bits.hpp"
#include "platform/memory.hpp"
#include "sets/conversions.hpp"
#include "sets/loose_take.hpp"
#include "sets/sorting.hpp"
#include "sets/tuning.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mdeout {
namespace {

// Gives a set's memory back: its heap buffers at once; the pages of its pieces of the reservation
// stay, and go back with the reservation (drop_buffer).
void free_set(word_set& w) {
  drop_buffer(w.array.values);
  drop_buffer(w.bitmap.bits);
  drop_buffer(w.pending.values);
  const bool qualified = w.qualified;
  w = word_set{};
  w.qualified = qualified;
}

// Each set's arrays start in its first pieces of the reservation, empty.
void place_sets(table& s) {
  const set_space& space = s.space;
  for (int word = first_reported; word <= last_reported; ++word) {
    const auto k = static_cast<std::size_t>(word);
    word_set& w = s.sets[k];
    w.array.values = {piece_of<std::uint32_t>(space, first_values, k), 0, space.bounds.first};
    w.bitmap.bits = {piece_of<std::uint64_t>(space, first_bits, k), 0, space.bounds.first_bit_words};
    w.pending.values = {piece_of<std::uint32_t>(space, pending_values, k), 0, space.bounds.pending};
  }
}

// The merge scratch lies in a reservation of its own when the sets do, sized for the largest
// merge this table can make; contents need not survive a growth, as it only holds a merge's
// temporaries.
bool scratch_room(const table& s, merge_scratch& scratch, std::size_t count) {
  set_buffer<std::uint32_t>& b = scratch.space;
  if (count <= b.capacity) return true;
  if (b.limit != 0 && count > b.limit) release(scratch); // reserved for a smaller table
  if (s.space.base != nullptr && b.data == nullptr) {
    const std::size_t page = space_page_bytes();
    const std::size_t values = s.space.bounds.merged + merge_slack;
    const std::size_t bytes = round_up(values * sizeof(std::uint32_t), page);
    void* p = reserve_space(bytes);
    if (p != nullptr) {
      b = {static_cast<std::uint32_t*>(p), 0, values};
      scratch.reserved = p;
      scratch.reserved_bytes = bytes;
    }
  }
  return make_room(b, count);
}

// A word that reached tar qualifies for good: its set is released.
bool qualify_if_full(const table& s, word_set& w) {
  if (static_cast<std::int64_t>(held_values(w)) < s.tar) return false;
  w.qualified = true;
  free_set(w);
  return true;
}

// Sorts count values in place, by radix through the scratch unless they are few.
bool sort_values(const table& s, std::uint32_t* values, std::size_t count, merge_scratch& scratch) {
  if (count < min_radix_sort) {
    std::sort(values, values + count);
    return true;
  }
  if (!scratch_room(s, scratch, count)) return false;
  radix_sort(values, count, scratch.space.data);
  return true;
}

// After a merge: a word that reached tar is done; otherwise the batch grows with the set, and
// faster while the set's values keep coming new (fresh_growth). `batch` values went in, `added`
// of them new.
bool finish_merge(const table& s, word_set& w, std::size_t batch = 0, std::size_t added = 0) {
  if (qualify_if_full(s, w)) return true;
  unmerged_values& p = w.pending;
  const std::size_t held = held_values(w);
  std::size_t limit = std::max(min_pending, held / pending_share);
  if (w.form == set_form::array && added * fresh_share >= batch && batch > 0)
    limit = std::max(
        limit, std::min({held * fresh_growth, static_cast<std::size_t>(s.tar) - held, max_fresh_batch}));
  if (limit > p.limit) {
    if (!make_room(p.values, limit)) return false;
    p.limit = limit;
  }
  return true;
}

// A buffer of the set in its first piece (`first` values at most) that must hold `count` moves to
// its piece of the part `grown` (`grown_limit` values at most), its first `keep` values copied
// along. False when memory ran out; the buffer is then as it was.
template <typename T>
bool grow_out_of_first_piece(const table& s, const word_set& w, set_buffer<T>& v, std::size_t first,
                             set_part grown, std::size_t grown_limit, std::size_t count, std::size_t keep) {
  if (v.limit == 0 || count <= v.limit || v.limit != first) return true;
  const auto k = static_cast<std::size_t>(&w - s.sets.data());
  set_buffer<T> moved{piece_of<T>(s.space, grown, k), 0, grown_limit};
  if (!make_room(moved, count)) return false;
  if (keep > 0) std::memcpy(moved.data, v.data, keep * sizeof(T));
  v = moved;
  return true;
}

// The array, empty then: the caller writes its values.
bool grow_array(const table& s, word_set& w, std::size_t count) {
  const set_bounds& b = s.space.bounds;
  return grow_out_of_first_piece(s, w, w.array.values, b.first, grown_values, b.values, count, 0);
}

// The bitmap, with its `keep` words in use.
bool grow_bits(const table& s, word_set& w, std::size_t words, std::size_t keep) {
  const set_bounds& b = s.space.bounds;
  return grow_out_of_first_piece(s, w, w.bitmap.bits, b.first_bit_words, grown_bits, b.bit_words, words,
                                 keep);
}

// The array set (not empty) becomes the bitmap of its range where that pays. False when memory
// ran out; the set is then as it was.
bool bitmap_if_it_pays(const table& s, word_set& w) {
  const array_set& a = w.array;
  const std::size_t words = words_spanning(a.values.data[0], a.values.data[a.size - 1]);
  return !bitmap_pays(words, a.size, s.tar) || (grow_bits(s, w, words, 0) && array_to_bitmap(w));
}

// Room for `count` values in a loose set's array, the values it holds kept.
bool grow_loose(const table& s, word_set& w, std::size_t count) {
  const set_bounds& b = s.space.bounds;
  array_set& a = w.array;
  return grow_out_of_first_piece(s, w, a.values, b.first, grown_values, b.values, count, a.size) &&
         make_room(a.values, count, count + count / array_growth_divisor);
}

// The sketch is read next once the set grew by an eighth; its floor is raised each time, so
// that a vector take skips ever more values that cannot change a register.
void schedule_check(word_set& w) {
  w.next_check = w.array.size + std::max(w.array.size / loose_check_share, min_pending);
  raise_floor(w.sketch);
}

// The array set, just merged, becomes loose: its sorted values are the first it took.
void make_loose(word_set& w) {
  w.form = set_form::loose;
  w.sketch = value_sketch{};
  for (std::size_t k = 0; k < w.array.size; ++k) note_value(w.sketch, w.array.values.data[k]);
  schedule_check(w);
}

// A loose set is sorted and its repeats dropped: it becomes an array (or a bitmap, if dense
// enough) of fewer than tar values. False when memory ran out; the set is then as it was.
bool tighten(const table& s, word_set& w, merge_scratch& scratch) {
  array_set& a = w.array;
  if (!sort_values(s, a.values.data, a.size, scratch)) return false;
  a.size = static_cast<std::size_t>(std::unique(a.values.data, a.values.data + a.size) - a.values.data);
  w.form = set_form::array;
  return bitmap_if_it_pays(s, w) && finish_merge(s, w);
}

// Takes ips from i on into the loose set, up to tar - 1 values in all, and leaves i at the first
// it did not take. The set becomes an array when a value does not fit (the sort then tells
// whether it qualifies) or when its sketch shows repeats. False when memory ran out.
bool feed_loose(const table& s, word_set& w, const std::int32_t* ips, std::size_t count, std::size_t& i,
                merge_scratch& scratch) {
  array_set& a = w.array;
  const auto most = static_cast<std::size_t>(s.tar - 1); // loose sets have tar >= min_loose_tar
  const std::size_t take = std::min(count - i, most - a.size);
  if (take > 0) {
    if (!grow_loose(s, w, a.size + take)) return false;
    loose_take()(ips + i, take, a.values.data + a.size, w.sketch);
    a.size += take;
    i += take;
  }
  if (i == count && a.size < w.next_check) return true;
  if (i < count || too_many_repeats(a.size, estimate_distinct(w.sketch))) return tighten(s, w, scratch);
  schedule_check(w);
  return true;
}

// Sorts the batch, then merges it into the set: into the sorted array, or into the bitmap.
// False when memory ran out.
bool merge(const table& s, word_set& w, merge_scratch& scratch) {
  unmerged_values& p = w.pending;
  if (p.size == 0) return true;
  const std::size_t raw_batch = p.size;
  const std::size_t held_before = held_values(w);
  if (!sort_values(s, p.values.data, p.size, scratch)) return false;
  const std::uint32_t* const b = p.values.data;
  const merge_into_function vector = vector_merge();
  // The vector merge drops repeats itself; the bitmap's rule counts distinct values.
  const bool distinct = w.form == set_form::bitmap || vector == nullptr;
  const std::size_t batch =
      distinct ? static_cast<std::size_t>(std::unique(p.values.data, p.values.data + p.size) - b) : p.size;
  p.size = 0;
  const std::size_t needed = held_values(w) + batch;
  const std::size_t room = needed + needed / array_growth_divisor;
  // A set that holds tar values qualifies: short of that it holds at most tar - 1.
  const auto most_held = static_cast<std::size_t>(std::max<std::int64_t>(s.tar - 1, 0));
  if (w.form == set_form::bitmap) {
    // Everything pending lies outside the bitmap, and is distinct: the count is exact.
    if (needed > most_held) {
      w.bitmap.size = needed;
      return finish_merge(s, w);
    }
    // Widen it if it stays dense enough.
    const bitmap_set& m = w.bitmap;
    const std::size_t old_first = m.base >> 6;
    const std::size_t first = std::min<std::size_t>(old_first, b[0] >> 6);
    const std::size_t last = std::max<std::size_t>(old_first + m.words - 1, b[batch - 1] >> 6);
    if (bitmap_pays(last - first + 1, needed, s.tar))
      return grow_bits(s, w, last - first + 1, m.words) && widen_bitmap(w.bitmap, first, last, b, batch) &&
             finish_merge(s, w);
    if (!grow_array(s, w, needed) || !bitmap_to_array(w, needed, room)) return false;
  }
  array_set& a = w.array;
  const bool in_place = a.values.limit == 0 || needed <= a.values.limit;
  if (vector != nullptr || needed > most_held || !in_place) {
    // Into the scratch, and back only if the set still falls short of tar: a merge that reaches
    // it needs no room in the array, which so never holds more than tar - 1 values.
    if (!scratch_room(s, scratch, needed + merge_slack)) return false;
    std::uint32_t* merged = scratch.space.data; // scratch_room made it hold needed + merge_slack
    if (merged == nullptr) return false;
    const merge_into_function into = vector != nullptr ? vector : merge_into_scalar;
    const std::size_t count = into(a.values.data, a.size, b, batch, merged);
    if (static_cast<std::int64_t>(count) >= s.tar) {
      a.size = count;
      return finish_merge(s, w);
    }
    if (!grow_array(s, w, count) ||
        !make_room(a.values, count, std::min(count + count / array_growth_divisor, most_held)))
      return false;
    a.size = count;
    std::memcpy(a.values.data, merged, a.size * sizeof(std::uint32_t));
  } else {
    if (!make_room(a.values, needed, room)) return false;
    const merge_split split = split_for_merge(a.values.data, a.size, b, batch);
    if (!scratch_room(s, scratch, split.in_set + split.in_batch)) return false;
    a.size = merge_sorted(a.values.data, a.size, b, batch, split, scratch.space.data);
  }
  if (!bitmap_if_it_pays(s, w)) return false;
  const std::size_t added = held_values(w) - std::min(held_before, held_values(w));
  if (!finish_merge(s, w, raw_batch, added)) return false;
  // A first batch of distinct values, not dense enough for a bitmap: the set takes its values
  // loose from here on.
  if (!w.qualified && w.form == set_form::array && held_before == 0 && added == raw_batch &&
      s.tar >= min_loose_tar)
    make_loose(w);
  return true;
}

// Sets the bits of ips[i, count) from i on, up to the first that lies outside the bitmap;
// returns how many were not set before, and leaves i at that first one (or count). Below base
// wraps around to a large offset, so one comparison tells inside from outside. A batch that
// comes back to the bitmap's lines often enough has them read in order first (`lines_loaded`
// says they were, in this call); otherwise each insert asks for the line of the one a
// prefetch distance ahead, so that the cache misses overlap.
std::size_t insert_bits(bitmap_set& m, const std::int32_t* ips, std::size_t count, std::size_t& i,
                        bool& lines_loaded) {
  const std::uint64_t span = std::uint64_t{m.words} * 64;
  std::size_t added = 0;
  if (!lines_loaded && (count - i) * min_lines_per_value >= m.words / words_per_line) {
    load_lines(m);
    lines_loaded = true;
  }
  if (lines_loaded) {
    for (; i < count; ++i) {
      const std::uint32_t at = key_of(ips[i]) - m.base;
      if (at >= span) break;
      added += set_bit(m, at);
    }
    return added;
  }
  for (; i < count; ++i) {
    const std::uint32_t at = key_of(ips[i]) - m.base;
    if (at >= span) break;
    if (i + prefetch_distance < count) {
      // A value outside asks for the first line instead: the hint stays inside the bitmap.
      const std::uint32_t ahead = key_of(ips[i + prefetch_distance]) - m.base;
      prefetch_for_write(m.bits.data + (ahead < span ? ahead >> 6 : 0));
    }
    added += set_bit(m, at);
  }
  return added;
}

// Feeds ips to the word's set until they are in or it qualifies. False when memory ran out.
bool feed(const table& s, word_set& w, const std::int32_t* ips, std::size_t count, merge_scratch& scratch) {
  unmerged_values& p = w.pending;
  std::size_t i = 0;
  bool lines_loaded = false;
  while (i < count && !w.qualified) {
    if (w.form == set_form::loose) {
      if (!feed_loose(s, w, ips, count, i, scratch)) return false;
      continue; // all taken, or the set is an array or a bitmap now
    }
    if (w.form == set_form::bitmap) {
      bitmap_set& m = w.bitmap;
      m.size += insert_bits(m, ips, count, i, lines_loaded);
      if (qualify_if_full(s, w) || i == count) return true;
      // ips[i] lies outside the bitmap: it waits in the batch like any value of an array set.
    }
    if (p.size == p.limit) {
      if (!merge(s, w, scratch)) return false;
      if (w.qualified) return true;
      if (p.limit == 0) {
        if (!make_room(p.values, min_pending)) return false;
        p.limit = min_pending;
      }
      continue; // the merge may have made the set a bitmap
    }
    const std::size_t take = w.form == set_form::bitmap ? 1 : std::min(count - i, p.limit - p.size);
    for (const std::size_t end = i + take; i < end; ++i) p.values.data[p.size++] = key_of(ips[i]);
  }
  return true;
}

// Memory ran out: said in the caller's flag, after which no scratch that shares it feeds anything.
// Waking whoever waits on the flag is the caller's.
void note_out_of_memory(merge_scratch& scratch) { scratch.out_of_memory = true; }

} // namespace

void reset(table& s, std::int64_t tar, std::int64_t n, std::uint64_t most_reserved) {
  // The sets empty, their reservation left to reserve_sets, which keeps it where it fits.
  for (word_set& w : s.sets) free_set(w);
  s.tar = tar;
  // A word's set can never outgrow its records, so tar > n decides every word at once, as
  // does tar <= 0; neither needs a single value stored.
  s.tallying = tar > 0 && tar <= n;
  for (word_set& w : s.sets) w.qualified = tar <= 0;
  if (!s.tallying) release_sets(s.space);
  if (s.tallying && reserve_sets(s.space, bounds_for(tar, n), s.sets.size(), most_reserved)) place_sets(s);
}

void insert_batch(table& s, int word, const std::int32_t* ips, std::size_t count, merge_scratch& scratch) {
  if (scratch.out_of_memory) return;
  word_set& w = s.sets[static_cast<std::size_t>(word)];
  if (!feed(s, w, ips, count, scratch)) note_out_of_memory(scratch);
}

void insert(table& s, int word, std::int32_t ip, merge_scratch& scratch) {
  insert_batch(s, word, &ip, 1, scratch);
}

void settle(table& s, int word, merge_scratch& scratch) {
  word_set& w = s.sets[static_cast<std::size_t>(word)];
  if (!w.qualified && !merge(s, w, scratch)) note_out_of_memory(scratch);
}

bool qualifies(const table& s, int word) {
  const word_set& w = s.sets[static_cast<std::size_t>(word)];
  return w.qualified || static_cast<std::int64_t>(held_values(w)) >= s.tar;
}

std::size_t batch_wanted(const table& s, int word) {
  const word_set& w = s.sets[static_cast<std::size_t>(word)];
  return w.form == set_form::bitmap ? w.bitmap.words * 64 / bits_per_batched_value : 0;
}

std::size_t set_size(const table& s, int word) {
  const word_set& w = s.sets[static_cast<std::size_t>(word)];
  if (w.form != set_form::loose) return held_values(w);
  std::vector<std::uint32_t> values(w.array.values.data, w.array.values.data + w.array.size);
  std::sort(values.begin(), values.end());
  return static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

void release(table& s) {
  // The reservation goes back whole, in one call, not piece by piece.
  if (s.space.base != nullptr) {
    for (word_set& w : s.sets) w = word_set{};
    release_sets(s.space);
  }
  for (word_set& w : s.sets) free_set(w);
}

void leave_to_exit(merge_scratch& scratch) {
  if (scratch.reserved == nullptr) {
    release(scratch);
    return;
  }
  scratch.space = {}; // the reservation's pages go with the process
  scratch.reserved = nullptr;
  scratch.reserved_bytes = 0;
}

void release(merge_scratch& scratch) {
  if (scratch.reserved != nullptr) {
    release_space(scratch.reserved, scratch.reserved_bytes);
  } else {
    free_bytes(scratch.space.data);
  }
  scratch.space = {};
  scratch.reserved = nullptr;
  scratch.reserved_bytes = 0;
}

} // namespace mdeout
