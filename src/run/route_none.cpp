// vector_select_for on an architecture with no vector select: select_records everywhere.
#include "run/route_select.hpp"

namespace mdeout {

select_function vector_select_for(const cpu_features&) { return nullptr; }

} // namespace mdeout
