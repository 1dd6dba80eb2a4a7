// The Windows memory of src/platform/memory_windows.cpp: ready_for_reads writes every page of the
// range it is given, so that a read into a fresh block slot never finds the shared zero page
// there (a read that replaces it flushes the TLB of every core that runs one of the process's
// threads). A page only read, or one left out at either end, keeps the byte the test put there.
// Built with the Windows program, run under Wine by tests/run-under-wine.sh. Plain C++ with no
// test framework: the Windows build has none.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/memory.hpp"

int main() {
  const std::size_t page = mdeout::space_page_bytes();
  int failures = 0;
  for (const std::size_t pages : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
    const std::size_t bytes = pages * page;
    void* const base = mdeout::reserve_space(bytes);
    if (base == nullptr || !mdeout::commit_space(base, bytes)) {
      std::printf("FAILED: no committed memory for %zu pages\n", pages);
      return 1;
    }
    auto* const p = static_cast<unsigned char*>(base);
    std::memset(p, 0x5A, bytes);
    mdeout::ready_for_reads(p, bytes);
    for (std::size_t k = 0; k < pages; ++k) {
      bool written = false;
      for (std::size_t i = 0; i < page && !written; ++i) written = p[k * page + i] != 0x5A;
      if (!written) {
        ++failures;
        std::printf("FAILED: page %zu of %zu not written\n", k, pages);
      }
    }
    mdeout::release_space(base, bytes);
  }
  if (failures == 0) std::printf("memory_windows_test: every page written\n");
  return failures == 0 ? 0 : 1;
}
