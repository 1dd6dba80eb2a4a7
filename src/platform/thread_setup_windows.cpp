#include "platform/thread_setup.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace mdeout {

// A thread of the system's own (CreateThread), made once and kept: a joined thread parks on its
// state word until it is started again, and ends with the process. Making a thread asks the
// system for it and the thread tells the system it runs (under Wine, a request each to its
// server); everything beyond that would be asked again at every start and join: a thread's end
// (its exit and the question whether it is the last), the wait for it on its handle, the
// handle's close, and whatever a threads library adds (its events, its handle copies). A parked
// thread costs its stack's committed pages (Windows reserves the rest without committing it, and
// sets no address-space limit that the reservation counts against) and no CPU.
struct thread_handle {
  HANDLE thread = nullptr; // never waited on nor closed: the thread lives as long as the process
  std::atomic<std::uint32_t> state{0};
  thread_body body = nullptr;
  void* context = nullptr;
  unsigned id = 0;
  thread_handle* next_parked = nullptr;
};

namespace {

// What a thread_handle's thread is doing. Only start_threads moves parked to started, only the
// thread moves started to finished, only join_threads moves finished to parked: each move is made
// by one side, so a plain store suffices, and the store that hands over releases what was written
// before it to the side that waits for it.
constexpr std::uint32_t parked = 0;
constexpr std::uint32_t started = 1;
constexpr std::uint32_t finished = 2;

// WaitOnAddress compares the bytes at the address with those of the value, then sleeps: an
// atomic of 32 bits is those four bytes and nothing more. It sleeps in the process (under Wine
// too), and may return with the word unchanged: each wait looks again.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a 32-bit word");

void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  while (word.load(std::memory_order_acquire) == value) WaitOnAddress(&word, &value, sizeof value, INFINITE);
}

void wait_until(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  for (std::uint32_t now = word.load(std::memory_order_acquire); now != value;
       now = word.load(std::memory_order_acquire))
    WaitOnAddress(&word, &now, sizeof now, INFINITE);
}

DWORD WINAPI run_parked(void* handle) {
  thread_handle& me = *static_cast<thread_handle*>(handle);
  for (;;) {
    wait_until(me.state, started);
    me.body(me.context, me.id);
    me.state.store(finished, std::memory_order_release);
    WakeByAddressAll(&me.state);
    wait_while(me.state, finished);
  }
}

// The parked threads, a list through next_parked. Start and join may be called from more than
// one thread (a thread of the run may start threads of its own), so the list has a lock: a slim
// reader/writer lock, which waits in the process where it waits at all.
SRWLOCK parked_lock = SRWLOCK_INIT;
thread_handle* parked_threads = nullptr;

thread_handle* take_parked() {
  AcquireSRWLockExclusive(&parked_lock);
  thread_handle* handle = parked_threads;
  if (handle != nullptr) parked_threads = handle->next_parked;
  ReleaseSRWLockExclusive(&parked_lock);
  return handle;
}

void park(thread_handle* handle) {
  AcquireSRWLockExclusive(&parked_lock);
  handle->next_parked = parked_threads;
  parked_threads = handle;
  ReleaseSRWLockExclusive(&parked_lock);
}

thread_handle* make_thread(std::size_t stack_bytes) {
  auto* handle = new (std::nothrow) thread_handle;
  if (handle == nullptr) return nullptr;
  // The stack is reserved, not committed: its pages come in as the thread touches them. A parked
  // thread started again keeps the stack it was made with (the run asks the same size always).
  handle->thread =
      CreateThread(nullptr, stack_bytes, run_parked, handle, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle->thread == nullptr) {
    delete handle;
    return nullptr;
  }
  return handle;
}

} // namespace

unsigned start_threads(started_threads& threads, unsigned count, std::size_t stack_bytes, thread_body body,
                       void* context) {
  threads.handles.reserve(threads.handles.size() + count);
  unsigned made = 0;
  for (unsigned id = 1; id <= count; ++id) {
    thread_handle* handle = take_parked();
    if (handle == nullptr) handle = make_thread(stack_bytes);
    if (handle == nullptr) break;
    handle->body = body;
    handle->context = context;
    handle->id = id;
    handle->state.store(started, std::memory_order_release);
    WakeByAddressSingle(&handle->state);
    threads.handles.push_back(handle); // room reserved: never allocates
    ++made;
  }
  return made;
}

void join_threads(started_threads& threads) {
  for (thread_handle* handle : threads.handles) {
    wait_until(handle->state, finished);
    handle->state.store(parked, std::memory_order_relaxed); // the thread only waits for started
    park(handle);
  }
  threads.handles.clear();
}

void prepare_heap(bool /*address_space_capped*/) {}

void give_back_heap() {}

} // namespace mdeout
