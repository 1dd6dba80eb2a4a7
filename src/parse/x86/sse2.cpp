// The pair reader with SSE2 alone, which every x86-64 CPU has: the fallback when nothing newer
// is there. 16-byte classification; digits paired in place, without a byte shuffle.
#include "parse/pairs.hpp"
#include "parse/x86/classify_16.hpp"
#include "parse/x86/digits.hpp"

namespace mdeout {
namespace {
using strategy = pairs<classify_16, digits_in_place>;
} // namespace
} // namespace mdeout

#include "parse/entry.hpp"
