// mdeout: reads "tolvane.in" (n, tar, then n records of ip and word), keeps for every word the
// distinct ip values seen with it, and writes to "tolvane.out" each word from 1 to 110 that has
// at least tar of them, ascending, digits back to back.
//
// Exit status: 0 on well-formed input; 1 when the input broke its format (the report is still
// written, from what could be read); 2 when a file could not be read or written, or memory ran
// out.

#include <cstdio>
#include <new>

#include "app/messages.hpp"
#include "app/program.hpp"

// The road of one run (src/app/program.cpp): bind the input, read ahead, check the output, tally
// on every CPU the process may use, then write the report and say what was wrong, if anything.
int main() {
  try {
    return mdeout::run(mdeout::program_settings());
  } catch (const std::bad_alloc&) {
    // Memory outside the tally (the report, a message) can run out too; the run ends the same way.
    std::fprintf(stderr, "%s\n", mdeout::out_of_memory_text);
    return 2;
  }
}
