#include "sets/storage.hpp"

#include <cstdlib>

namespace mdeout {

bool resize_bytes(void*& data, std::size_t bytes) {
  void* p = std::realloc(data, bytes);
  if (p == nullptr) return false;
  data = p;
  return true;
}

void free_bytes(void* data) { std::free(data); }

} // namespace mdeout
