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

void discard_bytes(void* data, std::size_t used);

// A buffer the set no longer uses, written up to `used` bytes: heap memory goes back at once. A
// piece of a reservation stays the set's; its pages go back too, with `give_back`, when there
// are enough of them to be worth a system call, else they wait for the set's next change of
// form, or its end. Kept pages hold stale values: every user of a buffer clears what it needs
// clear (sets/conversions.cpp), so nothing relies on pages given back reading as zero.
template <typename T> void drop_buffer(set_buffer<T>& b, std::size_t used, bool give_back) {
  if (b.limit != 0) {
    if (!give_back || used < min_discard_bytes) return;
    discard_bytes(b.data, used);
    b.capacity = 0; // to be committed again where that is needed
    return;
  }
  free_bytes(b.data);
  b.data = nullptr;
  b.capacity = 0;
}

// The most values each array of one set can ever need, from tar and n: bounds for the pieces
// of a reservation.
struct set_bounds {
  std::size_t values = 0;    // the sorted array, and the merge scratch
  std::size_t bit_words = 0; // the bitmap
  std::size_t pending = 0;   // the batch
};

set_bounds bounds_for(std::int64_t tar, std::int64_t n);

// One reservation carved into a piece per word: [values | bitmap | batch], each page-aligned.
struct set_space {
  unsigned char* base = nullptr;
  std::size_t bytes = 0;
  std::size_t piece_bytes = 0; // per word
  std::size_t bits_at = 0;     // offsets inside a piece
  std::size_t pending_at = 0;
  set_bounds bounds;
};

// Reserves room for `words` pieces; false (and space empty) when the reservation cannot be had.
bool reserve_sets(set_space& space, const set_bounds& bounds, std::size_t words);
void release_sets(set_space& space);

// Gives back the pages of a piece, up to `used` bytes from its start.
void discard_piece(const set_space& space, std::size_t piece, std::size_t used);

} // namespace mdeout
