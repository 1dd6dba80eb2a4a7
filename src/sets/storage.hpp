// The memory behind a set's arrays. It comes from malloc, so that exhaustion is a result, not
// an exception.
#pragma once

#include <cstddef>

namespace mdeout {

// Room for capacity values of T from data on.
template <typename T> struct buffer {
  T* data = nullptr;
  std::size_t capacity = 0;
};

bool resize_bytes(void*& data, std::size_t bytes);
void free_bytes(void* data);

// Makes room for at least count values, keeping those held; the room becomes `room` values when
// it has to grow (room >= count). False when memory ran out; the buffer is then as it was.
template <typename T> bool make_room(buffer<T>& b, std::size_t count, std::size_t room) {
  if (count <= b.capacity) return true;
  void* p = b.data;
  if (!resize_bytes(p, room * sizeof(T))) return false;
  b.data = static_cast<T*>(p);
  b.capacity = room;
  return true;
}

template <typename T> bool make_room(buffer<T>& b, std::size_t count) { return make_room(b, count, count); }

template <typename T> void free_buffer(buffer<T>& b) {
  free_bytes(b.data);
  b.data = nullptr;
  b.capacity = 0;
}

} // namespace mdeout
