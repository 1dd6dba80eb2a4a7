// The pair reader with SSSE3: 16-byte classification, digits right-aligned by one byte shuffle
// and paired by one byte multiply-add.
#include "parse/pairs.hpp"
#include "parse/x86/classify_16.hpp"
#include "parse/x86/digits.hpp"

namespace mdeout {
namespace {
using strategy = pairs<classify_16, digits_by_shuffle>;
} // namespace
} // namespace mdeout

#include "parse/entry.hpp"
