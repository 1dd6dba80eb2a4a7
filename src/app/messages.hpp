// The one-line reports on standard error.
#pragma once

#include <string>

#include "run/plan/result.hpp"

namespace mdeout {

constexpr const char* input_name = "tolvane.in";
constexpr const char* output_name = "tolvane.out";
constexpr const char* out_of_memory_text = "mdeout: out of memory while tallying the records";
constexpr const char* report_out_of_memory_text = "mdeout: out of memory while making the report";
constexpr const char* unfinished_text = "mdeout: internal error: tolvane.in was not read to its end";

// What was wrong with the input and where, with a count of any further problems.
std::string describe_problems(const tally_result& result);

// A file that could not be used, with the system's reason; error is an errno value or -1.
std::string describe_io_failure(const char* file, const char* action, int error);

} // namespace mdeout
