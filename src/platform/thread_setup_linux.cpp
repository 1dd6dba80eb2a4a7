#include "platform/thread_setup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace mdeout {

struct thread_handle {
  pthread_t thread{};
  void* stack = nullptr; // the mapping: a guard page, then the stack proper
  std::size_t stack_bytes = 0;
  thread_body body = nullptr;
  void* context = nullptr;
  unsigned id = 0;
};

namespace {

void* run_thread(void* handle) {
  const thread_handle& me = *static_cast<thread_handle*>(handle);
  me.body(me.context, me.id);
  return nullptr;
}

std::size_t page_bytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
}

// Maps a stack of `bytes` below a guard page, and starts the thread on it. The C library keeps
// a stack it mapped itself once its thread ends, for the next thread; one the program gives it
// stays the program's, never cached nor touched once the thread is joined.
bool start_on_own_stack(thread_handle& handle, std::size_t bytes) {
  const std::size_t guard = page_bytes();
  handle.stack_bytes = guard + (bytes + guard - 1) / guard * guard;
  void* stack = mmap(nullptr, handle.stack_bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  handle.stack = stack;
  pthread_attr_t attributes;
  bool started = false;
  // The stack grows down: a call that overruns it faults on the guard instead of writing below.
  if (mprotect(stack, guard, PROT_NONE) == 0 && pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setstack(&attributes, static_cast<char*>(stack) + guard,
                                    handle.stack_bytes - guard) == 0 &&
              pthread_create(&handle.thread, &attributes, run_thread, &handle) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) (void)munmap(stack, handle.stack_bytes);
  return started;
}

} // namespace

unsigned start_threads(started_threads& threads, unsigned count, std::size_t stack_bytes, thread_body body,
                       void* context) {
  // Every thread shares the one heap arena. A further arena is made by a thread's first heap
  // call: it reserves 64 MiB of address space, which it keeps for the process's life (too much
  // under a limit such as ulimit -v), and trims and grows with munmap and mprotect while the
  // other threads run, each of which stops them all to flush their TLBs. The threads' hot paths
  // take nothing from the heap, so sharing costs them nothing. Set before any thread starts.
  (void)mallopt(M_ARENA_MAX, 1);
  threads.handles.reserve(threads.handles.size() + count);
  unsigned started = 0;
  for (unsigned id = 1; id <= count; ++id) {
    auto* handle = new (std::nothrow) thread_handle;
    if (handle == nullptr) break;
    handle->body = body;
    handle->context = context;
    handle->id = id;
    if (!start_on_own_stack(*handle, stack_bytes)) {
      delete handle;
      break;
    }
    threads.handles.push_back(handle); // room reserved: never allocates
    ++started;
  }
  return started;
}

void join_threads(started_threads& threads) {
  for (thread_handle* handle : threads.handles) {
    (void)pthread_join(handle->thread, nullptr);
    // Joined: the thread is gone, and this is the only thread left of those that ran on the
    // stacks, so unmapping one flushes no other core's TLB for a thread of the run.
    (void)munmap(handle->stack, handle->stack_bytes);
    delete handle;
  }
  threads.handles.clear();
}

void prepare_heap(bool address_space_capped) {
  if (!address_space_capped) return;
  // The C library maps a chunk on its own from a threshold that it raises as mapped chunks are
  // freed, trims the heap's top from twice that, and grows the heap by 128 KiB more than asked.
  // So a heap after a threaded attempt, trimmed, would take its chunks otherwise than a fresh
  // one, and a run alone on it could need more room than the same run from the start. Under a
  // limit all three stay fixed for the whole run, and the heap grows by exactly what is asked:
  // trimmed, it is as a fresh heap, and the same work takes the same room. A chunk of 128 KiB or
  // more takes no more address space than its pages, and gives it all back when freed. The cost,
  // some hundreds more heap growths a run, is only paid under a limit.
  constexpr int mapped_from = 128 * 1024;
  (void)mallopt(M_MMAP_THRESHOLD, mapped_from);
  (void)mallopt(M_TRIM_THRESHOLD, 2 * mapped_from);
  (void)mallopt(M_TOP_PAD, 0);
}

void give_back_heap() {
  // Unmaps the free top of the heap and gives back the free pages inside it (their address
  // space stays mapped, the part a limit counts).
  (void)malloc_trim(0);
}

} // namespace mdeout
