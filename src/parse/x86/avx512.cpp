// The pair reader with AVX-512 F and BW (and BMI1/BMI2 for the bit scans): each 64-byte window
// classified by one load and five compares straight into masks, digits converted as the SSSE3
// reader does. Built and tested wherever the CPU has it, but not the program's pick: on Zen 4
// it is no faster than avx2, and the batch readers are faster than both (bench/README.md).
#include "parse/pairs.hpp"
#include "parse/x86/classify_64.hpp"
#include "parse/x86/digits.hpp"

namespace mdeout {
namespace {
using strategy = pairs<classify_64, digits_by_shuffle>;
} // namespace
} // namespace mdeout

#include "parse/entry.hpp"
