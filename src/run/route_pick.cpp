#include "run/route_pick.hpp"

#include <atomic>

#include "core/words.hpp"

namespace mdeout {

picked_records pick_records(const std::int32_t* pairs, std::size_t records, std::int32_t* out) {
  picked_records got;
  got.first_outside = records;
  std::size_t n = 0;
  for (std::size_t k = 0; k < records; ++k) {
    const std::int32_t ip = pairs[2 * k];
    const std::int32_t word = pairs[2 * k + 1];
    // Written always, kept only when reported: the next record overwrites it otherwise. Both
    // values are read first, and n <= k, so picking in place writes only records already read.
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

// Stands for "not picked yet" in chosen; never called.
picked_records not_picked(const std::int32_t*, std::size_t, std::int32_t*) { return {}; }

// Constant-initialised, so nothing runs before main. Atomic, since the first blocks may be routed
// by many threads at once: each makes the same pick and stores the same pointer.
std::atomic<pick_function> chosen{not_picked};

} // namespace

pick_function chosen_pick() {
  pick_function pick = chosen.load(std::memory_order_relaxed);
  if (pick != not_picked) return pick;
  pick = vector_pick_for(detect_cpu());
  if (pick == nullptr) pick = pick_records;
  chosen.store(pick, std::memory_order_relaxed);
  return pick;
}

} // namespace mdeout
