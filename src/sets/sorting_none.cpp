// The sets' vector kernels on an architecture with none: merge_sorted and take_loose_scalar
// everywhere.
#include "sets/loose_take.hpp"
#include "sets/sorting.hpp"

namespace mdeout {

merge_into_function vector_merge_for(const cpu_features&) { return nullptr; }

take_loose_function vector_take_for(const cpu_features&) { return nullptr; }

} // namespace mdeout
