/*
 * Runs integer parsing through one reader function chosen for the CPU. The table of built readers
 * is filtered by CPU features, and the last pickable entry left becomes the default that
 * parse_numbers calls. Finding an item's offset goes through the same call, so a forced reader
 * serves both.
 */
#include "parse/reader.hpp"

#include "core/dispatch.hpp"
#include "parse/implementations.hpp"
#include "parse/scalar.hpp"
#include "platform/cpu_features.hpp"

namespace mdeout {

parse_result portable::parse(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                             std::size_t max_count) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = begin + size;
  const unsigned char* p = begin;
  parse_result result;
  std::size_t count = 0;
  while (count < max_count && scalar::read_one(begin, p, end, at_end_of_input, out + count, result)) ++count;
  // read_one fills in only the failure fields, so count and stop are set here; with max_count 0
  // nothing is read and stop is 0.
  result.count = count;
  result.stop = static_cast<std::size_t>(p - begin);
  return result;
}

reader_list readers_for(const cpu_features& cpu) {
  reader_list list;
  for (const reader_implementation& r : built_readers) {
    if (r.runs_on(cpu)) list.items[list.count++] = r; // at most all of them: never past the end
  }
  return list;
}

reader_implementation pick_reader(const cpu_features& cpu) {
  const reader_list list = readers_for(cpu);
  // The portable reader runs on every CPU, so count is at least 1 and this cannot wrap.
  std::size_t i = list.count - 1;
  while (!list.items[i].pickable) --i; // the portable one, first, always is
  return list.items[i];
}

reader_list available_readers() { return readers_for(detect_cpu()); }

reader_implementation picked_reader() { return pick_reader(detect_cpu()); }

namespace {

parse_function pick_for_this_cpu() { return picked_reader().parse; }

// The reader parse_numbers uses (core/dispatch.hpp).
dispatched<parse_function> active_reader{pick_for_this_cpu};

} // namespace

void use_reader(parse_function parse) { force(active_reader, parse); }

parse_result parse_numbers(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                           std::size_t max_count) {
  return chosen(active_reader)(text, size, at_end_of_input, out, max_count);
}

std::size_t item_start(const char* text, std::size_t size, std::size_t index) {
  std::size_t at = 0;
  if (index > 0) {
    // Values are discarded one at a time; only the stop position matters here.
    std::int32_t scratch = 0;
    for (std::size_t i = 0; i < index; ++i) {
      // The end stays at text + size, so each call keeps the contract of parse_numbers. For index
      // 1 in "12 -7" the read stops at 2, and skipping the space gives 3, the sign.
      const parse_result r = parse_numbers(text + at, size - at, false, &scratch, 1);
      at += r.stop;
      // Too few values: the result is where reading stopped.
      if (r.count == 0) return at;
    }
  }
  while (at < size && is_space(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

} // namespace mdeout
