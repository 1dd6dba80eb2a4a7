// The pair reader with SSSE3: 16-byte classification, digits right-aligned by one byte shuffle
// and paired by one byte multiply-add.
#include "parse/x86/classify.hpp"
#include "parse/x86/digits.hpp"

namespace mdeout {
namespace {

MDEOUT_TARGET inline masks classify(const unsigned char* p) { return classify_16(p); }
MDEOUT_TARGET inline std::uint64_t digits_value(const unsigned char* q, unsigned n) {
  return digits_by_shuffle(q, n);
}

} // namespace
} // namespace mdeout

#include "parse/pairs.hpp"
