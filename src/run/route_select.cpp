#include "run/route_select.hpp"

#include "core/dispatch.hpp"
#include "core/words.hpp"

namespace mdeout {

selected_records select_records(const std::int32_t* pairs, std::size_t records, std::int32_t* out) {
  selected_records got;
  got.first_outside = records;
  std::size_t n = 0;
  for (std::size_t k = 0; k < records; ++k) {
    const std::int32_t ip = pairs[2 * k];
    const std::int32_t word = pairs[2 * k + 1];
    // Written always, kept only when reported: the next record overwrites it otherwise. Both
    // values are read first, and n <= k, so selecting in place writes only records already read.
    out[2 * n] = ip;
    out[2 * n + 1] = word;
    n += static_cast<std::size_t>(is_reported(word));
    const bool outside = !in_table(word);
    got.outside += static_cast<std::size_t>(outside);
    // A conditional move: the first outside word is the only one that changes it.
    const bool first = outside && got.first_outside == records;
    got.first_outside = first ? k : got.first_outside;
    got.first_outside_word = first ? word : got.first_outside_word;
  }
  got.reported = n;
  return got;
}

namespace {

select_function pick_for_this_cpu() {
  const select_function vector = vector_select_for(detect_cpu());
  return vector != nullptr ? vector : select_records;
}

// The select route_block uses (core/dispatch.hpp).
dispatched<select_function> active_select{pick_for_this_cpu};

} // namespace

select_function chosen_select() { return chosen(active_select); }

void use_select(select_function select) { force(active_select, select); }

} // namespace mdeout
