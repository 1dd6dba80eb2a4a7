// What the running CPU can execute beyond the baseline of its architecture.
#pragma once

#include <cstdint>

namespace mdeout {

struct cpu_features {
  bool ssse3 = false;
  bool popcnt = false;
  bool lzcnt = false;
  bool avx2 = false;        // with BMI1 and BMI2, and the operating system saving the YMM state
  bool avx512bw = false;    // AVX-512 F and BW with BMI1 and BMI2, and the ZMM and mask state saved
  bool avx512vbmi = false;  // all of avx512bw, and VBMI and VBMI2 (byte permutes and compresses)
  bool avx512dq_cd = false; // all of avx512bw and avx2, and DQ and CD (64-bit multiplies, leading zeros)
};

// What CPUID and XGETBV report on x86-64: the words the features are read from.
struct cpuid_words {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0; // 0 where leaf 7 is beyond the highest leaf
  std::uint64_t xcr0 = 0;      // 0 where OSXSAVE is clear (XGETBV would fault)
  std::uint32_t leaf7_ecx = 0; // as leaf7_ebx
  std::uint32_t ext1_ecx = 0;  // leaf 0x80000001; 0 where it is beyond the highest extended leaf
};

// The features those words describe.
cpu_features features_from(const cpuid_words& words);

cpu_features detect_cpu();

} // namespace mdeout
