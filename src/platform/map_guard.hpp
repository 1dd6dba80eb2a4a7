// What map_linux.cpp and map_windows.cpp share around a guarded read of the map: the guard's
// setting and the touch of a range's pages. No system header: each file has its own way to jump
// back out of a read that faults (sigsetjmp, RtlCaptureContext), which must stay in the frame
// that makes the read.
#pragma once

#include <atomic>
#include <cstddef>

namespace mdeout {

// Sets this thread's guard (where its fault handler resumes it) to `to`. The fences keep the
// compiler from moving the loads of the map across the change, or from dropping the store as
// dead: the handler, on this thread, must see the guard set around them.
template <class Resume> inline void set_guard(Resume*& guard, Resume* to) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard = to;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

template <class Resume> inline void clear_guard(Resume*& guard) {
  set_guard(guard, static_cast<Resume*>(nullptr));
}

// Reads one byte of every page of p[0, bytes), bytes > 0: each point lies less than a page
// after the last, and the last byte is read too. Volatile, so that every load is made.
inline void touch_pages(const volatile char* p, std::size_t bytes, std::size_t page) {
  for (std::size_t i = 0; i < bytes; i += page) (void)p[i];
  (void)p[bytes - 1];
}

// Asks for every cache line of p[0, bytes) toward this core's L2 cache (locality 2), so that the
// reader finds them there as it finds a block just copied, instead of waiting on memory line
// after line (bench/README.md, "Mapped input"). A prefetch never faults.
inline void prefetch_lines(const char* p, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; i += 64) __builtin_prefetch(p + i, 0, 2);
}

} // namespace mdeout
