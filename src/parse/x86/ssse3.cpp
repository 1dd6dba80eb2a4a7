// The vector reader with SSSE3: 16-byte classification, digits paired by one byte multiply-add.
#include "parse/implementations.hpp"

#ifdef MDEOUT_READERS_X86

#if defined(__GNUC__) || defined(__clang__)
#define MDEOUT_TARGET __attribute__((target("ssse3")))
#else
#define MDEOUT_TARGET
#endif
#define MDEOUT_WIDE 0
#define MDEOUT_MADDUBS 1
#define MDEOUT_NAMESPACE ssse3
#include "parse/x86/vector.hpp"

namespace mdeout {

parse_result ssse3::parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                          std::size_t max_count) {
  return parse_vector(text, size, at_end_of_input, out, max_count);
}

} // namespace mdeout

#endif
