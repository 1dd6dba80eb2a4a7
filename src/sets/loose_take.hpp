// Taking values into a loose set: each ip's key written out and noted in the set's sketch, in
// one pass. A kernel with a vector version per CPU (core/dispatch.hpp); every version leaves the
// same registers as note_value, value by value, would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.hpp"
#include "sets/forms.hpp"

namespace mdeout {

// Writes key_of(ips[k]) to out[k] for k < count and notes each in the sketch.
using take_loose_function = void (*)(const std::int32_t* ips, std::size_t count, std::uint32_t* out,
                                     value_sketch& k);

// The portable version: note_value for each.
void take_loose_scalar(const std::int32_t* ips, std::size_t count, std::uint32_t* out, value_sketch& k);

// The vector version a CPU of these features runs; null where there is none. A function of the
// features alone: sets/x86/loose_avx512.cpp on x86-64, sorting_none.cpp elsewhere.
take_loose_function vector_take_for(const cpu_features& cpu);

// The version for the running CPU, the vector one where there is one, picked at the first call
// and the same from then on, unless use_loose_take said otherwise.
take_loose_function loose_take();

// Every loose take from now on uses `take`: so the tests, the bench and the fuzzers run each
// version the CPU can. Not while another thread takes values. The program never calls it.
void use_loose_take(take_loose_function take);

} // namespace mdeout
