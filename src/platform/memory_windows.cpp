#include "platform/memory.hpp"

#include <windows.h>

namespace mdeout {

void* reserve_space(std::size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_READWRITE); }

bool commit_space(void* at, std::size_t bytes) {
  // Committed pages count against the commit limit, not physical memory: they are backed by
  // zero pages until first written.
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// Large pages on Windows need a privilege that a console program seldom has, and are committed
// whole up front: the reservation stays in small pages.
void prefer_large_pages(void* /*at*/, std::size_t /*bytes*/) {}

std::size_t large_page_bytes() { return space_page_bytes(); }

void release_space(void* base, std::size_t /*bytes*/) { (void)VirtualFree(base, 0, MEM_RELEASE); }

void ready_for_reads(void* at, std::size_t bytes) {
  // A byte of every page; volatile, so that the writes are made.
  volatile char* const p = static_cast<char*>(at);
  const std::size_t page = space_page_bytes();
  for (std::size_t i = 0; i < bytes; i += page) p[i] = 0;
}

// A job object can limit a process's committed memory, not its address space.
std::uint64_t address_space_limit() { return UINT64_MAX; }

std::size_t space_page_bytes() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

} // namespace mdeout
