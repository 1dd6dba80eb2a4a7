#include "platform/thread_setup.hpp"

namespace mdeout {

void prepare_threads(std::size_t /*stack_bytes*/) {}

} // namespace mdeout
