// What one run is asked to do: made once (the program's defaults in app/program.cpp, tests and
// benchmarks their own) and read once, as the run starts: the run's plan is made from these
// (run/plan/plan.hpp), and the input takes what it needs of them as plain values (input/input.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/tuning.hpp"

namespace mdeout {

// Windows text files may end at a 0x1A byte (Ctrl-Z), as text mode reads them there; the input
// is read as bytes everywhere, so that rule is kept by the block reader instead. The build says
// whether the platform has the rule (MDEOUT_CTRL_Z_ENDS_INPUT, 1 on Windows), as it chooses the
// platform's files.
constexpr bool ctrl_z_ends_input_here = MDEOUT_CTRL_Z_ENDS_INPUT != 0;

// When a regular file's blocks may be lent from a map. alone: only where the run reads the file
// on one thread, from its second block on. Unmapping is a teardown of every page mapped, on one
// thread at the end of the run: one thread gains more from the copies it saves, many threads
// less than that (bench/README.md, "Mapped input"). always: from the first block on, on any
// number of threads (tests and benchmarks). Either way only where the file is large enough and
// the address space allows it (run/plan/plan.hpp).
enum class map_use : std::uint8_t { never, alone, always };

struct run_settings {
  unsigned threads = 0;                          // 0: one per CPU the process may use, as the input pays for
  std::size_t block_bytes = default_block_bytes; // the input is read in blocks of this size, at least 1
  bool as_stream = false;                        // read even a regular file as a stream, as a pipe is
  bool ctrl_z_ends_input = ctrl_z_ends_input_here; // nothing at or after a 0x1A byte is read
  map_use map = map_use::alone;
};

} // namespace mdeout
