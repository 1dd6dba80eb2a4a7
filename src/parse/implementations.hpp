// The implementations of parse_numbers in this build, for the tests and the benchmarks: the
// program itself has no choice to make and always uses the one picked for its CPU.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parse/reader.hpp"

namespace mdeout {

using parse_function = parse_result (*)(const char* text, std::size_t size, bool at_end_of_input,
                                        std::int32_t* out, std::size_t max_count);

struct reader_implementation {
  const char* name;
  parse_function parse;
};

struct reader_list {
  reader_implementation items[4] = {};
  std::size_t count = 0;
};

// Those the running CPU can execute: the portable one first, the one parse_numbers picks last.
reader_list available_readers();

// parse_numbers and item_start use parse from now on. Not while another thread parses.
void use_reader(parse_function parse);

// Each has the contract of parse_numbers; the vector ones only run where the CPU has them.
parse_result parse_portable(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                            std::size_t max_count);
#if defined(__x86_64__) || defined(_M_X64)
#define MDEOUT_READERS_X86 1
parse_result parse_sse2(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                        std::size_t max_count);
parse_result parse_ssse3(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                         std::size_t max_count);
parse_result parse_avx2(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                        std::size_t max_count);
#endif

} // namespace mdeout
