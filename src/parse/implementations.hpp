// The implementations of parse_numbers in this build: the portable one, and a line each of this
// architecture's table (MDEOUT_READER_TABLE: parse/x86/readers.def, parse/arm/readers.def or
// parse/no_vector_readers.def, chosen by CMakeLists.txt). The declarations, the list, its size
// and the pick all come from that table. The program itself has no choice to make and uses the
// one picked for its CPU; the tests and the benchmarks run every one the CPU can.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parse/reader.hpp"
#include "platform/cpu_features.hpp"

namespace mdeout {

using parse_function = parse_result (*)(const char* text, std::size_t size, bool at_end_of_input,
                                        std::int32_t* out, std::size_t max_count);

// Each has the contract of parse_numbers, and runs only where runs_on says the CPU can.
namespace portable {
parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                   std::size_t max_count);
constexpr bool runs_on(const cpu_features&) { return true; }
} // namespace portable

#define MDEOUT_READER(name, target, condition, pickable)                                                     \
  namespace name {                                                                                           \
  parse_result parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,            \
                     std::size_t max_count);                                                                 \
  constexpr bool runs_on([[maybe_unused]] const cpu_features& cpu) { return condition; }                     \
  }
#include MDEOUT_READER_TABLE
#undef MDEOUT_READER

struct reader_implementation {
  const char* name;
  const char* target; // the target string it is compiled under, "" for the baseline
  parse_function parse;
  bool (*runs_on)(const cpu_features& cpu);
  bool pickable; // false: built and tested, but never what the program picks
};

// Every reader of this build, the portable one first, then in the table's order.
inline constexpr reader_implementation built_readers[] = {
    {"portable", "", portable::parse, portable::runs_on, true},
#define MDEOUT_READER(name, target, condition, pickable)                                                     \
  {#name, target, name::parse, name::runs_on, pickable},
#include MDEOUT_READER_TABLE
#undef MDEOUT_READER
};

constexpr std::size_t reader_count = sizeof built_readers / sizeof built_readers[0];

// Some of built_readers, in its order: never more than it holds.
struct reader_list {
  reader_implementation items[reader_count] = {};
  std::size_t count = 0;
};

// Those a CPU of these features can execute, the portable one first, then in the order of the
// pick. A function of the features alone, so that the pick can be checked for CPUs other than
// the one the tests run on.
reader_list readers_for(const cpu_features& cpu);

// The last pickable one of readers_for(cpu).
reader_implementation pick_reader(const cpu_features& cpu);

// readers_for the running CPU (detect_cpu).
reader_list available_readers();

// pick_reader for the running CPU: the one parse_numbers uses unless use_reader said otherwise.
reader_implementation picked_reader();

// parse_numbers and item_start use parse from now on: so the tests, the bench and the fuzzers
// run each reader the CPU can. Not while another thread parses. The program never calls it.
void use_reader(parse_function parse);

} // namespace mdeout
