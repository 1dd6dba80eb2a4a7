/*
 * Runs one body on several std::thread objects, each heap-allocated and owned through
 * threads.handles until join_threads has waited for it and deleted it.
 */
#include "platform/thread_setup.hpp"

#include <new>
#include <system_error>
#include <thread>

namespace mdeout {

struct thread_handle {
  std::thread thread;
};

unsigned start_threads(started_threads& threads, unsigned count, std::size_t /*stack_bytes*/,
                       thread_body body, void* context) {
  // Comes before any thread exists: if this throws, nothing is left running without a handle to
  // join.
  threads.handles.reserve(threads.handles.size() + count);
  unsigned started = 0;
  for (unsigned id = 1; id <= count; ++id) {
    auto* handle = new (std::nothrow) thread_handle;
    // A failure keeps the threads already running: if the third of 4 fails, ids 1 and 2 go on and
    // 2 is returned.
    if (handle == nullptr) break;
    try {
      handle->thread = std::thread(body, context, id);
    } catch (const std::system_error&) {
      delete handle;
      break;
    } catch (const std::bad_alloc&) {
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
    handle->thread.join();
    delete handle;
  }
  threads.handles.clear();
}

void prepare_heap(bool /*address_space_capped*/) {}

void give_back_heap() {}

} // namespace mdeout
