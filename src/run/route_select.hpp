// The select: the pass over a block's whole records that decides where each goes: records of a
// reported word are kept for the tally, words outside the table counted. Every record takes one
// of three ways, by its word alone, with words spread over the table (about one record in nine
// reported), so a branch per record mispredicts often; no select here takes one per record. The
// portable select is select_records; a vector select replaces it where the CPU has one
// (vector_select_for).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.hpp"

namespace mdeout {

// What a select over `records` records found.
struct selected_records {
  std::size_t reported = 0;            // records written to out, in input order
  std::size_t outside = 0;             // records whose word lies outside the table
  std::size_t first_outside = 0;       // the earliest of those, counted from 0; `records` when none
  std::int32_t first_outside_word = 0; // its word; 0 when none
};

// Selects the records of pairs[0, 2 records), each an ip then its word, whose word is
// reported, writing them in order to out[0, 2 reported), and counts the words outside the table.
// out may be pairs itself, to select in place: a record is written only over records already read,
// and nothing is written past the records.
using select_function = selected_records (*)(const std::int32_t* pairs, std::size_t records,
                                             std::int32_t* out);

// The portable select, on every CPU: one record a step, without a branch.
selected_records select_records(const std::int32_t* pairs, std::size_t records, std::int32_t* out);

// The vector select a CPU of these features runs; null where there is none (select_records then).
// A function of the features alone: run/x86/route_avx512.cpp on x86-64, route_none.cpp
// elsewhere (CMakeLists.txt chooses).
select_function vector_select_for(const cpu_features& cpu);

// The select for the running CPU: vector_select_for it, else select_records; picked at the first
// call (core/dispatch.hpp) and the same from then on, unless use_select said otherwise.
select_function chosen_select();

// Every routing from now on uses `select`: so the tests run each select the CPU can through
// route_block. Not while another thread routes. The program never calls it.
void use_select(select_function select);

} // namespace mdeout
