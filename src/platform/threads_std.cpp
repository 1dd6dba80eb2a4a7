#include "platform/threads.hpp"

namespace mdeout {

void prepare_threads() {}

} // namespace mdeout
