// The outcome of one run: what the report and the messages are made from.
#pragma once

#include <cstdint>

#include "core/problems.hpp"

namespace mdeout {

struct tally_result {
  head h;
  std::int64_t records = 0;   // records read in full
  problem first_problem;      // the earliest problem, if any
  std::uint64_t problems = 0; // how many in all
  int read_error = 0;         // errno of a read that failed, -1 if none was given
  bool out_of_memory = false; // the run's out_of_memory flag as the run ended (run/plan/tally.cpp)
  bool unfinished = false;    // the run stopped before the input's end with no reason: a fault
  // The tally that gave this result took the threaded road (threads were set up; the system may
  // have started fewer than planned). Memory that ran out there may be had again alone.
  bool threaded = false;
};

} // namespace mdeout
