#include "platform/memory.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace mdeout {

namespace {

// The size of a large page on x86-64 and AArch64 Linux with 4 KiB pages; where the kernel has
// another, the hint only falls on fewer pages.
constexpr std::size_t large_page = std::size_t{2} << 20;

void* map_anonymous(std::size_t bytes) {
  // MAP_NORESERVE: no swap is set aside for the whole range, so a reservation far larger than
  // what is used costs nothing until written; strict overcommit ignores it and refuses instead.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

} // namespace

void* reserve_space(std::size_t bytes) {
  if (bytes % large_page != 0) return map_anonymous(bytes);
  // A large page can only back an aligned range: map a large page more, then unmap the ends
  // that lie outside the aligned range, which leaves one mapping of exactly `bytes`.
  // Where the large page more does not fit (an address-space limit), the range is only
  // mapped unaligned.
  auto* const p = static_cast<unsigned char*>(map_anonymous(bytes + large_page));
  if (p == nullptr) return map_anonymous(bytes);
  const std::size_t head = (large_page - reinterpret_cast<std::uintptr_t>(p) % large_page) % large_page;
  if (head > 0) (void)munmap(p, head);
  if (large_page - head > 0) (void)munmap(p + head + bytes, large_page - head);
  return p + head;
}

bool commit_space(void* /*at*/, std::size_t /*bytes*/) { return true; }

void prefer_large_pages(void* at, std::size_t bytes) {
  // A hint: where transparent huge pages are off, or for this range not to be had, the pages
  // come in small as before.
  (void)madvise(at, bytes, MADV_HUGEPAGE);
}

std::size_t large_page_bytes() { return large_page; }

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
