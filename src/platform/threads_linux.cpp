#include "platform/threads.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

namespace mdeout {

void prepare_threads() {
  // A worker's deepest calls (a sort, a parse, the radix histograms) take some tens of KiB: 1 MiB
  // of stack is ample, where the default is the main thread's limit, 8 MiB of address space a
  // thread that the C library keeps cached once the thread ends.
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    size_t stack = 0;
    if (pthread_attr_getstacksize(&attributes, &stack) == 0 && stack > (size_t{1} << 20) &&
        pthread_attr_setstacksize(&attributes, size_t{1} << 20) == 0)
      (void)pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  // Each further heap arena reserves 64 MiB of address space and keeps it for the process's
  // life: under a limit (ulimit -v, as batch schedulers set it), every thread shares the one.
  // The threads' hot paths take nothing from the heap, so sharing costs them nothing.
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) (void)mallopt(M_ARENA_MAX, 1);
}

} // namespace mdeout
