// The pass over a block's whole records that decides where each goes: records of a reported word
// are picked out for the tally, words outside the table counted. Every record takes one of three
// ways, by its word alone, with words spread over the table (about one record in nine reported),
// so a branch per record mispredicts often; the picks here take none per record. The portable
// pick is pick_records; a vector pick replaces it where the CPU has one (vector_pick_for).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.hpp"

namespace mdeout {

// What a pick over `records` records found.
struct picked_records {
  std::size_t reported = 0;            // records written to out, in input order
  std::size_t outside = 0;             // records whose word lies outside the table
  std::size_t first_outside = 0;       // the earliest of those, counted from 0; `records` when none
  std::int32_t first_outside_word = 0; // its word; 0 when none
};

// Picks out of the records pairs[0, 2 records), each an ip then its word, those whose word is
// reported, writing them in order to out[0, 2 reported), and counts the words outside the table.
// out may be pairs itself, to pick in place: a record is written only over records already read,
// and nothing is written past the records.
using pick_function = picked_records (*)(const std::int32_t* pairs, std::size_t records, std::int32_t* out);

// The portable pick, on every CPU: one record a step, without a branch.
picked_records pick_records(const std::int32_t* pairs, std::size_t records, std::int32_t* out);

// The vector pick a CPU of these features runs; null where there is none (pick_records then).
// A function of the features alone: run/x86/route_avx512.cpp on x86-64, route_none.cpp
// elsewhere (CMakeLists.txt chooses).
pick_function vector_pick_for(const cpu_features& cpu);

// The pick for the running CPU: vector_pick_for it, else pick_records; picked at the first call
// and the same from then on, unless use_pick said otherwise.
pick_function chosen_pick();

// Every routing from now on uses `pick`: so the tests run each pick the CPU can through
// route_block. Not while another thread routes. The program never calls it.
void use_pick(pick_function pick);

} // namespace mdeout
