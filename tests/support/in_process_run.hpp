// One whole run in process, as the program makes it but with every choice in the caller's hand:
// start the input on a file, tally it, report and release the table. The run test and the run
// fuzzer make their runs through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/report.hpp"
#include "input/input.hpp"
#include "run/tally.hpp"
#include "sets/table.hpp"
#include "support/temp_file.hpp"

namespace support {

struct run_config {
  unsigned threads = 0; // 0: one per CPU the process may run on, as the program does
  std::size_t block_bytes = mdeout::default_block_bytes;
  bool stream = false;            // read even a regular file as a stream, as a pipe would be
  bool ctrl_z_ends_input = false; // the Windows rule, wherever the run is
  mdeout::read_function read = mdeout::read_file;
  mdeout::map_use map = mdeout::map_use::alone; // when blocks of a regular file are lent from a map
  void (*mapped_hook)(std::uint64_t offset, std::size_t size) = nullptr; // see mdeout::input
};

struct run_outcome {
  std::string out; // the report
  mdeout::tally_result result;
  int first_block_error = 0; // the error of the read that start_input made, if it failed
};

// Runs over the whole file, from its start, so that one file serves any number of runs.
inline run_outcome run_in_process(std::FILE* file, const run_config& c) {
  std::fflush(file);
  std::rewind(file);
  mdeout::input in;
  in.allow_positional = !c.stream;
  in.ctrl_z_ends_input = c.ctrl_z_ends_input;
  in.read = c.read;
  in.map_when = c.map;
  in.mapped_hook = c.mapped_hook;
  mdeout::start_input(in, file, c.block_bytes);
  run_outcome o;
  o.first_block_error = in.first.error;
  mdeout::table s;
  o.result = mdeout::tally_input(in, s, c.threads);
  o.out = mdeout::report(s);
  mdeout::release(s);
  return o;
}

} // namespace support
