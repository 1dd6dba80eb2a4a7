// The report: every qualifying word from 1 to 110, ascending, digits back to back.
#pragma once

#include <string>

#include "sets/table.hpp"

namespace mdeout {

// No separators and no final newline: words 1 and 10 read "110", like word 110 alone.
std::string report(const table& s);

} // namespace mdeout
