// vector_merge_for on an architecture with no vector merge: merge_sorted everywhere.
#include "sets/sorting.hpp"

namespace mdeout {

merge_into_function vector_merge_for(const cpu_features&) { return nullptr; }

} // namespace mdeout
