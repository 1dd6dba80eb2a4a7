// The whole program as a function, so that tests and benchmarks can run it with a given
// thread count in the current directory.
#pragma once

#include "run/tally.hpp"

namespace mdeout {

// Reads "tolvane.in", writes "tolvane.out", reports on standard error; returns the exit status.
// Once per process: it closes standard output to catch a failed write.
int run(const tally_options& options);

} // namespace mdeout
