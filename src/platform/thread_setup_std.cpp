#include "platform/thread_setup.hpp"

namespace mdeout {

void prepare_threads() {}

} // namespace mdeout
