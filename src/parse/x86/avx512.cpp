// The vector reader with AVX-512 F and BW (and BMI1/BMI2 for the bit scans): each 64-byte
// window classified by one load and five compares straight into masks. Built and tested
// wherever the CPU has it, but not the program's pick: on Zen 4 it measured no faster than avx2,
// and the batch readers beat both (bench/README.md).
#include "parse/implementations.hpp"

#ifdef MDEOUT_READERS_X86

#if defined(__GNUC__) || defined(__clang__)
#define MDEOUT_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2")))
#else
#define MDEOUT_TARGET
#endif
#define MDEOUT_WIDE 2
#define MDEOUT_MADDUBS 1
#define MDEOUT_NAMESPACE avx512
#include "parse/x86/vector.hpp"

namespace mdeout {

parse_result avx512::parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                           std::size_t max_count) {
  return parse_vector(text, size, at_end_of_input, out, max_count);
}

} // namespace mdeout

#endif
