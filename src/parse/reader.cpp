#include "parse/reader.hpp"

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
  result.count = count;
  result.stop = static_cast<std::size_t>(p - begin);
  return result;
}

reader_list readers_for([[maybe_unused]] const cpu_features& cpu) {
  reader_list list;
  list.items[list.count++] = {"portable", portable::parse, true};
#ifdef MDEOUT_READERS_X86
  list.items[list.count++] = {"sse2", sse2::parse, true}; // part of x86-64 itself
  if (cpu.ssse3) list.items[list.count++] = {"ssse3", ssse3::parse, true};
  // Each picked over those before it by measurement (bench/README.md), not because it is wider:
  // the batch readers convert many numbers a vector; the avx512 reader, which classifies 64 bytes
  // an instruction but converts as avx2 does, measured no faster than avx2 and is never picked.
  if (cpu.avx2 && cpu.ssse3) list.items[list.count++] = {"avx2", avx2::parse, true};
  if (cpu.avx2 && cpu.ssse3 && cpu.popcnt) list.items[list.count++] = {"avx2_batch", avx2_batch::parse, true};
  if (cpu.avx512bw && cpu.ssse3) list.items[list.count++] = {"avx512", avx512::parse, false};
  if (cpu.avx512vbmi && cpu.popcnt && cpu.lzcnt)
    list.items[list.count++] = {"avx512_vbmi", avx512_vbmi::parse, true};
#endif
#ifdef MDEOUT_READERS_NEON
  list.items[list.count++] = {"neon", neon::parse, true}; // part of AArch64 itself
#endif
  return list;
}

reader_implementation pick_reader(const cpu_features& cpu) {
  const reader_list list = readers_for(cpu);
  std::size_t i = list.count - 1;
  while (!list.items[i].pickable) --i; // the portable one, first, always is
  return list.items[i];
}

reader_list available_readers() { return readers_for(detect_cpu()); }

reader_implementation picked_reader() { return pick_reader(detect_cpu()); }

namespace {

// Chosen once, before main: every later call goes through this pointer unchanged. Only the
// core built for the tests and the bench tools may point it elsewhere.
#ifdef MDEOUT_READER_CHOICE
parse_function active_reader = picked_reader().parse;
#else
const parse_function active_reader = picked_reader().parse;
#endif

} // namespace

#ifdef MDEOUT_READER_CHOICE
void use_reader(parse_function parse) { active_reader = parse; }
#endif

parse_result parse_numbers(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                           std::size_t max_count) {
  return active_reader(text, size, at_end_of_input, out, max_count);
}

std::size_t item_start(const char* text, std::size_t size, std::size_t index) {
  std::size_t at = 0;
  if (index > 0) {
    // Values are discarded one at a time; only the stop position matters here.
    std::int32_t scratch = 0;
    for (std::size_t i = 0; i < index; ++i) {
      const parse_result r = parse_numbers(text + at, size - at, false, &scratch, 1);
      at += r.stop;
      if (r.count == 0) return at;
    }
  }
  while (at < size && is_space(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

} // namespace mdeout
