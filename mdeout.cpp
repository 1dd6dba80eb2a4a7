// mdeout: reads "tolvane.in" (n, tar, then n records of ip and word), keeps for every word the
// distinct ip values seen with it, and writes to "tolvane.out" each word from 1 to 110 that has
// at least tar of them, ascending, digits back to back.
//
// Exit status: 0 on well-formed input; 1 when the input broke its format (the report is still
// written, from what could be read); 2 when a file could not be read or written.

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "src/input.hpp"
#include "src/messages.hpp"
#include "src/program.hpp"
#include "src/report.hpp"
#include "src/table.hpp"
#include "src/tally.hpp"

namespace {

int fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 2;
}

// fwrite, fflush and fclose can each be where a full disk shows up.
bool write_output(const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const bool flushed = std::fflush(stdout) == 0;
  const bool closed = std::fclose(stdout) == 0;
  return written && flushed && closed;
}

mdeout::table s; // the table of distinct ip values per word, for the whole run

} // namespace

// The road of one run: bind the input, read ahead, bind the output, tally, report.
int mdeout::run(const tally_options& options) {
  // The input is read as bytes, so that offsets in messages are true file offsets on Windows
  // too; CR is whitespace, so CR LF gives the values text mode gave. What else text mode meant
  // there, a 0x1A byte ending the input, the block reader keeps (input::ctrl_z_ends_input).
  // "w" stays: the report's digits are the same in either mode.
  if (std::freopen(input_name, "rb", stdin) == nullptr)
    return fail(describe_io_failure(input_name, "cannot open", errno));
  input in;
  start_input(in, stdin); // read before the output is touched: a directory fails only here
  if (in.error != 0) return fail(describe_io_failure(input_name, "cannot read", in.error));
  if (std::freopen(output_name, "w", stdout) == nullptr)
    return fail(describe_io_failure(output_name, "cannot open", errno));

  const tally_result result = tally_input(in, s, options);
  if (result.read_error != 0) return fail(describe_io_failure(input_name, "cannot read", result.read_error));
  if (result.out_of_memory) return fail(out_of_memory_text);

  if (!write_output(report(s))) return fail(describe_io_failure(output_name, "cannot write", errno));
  if (result.problems == 0) return 0;
  std::fprintf(stderr, "%s\n", describe_problems(result).c_str());
  return 1;
}

#ifndef MDEOUT_NO_MAIN
int main() {
  try {
    return mdeout::run({});
  } catch (const std::bad_alloc&) {
    // The standard containers around the table can run out too; they end the run the same way.
    return fail("mdeout: out of memory");
  }
}
#endif
