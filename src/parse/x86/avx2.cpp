// The pair reader with AVX2 (and BMI1/BMI2 for the bit scans): 32-byte classification, digits
// converted as the SSSE3 reader does.
#include "parse/x86/classify.hpp"
#include "parse/x86/digits.hpp"

namespace mdeout {
namespace {

MDEOUT_TARGET inline masks classify(const unsigned char* p) { return classify_32(p); }
MDEOUT_TARGET inline std::uint64_t digits_value(const unsigned char* q, unsigned n) {
  return digits_by_shuffle(q, n);
}

} // namespace
} // namespace mdeout

#include "parse/pairs.hpp"
