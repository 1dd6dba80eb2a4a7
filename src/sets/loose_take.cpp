/*
 * Turns ips into sortable keys and notes them in the sketch in one pass, through a kernel chosen
 * per CPU.
 */
#include "sets/loose_take.hpp"

#include "core/dispatch.hpp"

namespace mdeout {

void take_loose_scalar(const std::int32_t* ips, std::size_t count, std::uint32_t* out, value_sketch& k) {
  for (std::size_t i = 0; i < count; ++i) {
    // Ip -1 gives 0x7FFFFFFF, just below ip 0's 0x80000000.
    const std::uint32_t v = key_of(ips[i]);
    out[i] = v;
    note_value(k, v);
  }
}

namespace {

take_loose_function pick_for_this_cpu() {
  const take_loose_function vector = vector_take_for(detect_cpu());
  // Null means no vector version, so the pick itself is never null.
  return vector != nullptr ? vector : take_loose_scalar;
}

dispatched<take_loose_function> chosen_take{pick_for_this_cpu};

} // namespace

take_loose_function loose_take() { return chosen(chosen_take); }

void use_loose_take(take_loose_function take) { force(chosen_take, take); }

} // namespace mdeout
