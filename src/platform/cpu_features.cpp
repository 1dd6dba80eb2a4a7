// What the words of CPUID and XGETBV say about the CPU, on any architecture (the tests check
// it for many CPUs). Asking the CPU itself is cpu_features_x86.cpp's (cpu_features_none.cpp where
// there is no CPUID), chosen by CMakeLists.txt.
#include "platform/cpu_features.hpp"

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
  f.avx512dq_cd = f.avx512bw && f.avx2 && bit(words.leaf7_ebx, 17) && bit(words.leaf7_ebx, 28);
  return f;
}

} // namespace mdeout
