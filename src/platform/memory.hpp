// Address space reserved once, whose pages the system backs only as they come into use, so that
// an array can grow inside it to a bound known in advance without a system call per growth.
// One implementation per platform, chosen by the build: memory_linux.cpp (one mmap, pages
// faulted in as first written), memory_windows.cpp (VirtualAlloc: reserve, then commit) and
// memory_std.cpp, with no reservations at all, so that callers use the heap; it is built and
// tested everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdeout {

// Reserves `bytes` of address space, or returns nullptr when it cannot (an address-space limit,
// strict overcommit, or a platform without reservations). The base is aligned to
// space_page_bytes(), and to large_page_bytes() when bytes is a multiple of it.
void* reserve_space(std::size_t bytes);

// Makes [at, at + bytes) of a reservation usable; what was never used reads as zero. False
// when the system has no memory for it. A no-op where pages are backed on first write.
bool commit_space(void* at, std::size_t bytes);

// Asks for [at, at + bytes) of a reservation to come in large pages (2 MiB on x86-64 Linux)
// where the system has them: a first write then backs a whole large page at once, some twenty
// times faster than its small pages one by one, and the TLB holds more of it. Only a hint; at
// and bytes are multiples of large_page_bytes(). Nothing where the system has no such hint.
void prefer_large_pages(void* at, std::size_t bytes);

// The unit prefer_large_pages works in: what a reservation that wants large pages aligns its
// parts to. space_page_bytes() where there are none.
std::size_t large_page_bytes();

// Releases a whole reservation.
void release_space(void* base, std::size_t bytes);

// Readies committed pages of [at, at + bytes) that the system is to read a file into. Under Wine
// a read first looks at its buffer, which on a page never written maps the shared zero page, and
// the read's copy then replaces that page, which makes every core that runs one of the
// process's threads flush its TLB: so on Windows the pages are written once first. Elsewhere a
// read brings its pages in itself, and this does nothing.
void ready_for_reads(void* at, std::size_t bytes);

// The system's page: the unit a reservation is carved in (a discard of one piece never reaches
// into the next), and the one a map of a file spans whole (platform/map_linux.cpp).
std::size_t space_page_bytes();

// The address space the process may map in all (ulimit -v, as batch schedulers set it), or
// UINT64_MAX where there is no such limit.
std::uint64_t address_space_limit();

} // namespace mdeout
