// Runs mdeout in the current directory with a given thread count (1: the single-thread road),
// so that the benchmark can measure it on 1, 2, 4 or all cores while the shipped program has
// no option for it.
//
//   run_threads N

#include <cstdio>
#include <cstdlib>
#include <new>

#include "messages.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  const long threads = argc == 2 ? std::strtol(argv[1], nullptr, 10) : -1;
  if (threads < 1 || threads > 1024) {
    std::fprintf(stderr, "usage: run_threads N (1 to 1024 threads)\n");
    return 2;
  }
  mdeout::tally_options options;
  options.threads = static_cast<unsigned>(threads);
  try {
    return mdeout::run(options);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s\n", mdeout::out_of_memory_text);
    return 2;
  }
}
