// The pair reader with AVX2 (and BMI1/BMI2 for the bit scans): 32-byte classification, digits
// converted as the SSSE3 reader does.
#include "parse/pairs.hpp"
#include "parse/x86/classify_32.hpp"
#include "parse/x86/digits.hpp"

namespace mdeout {
namespace {
using strategy = pairs<classify_32, digits_by_shuffle>;
} // namespace
} // namespace mdeout

#include "parse/entry.hpp"
