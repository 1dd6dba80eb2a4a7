// The whole program as a function, so that tests and benchmarks can run it with a given
// thread count in the current directory.
#pragma once

#include "run/tally.hpp"

namespace mdeout {

// How a run reads and on how many threads; the program uses the defaults, tests and benchmarks
// choose.
struct run_options {
  unsigned threads = 0;                          // 0: one per CPU the process may run on
  std::size_t block_bytes = default_block_bytes; // the input is read in blocks of this size
  bool positional_reads = true;                  // where the file allows them
  map_use map = map_use::alone;                  // when blocks are lent from a map
  read_function read = read_file;
  // The process ends right after the run: the threads' memory is left to its end, which takes
  // it back whole at a fraction of what giving it back piece by piece costs.
  bool memory_left_to_exit = false;
};

// Reads "tolvane.in", writes "tolvane.out", reports on standard error; returns the exit status.
// Once per process: it closes standard output to catch a failed write.
int run(const run_options& options);

} // namespace mdeout
