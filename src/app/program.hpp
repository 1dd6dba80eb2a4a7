// The whole program as a function, so that tests and benchmarks can run it with settings of
// their own in the current directory.
#pragma once

#include "core/settings.hpp"

namespace mdeout {

// What the shipped program is asked to do: every CPU it may use, the platform's 0x1A rule, and
// the threads' memory left to the end of the process, which follows the run.
run_settings program_settings();

// Reads "tolvane.in", writes "tolvane.out", reports on standard error; returns the exit status.
// Once per process: it closes standard output to catch a failed write.
int run(const run_settings& settings);

} // namespace mdeout
