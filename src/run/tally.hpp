// One run over the input: the head (n, tar), then the records into the table `s`, with every
// problem of the input noted on the way. The same road serves one thread or many.
#pragma once

#include <cstddef>

#include "input/input.hpp"
#include "core/problems.hpp"
#include "sets/table.hpp"

namespace mdeout {

// How a run reads and on how many threads; the program uses the defaults, tests and benchmarks
// choose.
struct tally_options {
  unsigned threads = 0;                          // 0: one per CPU the process may run on
  std::size_t block_bytes = default_block_bytes; // the input is read in blocks of this size
  bool positional_reads = true;                  // where the file allows them
  read_function read = read_file;
};

// Reads everything that is due from in (started with start_input) and fills s.
tally_result tally_input(input& in, table& s, const tally_options& options = {});

} // namespace mdeout
