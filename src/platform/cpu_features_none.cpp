// detect_cpu on an architecture without CPUID: nothing beyond the baseline of the architecture,
// which is all its readers need (NEON is part of AArch64 itself).
#include "platform/cpu_features.hpp"

namespace mdeout {

cpu_features detect_cpu() { return features_from(cpuid_words{}); }

} // namespace mdeout
