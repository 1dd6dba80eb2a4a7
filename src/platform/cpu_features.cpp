// The one place that asks the CPU what it has: g++ and clang through their builtins, MSVC
// through cpuid. Anything else, or another architecture, reports nothing beyond the baseline.
#include "platform/cpu_features.hpp"

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace mdeout {

cpu_features detect_cpu() {
  cpu_features f;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  // The builtins read what libgcc gathered in a constructor that may not have run yet.
  __builtin_cpu_init();
  f.ssse3 = __builtin_cpu_supports("ssse3");
  // These check that the operating system saves the AVX registers too.
  f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#elif defined(_MSC_VER) && defined(_M_X64)
  int r[4] = {};
  __cpuid(r, 0);
  const int top = r[0];
  __cpuid(r, 1);
  f.ssse3 = (r[2] & (1 << 9)) != 0;
  const bool osxsave = (r[2] & (1 << 27)) != 0;
  const bool avx = (r[2] & (1 << 28)) != 0;
  // XCR0 bits 1 and 2: the XMM and YMM state is saved on a context switch.
  const bool ymm_saved = osxsave && avx && (_xgetbv(0) & 6) == 6;
  if (top >= 7 && ymm_saved) {
    __cpuidex(r, 7, 0);
    const bool bmi1 = (r[1] & (1 << 3)) != 0;
    const bool avx2 = (r[1] & (1 << 5)) != 0;
    const bool bmi2 = (r[1] & (1 << 8)) != 0;
    f.avx2 = avx2 && bmi1 && bmi2;
  }
#endif
  return f;
}

} // namespace mdeout
