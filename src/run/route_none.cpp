// vector_pick_for on an architecture with no vector pick: pick_records everywhere.
#include "run/route_pick.hpp"

namespace mdeout {

pick_function vector_pick_for(const cpu_features&) { return nullptr; }

} // namespace mdeout
