#include "platform/thread_setup.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace mdeout {

// A thread of the system's own (CreateThread), made once and kept: a joined thread parks on its
// state word until it is started again, and ends with the process. Making a thread asks the
// system for it and the thread tells the system it runs (under Wine, a request each to its
// server); everything beyond that would be asked again at every start and join: a thread's end
// (its exit and the question whether it is the last), the wait for it on its handle, the
// handle's close, and whatever a threads library adds (its events, its handle copies). A parked
// thread costs its stack's committed pages (Windows reserves the rest without committing it, and
// sets no address-space limit that the reservation counts against) and no CPU.
struct making;

struct thread_handle {
  HANDLE thread = nullptr; // never waited on nor closed: the thread lives as long as the process
  std::atomic<std::uint32_t> state{0};
  making* makes = nullptr; // a new thread's first task: to help make the others of its start
  thread_body body = nullptr;
  void* context = nullptr;
  unsigned id = 0;
  thread_handle* next_parked = nullptr;
};

namespace {

// What a thread_handle's thread is doing. A new thread starts out making, and parks once it has
// made what it could; only start_threads moves parked to started, only the thread moves started
// to finished, only join_threads moves finished to parked: each move is made by one side, so a
// plain store suffices, and the store that hands over releases what was written before it to the
// side that waits for it.
constexpr std::uint32_t parked = 0;
constexpr std::uint32_t started = 1;
constexpr std::uint32_t finished = 2;
constexpr std::uint32_t making_others = 3;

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

void make_more(making& m);

DWORD WINAPI run_parked(void* handle) {
  thread_handle& me = *static_cast<thread_handle*>(handle);
  make_more(*me.makes);
  me.makes = nullptr;
  me.state.store(parked, std::memory_order_release);
  WakeByAddressAll(&me.state);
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

} // namespace

// The threads one start makes. Making a thread takes the system a while (under Wine about a
// quarter of a millisecond, mostly in the new thread's set-up), so every thread made helps make
// the rest: each takes the next slot until none is left, and the number being made doubles. A
// slot is settled once its thread is made or could not be (then, and for every slot taken after
// it, the system has no room: those are not tried). The start waits for every slot to settle and
// every thread made to park, after which no thread looks at this any more.
struct making {
  struct slot {
    std::atomic<std::uint32_t> settled{0};
    thread_handle* made = nullptr; // written before settled is set
  };
  slot* slots = nullptr;
  unsigned count = 0;
  std::size_t stack_bytes = 0;
  std::atomic<unsigned> next{0};
  std::atomic<bool> no_room{false};
};

namespace {

thread_handle* make_thread(making& m) {
  auto* handle = new (std::nothrow) thread_handle;
  if (handle == nullptr) return nullptr;
  handle->makes = &m;
  handle->state.store(making_others, std::memory_order_relaxed); // made visible by CreateThread
  // The stack is reserved, not committed: its pages come in as the thread touches them. A parked
  // thread started again keeps the stack it was made with (the run asks the same size always).
  handle->thread =
      CreateThread(nullptr, m.stack_bytes, run_parked, handle, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle->thread == nullptr) {
    delete handle;
    return nullptr;
  }
  return handle;
}

void make_more(making& m) {
  for (unsigned i = m.next.fetch_add(1); i < m.count; i = m.next.fetch_add(1)) {
    thread_handle* made = m.no_room.load() ? nullptr : make_thread(m);
    if (made == nullptr) m.no_room.store(true);
    m.slots[i].made = made;
    m.slots[i].settled.store(1, std::memory_order_release);
    WakeByAddressAll(&m.slots[i].settled);
  }
}

// Makes up to `count` threads, parked, into `into` (as many places), in slot order; returns how
// many were made.
unsigned make_threads(making::slot* slots, unsigned count, thread_handle** into, std::size_t stack_bytes) {
  making m;
  m.slots = slots;
  m.count = count;
  m.stack_bytes = stack_bytes;
  make_more(m);
  unsigned made = 0;
  for (unsigned i = 0; i < count; ++i) {
    wait_while(slots[i].settled, 0);
    if (slots[i].made != nullptr) into[made++] = slots[i].made;
  }
  for (unsigned i = 0; i < made; ++i) wait_until(into[i]->state, parked);
  return made;
}

} // namespace

unsigned start_threads(started_threads& threads, unsigned count, std::size_t stack_bytes, thread_body body,
                       void* context) {
  // All the room first, so that a start that cannot have it starts none.
  threads.handles.reserve(threads.handles.size() + count);
  std::vector<thread_handle*> ready(count, nullptr);
  const std::unique_ptr<making::slot[]> slots(new making::slot[count]);
  unsigned have = 0;
  while (have < count && (ready[have] = take_parked()) != nullptr) ++have;
  if (have < count) have += make_threads(slots.get(), count - have, ready.data() + have, stack_bytes);
  for (unsigned k = 0; k < have; ++k) {
    thread_handle* handle = ready[k];
    handle->body = body;
    handle->context = context;
    handle->id = k + 1;
    handle->state.store(started, std::memory_order_release);
    WakeByAddressSingle(&handle->state);
    threads.handles.push_back(handle); // room reserved: never allocates
  }
  return have;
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
