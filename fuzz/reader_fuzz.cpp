// The reader against std::istringstream >> int in the C locale, on any byte string: the values
// read up to the first failure, its kind, what the failed read leaves in its target (one that
// meets the end leaves it untouched), where each item starts and where reading stops. Our side
// runs three ways: parse_numbers over the whole padded text, parse_numbers one value at a time
// (as item_start uses it), and block by block through the sequencer, the input served from
// memory, at block sizes 1 + first byte % 16 (over a slice of the text), 1 + first byte and
// 1 + 16 first byte, so that block cuts fall at every position, digit runs outlast their block
// and get squeezed at the seams, and bodies are long enough for two cursors. Each is held to
// the stream's trace, made once. The whole text goes to every implementation this CPU can
// execute (implementations.hpp) in turn. The other two roads run once, with two
// implementations at each call they make, the portable one and one other the third byte
// chooses: the same text goes to each in turn, and the other must give what the portable one
// gives (both_readers), so each sees exactly the calls it would see alone, while the road
// around them runs once instead of once for each. Every implementation at every call would
// cost the roads as much again for each: the fuzzer reaches each one's own paths through the
// byte that chooses it, as through any other, since its edges are its own (each is compiled
// for its target). The padding after the text holds digits, which no implementation may take
// for part of a number.
// The block road runs once more over the text's front read as an input of its own, its first
// two values the head (n and tar) and n ending the records, with or without the rule that a
// 0x1A byte ends the input, as the last byte says: the sequencer's head, its limit and the
// end of the text at a 0x1A, against the stream over the same text cut by those rules.
// The whole input is the stream, first byte included, so a finding replays as it stands.
//
// The mutator (LLVMFuzzerCustomMutator) puts numbers, signs and whitespace runs across the
// edges where the readers change step: the 16-, 32- and 64-byte windows of the vector readers,
// the block edges of the roads, the middle and the end of the text; half the time it leaves
// the input to libFuzzer's own mutations.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "input/input.hpp"
#include "parse/implementations.hpp"
#include "parse/reader.hpp"
#include "support/printable.hpp"
#include "support/reader_trace.hpp"

namespace {

using support::trace;

// The road is named only once it differs: formatting every name up front costs more than the
// short inputs' checks themselves.
void check(const char* reader, const char* road, std::size_t block_bytes, const trace& ours,
           const trace& expected) {
  if (ours == expected) return;
  char name[96];
  if (block_bytes == 0) {
    std::snprintf(name, sizeof name, "%s: %s", reader, road);
  } else {
    std::snprintf(name, sizeof name, "%s: %s %zu bytes", reader, road, block_bytes);
  }
  std::fprintf(stderr,
               "reader_fuzz: %s differs from std::istringstream >> int\n  istringstream: %s\n  %s: %s\n",
               name, support::show(expected).c_str(), name, support::show(ours).c_str());
  std::abort();
}

// What the CPU runs is asked of it once (CPUID is slow, trapped in a virtual machine), not on
// every input.
const mdeout::reader_list& readers() {
  static const mdeout::reader_list list = mdeout::available_readers();
  return list;
}

mdeout::parse_function picked() {
  static const mdeout::parse_function parse = mdeout::picked_reader().parse;
  return parse;
}

bool same_result(const mdeout::parse_result& a, const mdeout::parse_result& b) {
  return a.count == b.count && a.failure == b.failure && a.failure_at == b.failure_at &&
         a.failure_value == b.failure_value && a.stop == b.stop;
}

std::string shown(const mdeout::parse_result& r, const std::int32_t* values) {
  std::string s = std::to_string(r.count) + " values [";
  for (std::size_t i = 0; i < r.count; ++i) s += (i ? " " : "") + std::to_string(values[i]);
  s += "], failure " + std::string(support::name(r.failure)) + " at " + std::to_string(r.failure_at) +
       " leaving " + std::to_string(r.failure_value) + ", stop " + std::to_string(r.stop);
  return s;
}

// The values the portable reader gave on the call both_readers is making: the room of the
// largest call so far, kept, since the roads make a call for every value or block.
std::vector<std::int32_t> portable_values;

// The implementation the roads of many calls hold to the portable one, for this input: chosen
// by a byte, any of the others this CPU runs (the portable one alone where there is none).
std::size_t other_reader = 0;

// parse_numbers for the roads of many calls: the portable implementation and other_reader on
// the same call, into the caller's own `out` (so that the sanitizers see a store past
// max_count as they would for one reader alone), the other held to the portable one's result
// and values, which it returns. `out` then holds the other's values, equal to the portable
// one's; out[count, max_count) is scratch for either, as the contract allows.
mdeout::parse_result both_readers(const char* text, std::size_t size, bool at_end_of_input, std::int32_t* out,
                                  std::size_t max_count) {
  const mdeout::reader_list& list = readers();
  const mdeout::parse_result want = list.items[0].parse(text, size, at_end_of_input, out, max_count);
  if (other_reader == 0) return want;
  portable_values.assign(out, out + want.count);
  const mdeout::reader_implementation& other = list.items[other_reader];
  const mdeout::parse_result got = other.parse(text, size, at_end_of_input, out, max_count);
  if (same_result(got, want) && std::equal(out, out + got.count, portable_values.begin())) return want;
  std::fprintf(stderr,
               "reader_fuzz: %s differs from %s on \"%s\" (%zu bytes%s, room for %zu)\n"
               "  %s: %s\n  %s: %s\n",
               other.name, list.items[0].name, support::printable(std::string(text, size), 200).c_str(), size,
               at_end_of_input ? ", at the end of the input" : "", max_count, list.items[0].name,
               shown(want, portable_values.data()).c_str(), other.name, shown(got, out).c_str());
  std::abort();
}

// The longest text the small blocks take: four windows of the widest reader.
constexpr std::size_t small_blocks_text = 256;

// The block road over `text`, block_bytes at a time, against the stream's trace of it.
void blocks_of(std::size_t block_bytes, const std::string& text, const trace& expected) {
  static trace blocks; // its vectors made once, for every road
  std::string problem;
  support::block_trace(support::sequenced_input(text), block_bytes, expected, blocks, problem);
  check(readers().items[other_reader].name, "blocks of", block_bytes, blocks, expected);
  if (!problem.empty()) {
    std::fprintf(stderr, "reader_fuzz: blocks of %zu bytes: %s\n", block_bytes, problem.c_str());
    std::abort();
  }
}

// The own-head road's block size, from the input's last byte (a byte of the head would have to
// be a digit): 1 + its low four bits, 16 times that less 15 where its 0x40 bit is set (blocks of
// 32 bytes and more, which the search for a 0x1A takes 32 bytes at a time).
std::size_t own_block_bytes(std::size_t last) {
  return (last & 64) != 0 ? 1 + 16 * (last % 16) : 1 + last % 16;
}

// support::read_sequenced with the rule that a 0x1A byte ends the input where ctrl_z says so
// (the Windows build's rule: the text ends at its first 0x1A), into v.
void read_with_rule(const std::string& text, std::size_t block_bytes, bool ctrl_z,
                    support::sequenced_values& v) {
  support::road_buffers& kept = support::kept_buffers;
  if (kept.block_bytes != block_bytes) {
    kept = support::road_buffers{};
    kept.block_bytes = block_bytes;
  }
  mdeout::run_settings settings = support::memory_settings(block_bytes);
  settings.ctrl_z_ends_input = ctrl_z;
  mdeout::input in;
  in.block0 = std::move(kept.block);
  support::start_memory_input(in, text, settings);
  v.read.clear();
  v.failed_read = {};
  v.read_error = 0;
  support::place_blocks(in, kept.parsed, v);
  kept.block = std::move(in.block0);
  support::serving = {};
}

// The block road over a text read as an input of its own, no head written before it: its first
// two values are n and tar, which the sequencer takes one at a time, across a seam too, and
// then n ends the records, 2 + 2n values in all (none past the head where n <= 0), unless a
// read fails first, in the head too. Held to the stream over the same text (`expected`; where
// ctrl_z holds, over the text up to its first 0x1A), cut by that rule: the values after the
// head up to the limit, and the failed read (its kind, its index among the values, where its
// item starts) only where it comes before the limit.
void own_head_blocks(std::size_t block_bytes, bool ctrl_z, const std::string& text, const trace& expected) {
  static support::sequenced_values v; // its room kept, for every input
  read_with_rule(text, block_bytes, ctrl_z, v);
  const std::vector<std::int32_t>& all = expected.values;
  const std::uint64_t limit =
      all.empty() ? UINT64_MAX : 2 + 2 * static_cast<std::uint64_t>(std::max<std::int32_t>(all[0], 0));
  const std::size_t placed = static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), limit));
  const bool fails = all.size() < limit;
  // place_blocks gives the offset in the text after sequenced_head, which this text lacks:
  // what it took off comes back, modulo 2^64 as it went.
  const std::uint64_t failed_at = v.failed_read.offset + support::sequenced_head.size();
  const bool same_values =
      placed <= 2 ? v.read.empty()
                  : v.read.size() == placed - 2 && std::equal(v.read.begin(), v.read.end(), all.begin() + 2);
  const bool same_failure = fails ? v.failed_read.kind != mdeout::problem_kind::none &&
                                        support::as_read_failure(v.failed_read.kind) == expected.failure &&
                                        v.failed_read.index == all.size() && failed_at == expected.failed_at
                                  : v.failed_read.kind == mdeout::problem_kind::none;
  if (same_values && same_failure && v.read_error == 0) return;
  std::fprintf(stderr,
               "reader_fuzz: %s: blocks of %zu bytes, the text its own head%s, differ from "
               "std::istringstream >> int\n  istringstream: %s\n"
               "  the road: %zu values after the head, failure %s (%s) at value %llu, offset %llu\n",
               readers().items[other_reader].name, block_bytes, ctrl_z ? ", a 0x1A ending it" : "",
               support::show(expected).c_str(), v.read.size(), fails ? "expected" : "none expected",
               v.failed_read.kind == mdeout::problem_kind::none
                   ? "none"
                   : support::name(support::as_read_failure(v.failed_read.kind)),
               static_cast<unsigned long long>(v.failed_read.index),
               static_cast<unsigned long long>(failed_at));
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const trace expected = support::stream_trace(bytes);
  // The whole road leaves out the item starts, which item_start would find again from the
  // front for each item; one at a time, and for the failed item below, they are checked.
  trace expected_without_starts = expected;
  expected_without_starts.starts.clear();
  const std::vector<char> padded = support::padded(bytes);

  const std::size_t first = size > 0 ? data[0] : 0;
  for (std::size_t i = 0; i < readers().count; ++i) {
    const mdeout::reader_implementation& r = readers().items[i];
    mdeout::use_reader(r.parse);
    check(r.name, "parse_numbers", 0, support::whole_trace(padded, size, false), expected_without_starts);
  }
  // One value at a time, and item_start of the failed item, two implementations at each call.
  other_reader = readers().count > 1 ? 1 + (size > 2 ? data[2] : 0) % (readers().count - 1) : 0;
  mdeout::use_reader(both_readers);
  check(readers().items[other_reader].name, "parse_numbers one at a time", 0,
        support::one_by_one_trace(padded, size), expected);
  if (expected.failed) {
    const std::size_t at = mdeout::item_start(padded.data(), size, expected.values.size());
    if (at != expected.failed_at) {
      std::fprintf(stderr, "reader_fuzz: item_start of the failed item is %zu\n  istringstream: %s\n", at,
                   support::show(expected).c_str());
      std::abort();
    }
  }
  // The block road, two implementations at each call. The first byte chooses three block
  // sizes: 1 + first % 16 (a zero, a space or a '0' there cuts the text into 1-byte blocks, so
  // that a block ends at every position), 1 + first, up to 256, and 1 + 16 first, up to 4081,
  // whose bodies reach the length a reader may read with two cursors (parse/driver.hpp) short
  // of the end of the input. Small blocks cost a call of each reader a few bytes, some ten
  // times what the whole text costs them: they run over a slice of at most
  // small_blocks_text bytes, from a window edge the second byte chooses, read as a text of its
  // own against the stream over it. A cut is a matter of the bytes around it, so a slice holds
  // every case a longer text would; the larger blocks take the whole text.
  const std::size_t second = size > 1 ? data[1] : 0;
  const std::size_t from = std::min(size, 64 * (second % (size / 64 + 1)));
  const std::size_t length = std::min(size - from, small_blocks_text);
  if (from == 0 && length == size) {
    blocks_of(1 + first % 16, bytes, expected);
  } else {
    const std::string slice = bytes.substr(from, length);
    blocks_of(1 + first % 16, slice, support::stream_trace(slice));
  }
  if (first % 16 != first) blocks_of(1 + first, bytes, expected);
  // One block for the whole text would be the whole road again, as the last block.
  if (first > 0 && 1 + 16 * first < size) blocks_of(1 + 16 * first, bytes, expected);
  // The text its own head: at most small_blocks_text bytes from its front, where the head is,
  // in blocks the input's last byte chooses (own_block_bytes); its 0x10 bit chooses whether a
  // 0x1A ends the input, and the stream then reads the text up to its first 0x1A.
  const std::size_t last = size > 0 ? data[size - 1] : 0;
  const bool ctrl_z = (last & 16) != 0;
  const std::string front = bytes.substr(0, small_blocks_text);
  const std::string text = ctrl_z ? front.substr(0, front.find('\x1A')) : front;
  if (text.size() == size) {
    own_head_blocks(own_block_bytes(last), ctrl_z, front, expected);
  } else {
    own_head_blocks(own_block_bytes(last), ctrl_z, front, support::stream_trace(text));
  }
  mdeout::use_reader(picked());
  return 0;
}

// The mutator is libFuzzer's alone: the replay programs build without it.
#ifdef MDEOUT_LIBFUZZER
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using random_bits = std::minstd_rand;

std::size_t below(random_bits& rng, std::size_t n) { return n == 0 ? 0 : rng() % n; }

// A token the readers take apart: a number (a sign or not, leading zeros or not, up to eleven
// digits, or an int32 bound and its neighbour), a sign alone, or a run of whitespace up to a
// window and a little more; at most token_room bytes. Not one-digit values packed tight: a
// text of them costs every road a call a value, and the seeds hold a few.
constexpr std::size_t token_room = 96;

std::size_t make_token(random_bits& rng, char* out) {
  static const char spaces[] = " \t\n\v\f\r";
  static const char* const bounds[] = {"2147483647", "2147483648", "-2147483648", "-2147483649",
                                       "4294967295", "4294967296", "99999999999", "10000000000"};
  std::size_t n = 0;
  switch (below(rng, 4)) {
  case 0: { // a whitespace run
    const std::size_t run = 1 + below(rng, 70);
    for (std::size_t i = 0; i < run; ++i) out[n++] = spaces[below(rng, 6)];
    return n;
  }
  case 1: { // an int32 bound or a value next to it, zero-led or not
    if (below(rng, 2) == 0) out[n++] = below(rng, 2) == 0 ? '+' : '-';
    for (std::size_t zeros = below(rng, 3) == 0 ? below(rng, 20) : 0; zeros > 0; --zeros) out[n++] = '0';
    for (const char* b = bounds[below(rng, std::size(bounds))]; *b != '\0'; ++b) out[n++] = *b;
    return n;
  }
  case 2: // signs alone or in pairs
    out[n++] = below(rng, 2) == 0 ? '+' : '-';
    if (below(rng, 2) == 0) out[n++] = below(rng, 2) == 0 ? '+' : '-';
    return n;
  default: { // a number of one to twelve digits, whitespace on either side or not
    if (below(rng, 2) == 0) out[n++] = spaces[below(rng, 6)];
    if (below(rng, 3) == 0) out[n++] = below(rng, 2) == 0 ? '+' : '-';
    for (std::size_t zeros = below(rng, 4) == 0 ? below(rng, 40) : 0; zeros > 0; --zeros) out[n++] = '0';
    const std::size_t digits = 1 + below(rng, 12);
    for (std::size_t i = 0; i < digits; ++i) out[n++] = static_cast<char>('0' + below(rng, 10));
    if (below(rng, 2) == 0) out[n++] = spaces[below(rng, 6)];
    return n;
  }
  }
}

// Where the token goes: across a window edge of the text, of 16, 32 or 64 bytes (the vector
// readers' steps), across a block edge of one of the block roads, at the text's middle (where a
// long text is split between two cursors), or at the input's end, past which the padding lies.
// The roads' blocks are those the first and the last byte choose (LLVMFuzzerTestOneInput); the
// roads with the head written before the text cut it sequenced_head's length sooner. No
// buffer here starts on a page, so a page edge is no edge to the readers (map_fuzz has the
// pages); and an edge beyond the input would only pad it with bytes that add nothing.
std::size_t pick_edge(random_bits& rng, const std::uint8_t* data, std::size_t size) {
  switch (below(rng, 4)) {
  case 0:
    return below(rng, 2) == 0 ? size : size / 2;
  case 1: {
    const std::size_t first = size > 0 ? data[0] : 0;
    const std::size_t blocks[] = {1 + first % 16, 1 + first, 1 + 16 * first,
                                  own_block_bytes(size > 0 ? data[size - 1] : 0)};
    const std::size_t road = below(rng, std::size(blocks));
    const std::size_t before = road < 3 ? support::sequenced_head.size() : 0;
    const std::size_t cut = blocks[road] * below(rng, (size + before) / blocks[road] + 1);
    return cut > before ? cut - before : 0;
  }
  default: {
    const std::size_t window = std::size_t{16} << below(rng, 3);
    return window * below(rng, size / window + 1);
  }
  }
}

// libFuzzer leaves its length control (-len_control) off where a custom mutator is given, and
// inputs then grow to -max_len at once, where every road costs in proportion to the text. The
// limit here starts at a window and grows by a byte every 1536 mutations: to some 3.5 KiB in
// ten minutes at 9,000 inputs a second a worker, so that the shorter texts are worked through
// before the longer ones, each costing more, come, and new lengths still come at the end (at a
// byte every 1024 the limit met -max_len after seven minutes); an input already longer keeps
// its length.
std::size_t length_limit(std::size_t size, std::size_t max_size) {
  static std::size_t mutations = 0;
  ++mutations;
  return std::min(max_size, std::max(size, 64 + mutations / 1536));
}

} // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  max_size = length_limit(size, max_size);
  random_bits rng(seed);
  if (below(rng, 2) == 0 || max_size == 0) return LLVMFuzzerMutate(data, size, max_size);
  char token[token_room];
  const std::size_t len = std::min(make_token(rng, token), max_size);
  const std::size_t edge = std::min(pick_edge(rng, data, size), max_size);
  // The token starts up to its length before the edge, so that the edge falls anywhere in it
  // or right after it.
  const std::size_t at = std::min({edge - std::min(edge, below(rng, len + 1)), max_size - len, size});
  if (below(rng, 2) == 0 && size + len <= max_size) {
    std::memmove(data + at + len, data + at, size - at); // inserted
    size += len;
  } else {
    size = std::max(size, at + len); // written over
  }
  std::memcpy(data + at, token, len);
  return size;
}
#endif
