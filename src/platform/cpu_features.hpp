// What the running CPU can execute beyond the baseline of its architecture.
#pragma once

namespace mdeout {

struct cpu_features {
  bool ssse3 = false;
  bool avx2 = false; // with BMI1 and BMI2, and the operating system saving the wide registers
};

cpu_features detect_cpu();

} // namespace mdeout
