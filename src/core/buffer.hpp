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

// block_buffer<T>(new T[n]) owns its memory; lent_block_buffer(p) does not.
template <typename T> using block_buffer = std::unique_ptr<T[], release_if_owned<T>>;

template <typename T> block_buffer<T> lent_block_buffer(T* p) { return block_buffer<T>(p, release_if_owned<T>{false}); }

} // namespace mdeout
