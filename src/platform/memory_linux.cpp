#include "platform/memory.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace mdeout {

void* reserve_space(std::size_t bytes) {
  // MAP_NORESERVE: no swap is set aside for the whole range, so a reservation far larger than
  // what is used costs nothing until written; strict overcommit ignores it and refuses instead.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool commit_space(void* /*at*/, std::size_t /*bytes*/) { return true; }

void discard_space(void* at, std::size_t bytes) {
  // Private anonymous pages read as zero after this; a failure only leaves them held.
  (void)madvise(at, bytes, MADV_DONTNEED);
}

void release_space(void* base, std::size_t bytes) { (void)munmap(base, bytes); }

void ready_for_reads(void* /*at*/, std::size_t /*bytes*/) {}

std::uint64_t address_space_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t space_page_bytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
}

} // namespace mdeout
