// The one place that asks the CPU what it has: CPUID and XGETBV, through <cpuid.h> and inline
// assembly with g++ and clang, through intrinsics with MSVC. Anything else, or another
// architecture, reports nothing beyond the baseline.
#include "platform/cpu_features.hpp"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <cpuid.h>
#define MDEOUT_CPUID_GNU 1
#elif defined(_MSC_VER) && defined(_M_X64)
#include <immintrin.h>
#include <intrin.h>
#define MDEOUT_CPUID_MSVC 1
#endif

namespace mdeout {

namespace {

constexpr bool bit(std::uint64_t word, unsigned at) { return ((word >> at) & 1) != 0; }

} // namespace

cpu_features features_from(const cpuid_words& words) {
  cpu_features f;
  f.ssse3 = bit(words.leaf1_ecx, 9);
  f.popcnt = bit(words.leaf1_ecx, 23);
  f.lzcnt = bit(words.ext1_ecx, 5);
  const bool osxsave = bit(words.leaf1_ecx, 27);
  const bool avx = bit(words.leaf1_ecx, 28);
  // XCR0 bits 1 and 2: the XMM and YMM state is saved on a context switch; bits 5 to 7 the
  // AVX-512 mask registers, the upper halves of ZMM0-15 and ZMM16-31.
  const bool ymm_saved = osxsave && avx && (words.xcr0 & 0x6) == 0x6;
  const bool zmm_saved = ymm_saved && (words.xcr0 & 0xE6) == 0xE6;
  const bool bmi = bit(words.leaf7_ebx, 3) && bit(words.leaf7_ebx, 8);
  f.avx2 = ymm_saved && bmi && bit(words.leaf7_ebx, 5);
  f.avx512bw = zmm_saved && bmi && bit(words.leaf7_ebx, 16) && bit(words.leaf7_ebx, 30);
  f.avx512vbmi = f.avx512bw && bit(words.leaf7_ecx, 1) && bit(words.leaf7_ecx, 6);
  return f;
}

cpu_features detect_cpu() {
  cpuid_words words;
#if defined(MDEOUT_CPUID_GNU)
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
#elif defined(MDEOUT_CPUID_MSVC)
  int r[4] = {};
  __cpuid(r, 0);
  const int top = r[0];
  if (top >= 1) {
    __cpuid(r, 1);
    words.leaf1_ecx = static_cast<std::uint32_t>(r[2]);
  }
  if (top >= 7) {
    __cpuidex(r, 7, 0);
    words.leaf7_ebx = static_cast<std::uint32_t>(r[1]);
    words.leaf7_ecx = static_cast<std::uint32_t>(r[2]);
  }
  __cpuid(r, static_cast<int>(0x80000000u));
  if (static_cast<unsigned>(r[0]) >= 0x80000001u) {
    __cpuid(r, static_cast<int>(0x80000001u));
    words.ext1_ecx = static_cast<std::uint32_t>(r[2]);
  }
  if (((words.leaf1_ecx >> 27) & 1) != 0) words.xcr0 = _xgetbv(0);
#endif
  return features_from(words);
}

} // namespace mdeout
