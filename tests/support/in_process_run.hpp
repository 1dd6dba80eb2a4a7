// One whole run in process, as the program makes it but with every setting in the caller's
// hand: start the run on a file, tally it, report and release the table. The run test and the
// run fuzzer make their runs through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/report.hpp"
#include "core/settings.hpp"
#include "input/input.hpp"
#include "run/plan/plan.hpp"
#include "run/plan/tally.hpp"
#include "sets/table.hpp"
#include "support/temp_file.hpp"

namespace support {

// The run's own settings and the input's hooks in one. Brace lists give threads, block_bytes,
// as_stream and ctrl_z_ends_input in that order. The 0x1A rule is the platform's unless a test
// sets it: false wherever these tests run.
struct run_config {
  unsigned threads = 0;
  std::size_t block_bytes = mdeout::default_block_bytes;
  bool as_stream = false;
  bool ctrl_z_ends_input = mdeout::ctrl_z_ends_input_here;
  mdeout::map_use map = mdeout::map_use::alone;
  mdeout::read_function read = nullptr;                                  // input_hooks' read
  void (*mapped_hook)(std::uint64_t offset, std::size_t size) = nullptr; // input_hooks' mapped
};

inline mdeout::run_settings settings_of(const run_config& c) {
  mdeout::run_settings settings;
  settings.threads = c.threads;
  settings.block_bytes = c.block_bytes;
  settings.as_stream = c.as_stream;
  settings.ctrl_z_ends_input = c.ctrl_z_ends_input;
  settings.map = c.map;
  return settings;
}

inline mdeout::input_hooks hooks_of(const run_config& c) { return {c.read, c.mapped_hook}; }

// A read function in place of the file's, for every block: nothing is lent from a map, which
// would read without it.
inline run_config reading_with(run_config c, mdeout::read_function read) {
  c.read = read;
  c.map = mdeout::map_use::never;
  return c;
}

struct run_outcome {
  std::string out; // the report
  mdeout::tally_result result;
  int first_block_error = 0; // the error of the read that start_input made, if it failed
};

// The rest of a run that start_input (or start_memory_input) began on its plan: the tally, the
// report, the table released.
inline run_outcome finish_run(mdeout::input& in, const mdeout::run_plan& plan) {
  run_outcome o;
  o.first_block_error = in.block0.error;
  mdeout::table s;
  o.result = mdeout::tally_input(in, s, plan);
  o.out = mdeout::report(s);
  mdeout::release(s);
  return o;
}

// Runs over the whole file, from its start, so that one file serves any number of runs.
inline run_outcome run_in_process(std::FILE* file, const run_config& c) {
  std::fflush(file);
  std::rewind(file);
  mdeout::input in;
  const mdeout::run_plan plan = mdeout::start_input(in, file, settings_of(c), hooks_of(c));
  return finish_run(in, plan);
}

} // namespace support
