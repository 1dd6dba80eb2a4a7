// The whole program as a function, so that tests and benchmarks can run it with settings of
// their own in the current directory.
#pragma once

#include "core/settings.hpp"
#include "input/input.hpp"

namespace mdeout {

// What the shipped program is asked to do: every CPU it may use, the platform's 0x1A rule.
run_settings program_settings();

// Reads "tolvane.in", writes "tolvane.out", reports on standard error; returns the exit status.
// Once per process, as its last act: it closes standard output to catch a failed write, and
// leaves the threads' memory to the end of the process, which takes it back whole. Hooks are
// for tests, which change how blocks are read.
int run(const run_settings& settings, const input_hooks& hooks = {});

} // namespace mdeout
