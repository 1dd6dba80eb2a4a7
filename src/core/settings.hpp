// What one run is asked to do: made once (the program's defaults in app/program.cpp, tests and
// benchmarks their own) and passed down read-only. What the run then holds while it runs is the
// input's state (input/input.hpp), and the road it takes is decided from these once
// (run/road.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace mdeout {

constexpr std::size_t default_block_bytes = std::size_t{1} << 18;

// Windows text files may end at a 0x1A byte (Ctrl-Z), as text mode reads them there; the input
// is read as bytes everywhere, so that rule is kept by the block reader instead. The build says
// whether the platform has the rule (MDEOUT_CTRL_Z_ENDS_INPUT, 1 on Windows), as it chooses the
// platform's files.
constexpr bool ctrl_z_ends_input_here = MDEOUT_CTRL_Z_ENDS_INPUT != 0;

// How blocks are read; tests put in one that fails or truncates the file on the way. For a
// stream the offset is where the stream stands, and reads come in block order.
using read_function = std::size_t (*)(std::FILE* file, bool positional, char* into, std::size_t size,
                                      std::uint64_t offset, int& error);

// When a regular file's blocks may be lent from a map. alone: only where the run reads the file
// on one thread, from its second block on. Unmapping is a teardown of every page mapped, on one
// thread at the end of the run: one thread gains more from the copies it saves, many threads
// less than that (bench/README.md, "Mapped input"). always: from the first block on, on any
// number of threads (tests and benchmarks). Either way only where the file is large enough and
// the address space allows it (run/road.hpp).
enum class map_use : std::uint8_t { never, alone, always };

struct run_settings {
  unsigned threads = 0;                          // 0: one per CPU the process may use, as the input pays for
  std::size_t block_bytes = default_block_bytes; // the input is read in blocks of this size, at least 1
  bool as_stream = false;                        // read even a regular file as a stream, as a pipe is
  bool ctrl_z_ends_input = ctrl_z_ends_input_here; // nothing at or after a 0x1A byte is read
  // nullptr: the file's own reads (input/input.hpp's read_file). A read function of a test's is
  // called for every block that is read, not for those lent from a map: set map to never where
  // every block must go through it.
  read_function read = nullptr;
  map_use map = map_use::alone;
  // Called for each block lent from the map once its pages are in: tests change the file there.
  void (*mapped_hook)(std::uint64_t offset, std::size_t size) = nullptr;
  // The process ends right after the run: the threads' memory is left to its end, which takes it
  // back whole at a fraction of what giving it back piece by piece costs.
  bool memory_left_to_exit = false;
};

} // namespace mdeout
