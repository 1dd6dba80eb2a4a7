// The one place that asks an x86-64 CPU what it has: CPUID and XGETBV, through GCC's <cpuid.h>
// (g++, clang++ and MinGW-w64 all have it) and inline assembly.
#include <cpuid.h>

#include "platform/cpu_features.hpp"

namespace mdeout {

cpu_features detect_cpu() {
  cpuid_words words;
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  // An int with clang, unsigned with g++.
  const auto top = static_cast<unsigned>(__get_cpuid_max(0, nullptr));
  if (top >= 1 && __get_cpuid(1, &a, &b, &c, &d) != 0) words.leaf1_ecx = c;
  if (top >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
    words.leaf7_ebx = b;
    words.leaf7_ecx = c;
  }
  // Checks the highest extended leaf itself.
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d) != 0) words.ext1_ecx = c;
  // XGETBV faults unless the operating system has set OSXSAVE: read it only then. It is
  // spelled out because the intrinsic needs the xsave target on the caller.
  if (((words.leaf1_ecx >> 27) & 1) != 0) {
    unsigned low = 0;
    unsigned high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    words.xcr0 = (std::uint64_t{high} << 32) | low;
  }
  return features_from(words);
}

} // namespace mdeout
