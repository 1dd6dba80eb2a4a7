// A kernel with one version per CPU feature set, chosen at its first use: the reader, the sets'
// vector merge, the routing's select. Each is a `dispatched` of its function-pointer type, defined in
// the file that knows its versions, with the function that picks one for the running CPU:
//
//   dispatched<parse_function> active_reader{pick_for_this_cpu};
//   ... chosen(active_reader)(text, size, ...);
//
// Constant-initialised (a pointer to a function and an atomic pointer holding a constant), so
// nothing runs before main and no order of static initialisation matters. The first call of
// chosen() picks and stores the pick; every later one loads it. Atomic, since the first calls
// may be made by many threads at once: each makes the same pick (a function of the CPU alone)
// and stores the same pointer, so whichever store lands last changes nothing. Relaxed, since
// the pointer is all that is shared (every kernel's code is there from the start); a relaxed
// load is a plain load.
#pragma once

#include <atomic>

namespace mdeout {

// Stands for "not picked yet": a function of the kernel's type that no pick returns and nothing
// calls. A pick may return null ("no vector version"), so null cannot stand for it. Only its
// address is used: no kernel is as empty as it is, so no linker that folds identical functions
// can give a kernel its address.
template <class Function> struct not_picked;
template <class Result, class... Arguments> struct not_picked<Result (*)(Arguments...)> {
  static Result stand_in(Arguments...) { return Result(); } // Result() is void() for a void kernel
};

template <class Function> struct dispatched {
  Function (*const pick)(); // the kernel for the running CPU
  std::atomic<Function> current{not_picked<Function>::stand_in};
};

// The kernel in use: the pick, made at the first call, unless force() said otherwise.
template <class Function> Function chosen(dispatched<Function>& d) {
  const Function current = d.current.load(std::memory_order_relaxed);
  if (current != not_picked<Function>::stand_in) return current;
  const Function picked = d.pick();
  d.current.store(picked, std::memory_order_relaxed);
  return picked;
}

// Every later chosen() returns `kernel`: so the tests, the bench and the fuzzers run each version
// the CPU can through the code that uses it. Not while another thread uses the kernel; the
// program never calls it.
template <class Function> void force(dispatched<Function>& d, Function kernel) {
  d.current.store(kernel, std::memory_order_relaxed);
}

} // namespace mdeout
