// The fuzzers' only use of the run's settings: a whole run over bytes held in memory, and a
// whole run over a file with its map's settings. Kept in this one header so that a change to
// how a run is set up is made here once for every fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input/input.hpp"
#include "run/plan/plan.hpp"
#include "support/in_process_run.hpp"
#include "support/memory_input.hpp"

namespace fuzz {

// A run over bytes in memory, read as a regular file is (positional: any block from any thread,
// a held-up block read again by another) or as a stream (blocks in order, one reader at a
// time). No file is made, written and read back per input: that, and the system calls, would
// cost more than the small runs themselves. config.read and config.map are not used: memory is
// never mapped.
inline support::run_outcome run_in_memory(const std::string& bytes, const support::run_config& c) {
  mdeout::run_settings settings = support::memory_settings(c.block_bytes);
  settings.threads = c.threads;
  settings.ctrl_z_ends_input = c.ctrl_z_ends_input;
  mdeout::input in;
  support::start_memory_input(in, bytes, settings, !c.as_stream);
  return support::finish_run(in, mdeout::plan_run(settings, {in.size, in.positional, 0, UINT64_MAX}));
}

// A run over a regular file with the real reading road: mapped where config.map and the system
// say so, the hook called for each block lent from the map.
inline support::run_outcome run_on_file(std::FILE* file, const support::run_config& c) {
  return support::run_in_process(file, c);
}

} // namespace fuzz
