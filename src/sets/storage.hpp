// The memory behind a set's arrays: a piece of one address-space reservation made when the
// table is set up, or, where none can be had, the heap. Either way exhaustion is a result, not
// an exception.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sets/tuning.hpp"

namespace mdeout {

// Room for capacity values of T from data on. On the heap (limit 0) growing may move data; in
// a reservation data is fixed and the buffer grows up to limit values in place.
template <typename T> struct set_buffer {
  T* data = nullptr;
  std::size_t capacity = 0;
  std::size_t limit = 0;
};

bool resize_bytes(void*& data, std::size_t bytes);
void free_bytes(void* data);
// In a reservation: makes at least `wanted` bytes from data on usable, `have` of them already
// are; returns how many are usable then, 0 when memory ran out.
std::size_t commit_bytes(void* data, std::size_t have, std::size_t wanted, std::size_t limit);

// Makes room for at least count values, keeping those held; on the heap the room becomes `room`
// values when it has to grow (room >= count). False when memory ran out; the buffer is then as
// it was.
template <typename T> bool make_room(set_buffer<T>& b, std::size_t count, std::size_t room) {
  if (count <= b.capacity) return true;
  if (b.limit != 0) {
    if (count > b.limit) return false;
    const std::size_t got =
        commit_bytes(b.data, b.capacity * sizeof(T), count * sizeof(T), b.limit * sizeof(T));
    if (got == 0) return false;
    b.capacity = got / sizeof(T);
    return true;
  }
  void* p = b.data;
  if (!resize_bytes(p, room * sizeof(T))) return false;
  b.data = static_cast<T*>(p);
  b.capacity = room;
  return true;
}

template <typename T> bool make_room(set_buffer<T>& b, std::size_t count) {
  return make_room(b, count, count);
}

// A buffer the set no longer uses: heap memory goes back at once. A piece of a reservation stays
// the set's, pages and all, until the reservation goes: giving pages back while values are
// tallied costs a system call, splits a large page, and on many threads makes every core that
// runs one of them flush its TLB. Kept pages hold stale values: every user of a buffer clears
// what it needs clear (sets/conversions.cpp), so nothing relies on fresh pages reading as zero.
template <typename T> void drop_buffer(set_buffer<T>& b) {
  if (b.limit != 0) return;
  free_bytes(b.data);
  b.data = nullptr;
  b.capacity = 0;
}

// The most values each array of one set can ever need, from tar and n: bounds for the pieces
// of a reservation.
struct set_bounds {
  std::size_t first = 0;           // the sorted array while it lies in its first piece
  std::size_t values = 0;          // the sorted array
  std::size_t first_bit_words = 0; // the bitmap while it lies in its first piece
  std::size_t bit_words = 0;       // the bitmap
  std::size_t pending = 0;         // the batch
  std::size_t merged = 0;          // a merge's result: the merge scratch
};

set_bounds bounds_for(std::int64_t tar, std::int64_t n);

// The parts of the sets' reservation, each a piece per word side by side, each piece used from
// its start. An array or a bitmap starts in its first piece and moves to its grown piece only
// when it outgrows it (sets/tuning.hpp, first_array_values and dense_allowance_bytes).
// The parts whose pieces are mostly used once written come in large pages: the grown arrays
// (a sparse set fills its array before it qualifies) and the bitmaps' first pieces (a narrow
// set's bitmap spans most of its piece). The others are often used only in part, which large
// pages would back whole.
enum set_part : unsigned char {
  grown_values,
  first_bits,
  first_values,
  grown_bits,
  pending_values,
  part_count
};

struct set_space {
  unsigned char* base = nullptr;
  std::size_t bytes = 0;
  std::size_t part_at[part_count] = {}; // where each part starts
  std::size_t piece[part_count] = {};   // bytes a word in each part
  set_bounds bounds;
};

template <typename T> T* piece_of(const set_space& space, set_part part, std::size_t word) {
  return reinterpret_cast<T*>(space.base + space.part_at[part] + word * space.piece[part]);
}

// Reserves room for `words` pieces of each part, in at most `most_bytes` of address space;
// false (and space empty) when the reservation cannot be had. A reservation the space holds is
// kept where it has the very layout these bounds need, else released first.
bool reserve_sets(set_space& space, const set_bounds& bounds, std::size_t words, std::uint64_t most_bytes);
void release_sets(set_space& space);

} // namespace mdeout
