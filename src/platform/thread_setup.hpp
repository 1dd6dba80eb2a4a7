// How the threads of a run are made, where the system lets a program choose. One
// implementation per platform, chosen by the build: thread_setup_linux.cpp and
// thread_setup_std.cpp, which changes nothing and is built and tested everywhere (Windows
// reserves a thread's stack without committing it, and counts no address space against a limit).
#pragma once

#include <cstddef>

namespace mdeout {

// Called before a run starts its threads; the same every time: threads made from then on get
// stacks of stack_bytes (where the default is larger), and all share one heap arena. Threads
// whose memory stays mapped once they end (their stacks, their heaps) leave that much less to a
// run under an address-space limit, and to the one-thread run that follows when the threaded
// one ran out.
void prepare_threads(std::size_t stack_bytes);

} // namespace mdeout
