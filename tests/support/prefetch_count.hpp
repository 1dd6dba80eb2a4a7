// The line prefetches of the core's mapped input, noted where pages_test compiles that input
// again with each __builtin_prefetch a call of note_prefetch (tests/prefetch_counted.cpp): the
// lines asked toward the cache, where a count holds still and a timing does not.
#pragma once

#include <cstdint>
#include <vector>

namespace support {

void note_prefetch(const void* at);

// The addresses noted since the last call, in no particular order across threads.
std::vector<std::uintptr_t> take_prefetches();

} // namespace support
