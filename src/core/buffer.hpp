// A buffer that a block owns, or one lent to it by a pool that outlives it.
#pragma once

#include <memory>

namespace mdeout {

template <typename T> struct release_if_owned {
  bool owned = true;
  void operator()(T* p) const {
    if (owned) delete[] p;
  }
};

// buffer<T>(new T[n]) owns its memory; lent_buffer(p) does not.
template <typename T> using buffer = std::unique_ptr<T[], release_if_owned<T>>;

template <typename T> buffer<T> lent_buffer(T* p) { return buffer<T>(p, release_if_owned<T>{false}); }

} // namespace mdeout
