#include "platform/memory.hpp"

// The standard library reserves no address space: every caller takes the heap instead.

namespace mdeout {

void* reserve_space(std::size_t /*bytes*/) { return nullptr; }

bool commit_space(void* /*at*/, std::size_t /*bytes*/) { return false; }

void prefer_large_pages(void* /*at*/, std::size_t /*bytes*/) {}

std::size_t large_page_bytes() { return 4096; }

void release_space(void* /*base*/, std::size_t /*bytes*/) {}

void ready_for_reads(void* /*at*/, std::size_t /*bytes*/) {}

std::size_t space_page_bytes() { return 4096; }

std::uint64_t address_space_limit() { return UINT64_MAX; }

} // namespace mdeout
