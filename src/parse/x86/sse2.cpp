// The pair reader with SSE2 alone, which every x86-64 CPU has: the fallback when nothing newer
// is there. 16-byte classification; digits paired in place, without a byte shuffle.
#include "parse/x86/classify.hpp"
#include "parse/x86/digits.hpp"

namespace mdeout {
namespace {

MDEOUT_TARGET inline masks classify(const unsigned char* p) { return classify_16(p); }
MDEOUT_TARGET inline std::uint64_t digits_value(const unsigned char* q, unsigned n) {
  return digits_in_place(q, n);
}

} // namespace
} // namespace mdeout

#include "parse/pairs.hpp"
