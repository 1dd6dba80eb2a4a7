// The vector reader with SSE2 alone, which every x86-64 CPU has: the fallback when nothing newer is there.
#include "parse/implementations.hpp"

#ifdef MDEOUT_READERS_X86

#define MDEOUT_TARGET
#define MDEOUT_WIDE 0
#define MDEOUT_MADDUBS 0
#define MDEOUT_NAMESPACE sse2
#include "parse/x86/vector.hpp"

namespace mdeout {

parse_result sse2::parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                         std::size_t max_count) {
  return parse_vector(text, size, at_end_of_input, out, max_count);
}

} // namespace mdeout

#endif
