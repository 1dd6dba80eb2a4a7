// How the threads of a run are made and ended, where the system lets a program choose. One
// implementation per platform, chosen by the build: thread_setup_linux.cpp,
// thread_setup_windows.cpp (threads of the system's own, kept parked once joined, which makes a
// later start and every join ask the system nothing; Windows reserves a thread's stack without
// committing it, and counts no address space against a limit) and thread_setup_std.cpp,
// std::thread and nothing more, which is built and tested everywhere.
//
// Threads whose memory stays mapped once they end (their stacks, their heaps) leave that much
// less to a run under an address-space limit, and to the one-thread run that follows when the
// threaded one ran out. So on Linux every thread runs on a stack of the program's own, which goes
// back to the system when the threads are joined (the C library keeps the stacks of its ended
// threads mapped for reuse), all threads share one heap arena, and the heap's free top can be
// given back.
#pragma once

#include <cstddef>
#include <vector>

namespace mdeout {

struct thread_handle; // the platform's own record of one thread

struct started_threads {
  std::vector<thread_handle*> handles;
};

using thread_body = void (*)(void* context, unsigned id);

// Starts up to `count` threads, the k-th running body(context, k) for k = 1..count, each on a
// stack of stack_bytes where the platform lets the program choose. Returns how many started:
// fewer when the system has no room or memory for more, which only costs time. May throw
// std::bad_alloc before any starts.
unsigned start_threads(started_threads& threads, unsigned count, std::size_t stack_bytes, thread_body body,
                       void* context);

// Waits for every started thread to end, then gives their stacks back: no thread of them is left
// to run on one. On Windows a thread's end is that of its body: it then waits, on no CPU, to be
// started again, and ends with the process.
void join_threads(started_threads& threads);

// Sets how the heap takes its chunks, once as a run starts, the same for the whole run: under an
// address-space limit (address_space_capped), so that a run that starts over after threads ran
// out takes them as a run alone would have.
void prepare_heap(bool address_space_capped);

// Gives the heap's free memory back to the system, as far as it can: for a run that starts over
// after threads ran out, which needs all the room there is.
void give_back_heap();

} // namespace mdeout
