// The implementations of parse_numbers in this build, for the tests and the benchmarks: the
// program itself has no choice to make and always uses the one picked for its CPU.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parse/reader.hpp"
#include "platform/cpu_features.hpp"

namespace mdeout {

using parse_function = parse_result (*)(const char* text, std::size_t size, bool at_end_of_input,
                                        std::int32_t* out, std::size_t max_count);

struct reader_implementation {
  const char* name;
  parse_function parse;
  bool pickable; // false: built and tested, but never what the program picks
};

struct reader_list {
  reader_implementation items[8] = {};
  std::size_t count = 0;
};

// Those a CPU of these features can execute, the portable one first, then in the order of the
// pick: a later pickable one measured faster than those before it. A function of the features
// alone, so that the pick can be checked for CPUs other than the one the tests run on.
reader_list readers_for(const cpu_features& cpu);

// The last pickable one of readers_for(cpu).
reader_implementation pick_reader(const cpu_features& cpu);

// readers_for the running CPU (detect_cpu).
reader_list available_readers();

// The one parse_numbers uses, pick_reader for the running CPU, chosen once before main.
reader_implementation picked_reader();

// Only in mdeout_core_any_reader, the core that the reader's tests and the bench tools link:
// parse_numbers and item_start use parse from now on. Not while another thread parses. The
// program's own core has no such switch.
void use_reader(parse_function parse);

// Each has the contract of parse_numbers; the vector ones only run where the CPU has them.
namespace portable {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
}

#if defined(__x86_64__) || defined(_M_X64)
#define MDEOUT_READERS_X86 1
namespace sse2 {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
}
namespace ssse3 {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
}
namespace avx2 {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
}
namespace avx512 {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
}
namespace avx2_batch {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
}
namespace avx512_vbmi {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
}
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
#define MDEOUT_READERS_NEON 1
namespace neon {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
}
#endif

} // namespace mdeout
