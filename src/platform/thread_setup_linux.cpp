#include "platform/thread_setup.hpp"

#include <malloc.h>
#include <pthread.h>

namespace mdeout {

void prepare_threads(std::size_t stack_bytes) {
  // The default stack is the main thread's limit, 8 MiB of address space a thread that the C
  // library keeps cached once the thread ends; only ever lowered.
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    size_t stack = 0;
    if (pthread_attr_getstacksize(&attributes, &stack) == 0 && stack > stack_bytes &&
        pthread_attr_setstacksize(&attributes, stack_bytes) == 0)
      (void)pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  // Every thread shares the one heap arena. A further arena is made by a thread's first heap
  // call: it reserves 64 MiB of address space, which it keeps for the process's life (too much
  // under a limit such as ulimit -v), and trims and grows with munmap and mprotect while the
  // other threads run, each of which stops them all to flush their TLBs. The threads' hot paths
  // take nothing from the heap, so sharing costs them nothing.
  (void)mallopt(M_ARENA_MAX, 1);
}

} // namespace mdeout
