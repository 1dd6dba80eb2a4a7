// The table of sets against a model per word (its distinct values, sorted, in a vector: the
// standard library's sort, unique and set_union make it), through the table's public calls alone
// (sets/table.hpp): the bytes give a threshold and n, then a stream of commands, each naming one
// of a few words: single values, batches of sparse values, dense runs, repeats, a value far
// from the last (a bitmap widens or turns back into an array), a run that takes the word to tar
// and a little past it, settles, and the size of the batches the values go in with. After a
// settle, and for every word at the end, the table's verdict must be the model's (size >= tar)
// and a word that did not qualify must hold exactly the model's count; a word may never qualify
// early. Nothing here may run out of memory. The records fed never pass n, as in a run, since
// the sets' room is bounded from n (sets/storage.cpp).
//
// The thresholds take both of the sets' roads: tar and n small enough for the reservation the
// table makes at reset, and tar and n of 2^31 - 1, whose bound no reservation holds, so that
// the sets grow on the heap (there nothing qualifies: tar is beyond any input). A tar of 0 or
// below and a tar above n decide every word at reset, and the table is not fed, as in a run.
// A tar at the edge where a set keeps its first values loose, unsorted (min_loose_tar,
// sets/tuning.hpp), gets values enough for a word to reach it: there the loose set must tell
// tar - 1 values from tar when it is sorted at last.
//
// The sorted batches also go straight to the sorting routines (sets/sorting.hpp): radix_sort
// against std::sort, and the merge of a batch into the word's values as the model holds them,
// by merge_sorted (split by split_for_merge), by merge_into_scalar and by the vector merge this
// CPU runs, if any, against std::set_union. A bit of the header has the loose sets take their
// values with the portable take rather than the vector one (sets/loose_take.hpp).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "core/words.hpp"
#include "platform/cpu_features.hpp"
#include "sets/loose_take.hpp"
#include "sets/sorting.hpp"
#include "sets/storage.hpp"
#include "sets/table.hpp"
#include "sets/tuning.hpp"

namespace {

// The bytes of the input, read front to back; past the end every read gives 0.
struct byte_source {
  const std::uint8_t* at;
  std::size_t left;

  bool empty() const { return left == 0; }
  std::uint32_t byte() {
    if (left == 0) return 0;
    --left;
    return *at++;
  }
  std::uint32_t u16() { return byte() | byte() << 8; }
  std::uint32_t u32() { return u16() | u16() << 16; }
};

// Four words, so that the commands pile values onto few sets; the first and the last of the
// report among them.
constexpr int words[] = {mdeout::first_reported, 2, 57, mdeout::last_reported};
constexpr std::size_t word_count = std::size(words);

// An input's values in all: a set takes merges, a bitmap and its widening in a few thousand,
// and the sanitizer makes each value cost the model and the table more than a run's whole work
// on it.
constexpr std::size_t most_values = 4608;
// A tar from min_loose_tar to this many past it takes an input's values up to tar and this many
// more: only those inputs pay for sets of that size.
constexpr std::size_t loose_band = 512;

std::size_t values_for(std::int64_t tar) {
  const bool loose = tar >= mdeout::min_loose_tar && tar <= mdeout::min_loose_tar + std::int64_t{loose_band};
  return loose ? static_cast<std::size_t>(tar) + loose_band : most_values;
}
// A run as long as this takes a word past its first merge (2048 pending values) and into a
// bitmap (1024 values) at once.
constexpr std::uint32_t longest_run = 2600;
// Batches given to the sorting routines directly, an input, each chosen by a bit of its
// command: each copies the word's values.
constexpr std::size_t most_sort_checks = 1;

std::uint32_t key_of(std::int32_t ip) { return static_cast<std::uint32_t>(ip) ^ 0x80000000u; }

std::int32_t ip_of(std::uint32_t v) { return static_cast<std::int32_t>(v); }

[[noreturn]] void differs(const char* what, int word, std::int64_t tar, std::int64_t n, std::size_t want,
                          std::size_t got) {
  std::fprintf(stderr, "sets_fuzz: %s for word %d (tar %lld, n %lld)\n  model: %zu\n  table: %zu\n", what,
               word, static_cast<long long>(tar), static_cast<long long>(n), want, got);
  std::abort();
}

void compare_sorted(const char* what, const std::vector<std::uint32_t>& want,
                    const std::vector<std::uint32_t>& got) {
  if (got == want) return;
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  std::fprintf(stderr, "sets_fuzz: %s differs at %zu\n  std: %zu values", what, at, want.size());
  if (at < want.size()) std::fprintf(stderr, ", there %u", want[at]);
  std::fprintf(stderr, "\n  ours: %zu values", got.size());
  if (at < got.size()) std::fprintf(stderr, ", there %u", got[at]);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The model: per word, its distinct values as keys, sorted (key order is the values' order as
// int32), so that a word's count is the vector's size, a command's batch goes in as one
// std::set_union with the batch sorted, and the sorting checks below take the word's values and
// the merged result from it as they stand. Kept for every input, like every oracle buffer here,
// so that their room is allocated once, not for each input (the sanitizer makes each
// allocation cost more than the values it holds). Only the harness writes them.
std::vector<std::uint32_t> model[word_count];
std::vector<std::uint32_t> model_next; // a merge's result, swapped in as the word's values
std::vector<std::uint32_t> batch_keys; // a command's values as keys, in their order
std::vector<std::uint32_t> batch_sorted;
std::vector<std::uint32_t> batch_distinct;

// A command's values, kept for every input for the same reason.
std::vector<std::int32_t> command_values;

// radix_sort against std::sort, and the batch merged into the word's values (`held`) by every
// merge this CPU runs against std::set_union (`merged`). Every buffer a routine writes has
// exactly the room it is promised, allocated for the call, so that the sanitizers see a store
// past it.
void check_sorting(const std::vector<std::uint32_t>& batch, const std::vector<std::uint32_t>& sorted_batch,
                   const std::vector<std::uint32_t>& distinct, const std::vector<std::uint32_t>& held,
                   const std::vector<std::uint32_t>& merged) {
  std::vector<std::uint32_t> sorted = batch;
  std::vector<std::uint32_t> temp(batch.size());
  mdeout::radix_sort(sorted.data(), sorted.size(), temp.data());
  compare_sorted("radix_sort", sorted_batch, sorted);

  const std::size_t size = held.size();
  std::vector<std::uint32_t> a(size + distinct.size());
  std::copy(held.begin(), held.end(), a.begin());
  const mdeout::merge_split split = mdeout::split_for_merge(a.data(), size, distinct.data(), distinct.size());
  std::vector<std::uint32_t> low(split.in_set + split.in_batch);
  a.resize(mdeout::merge_sorted(a.data(), size, distinct.data(), distinct.size(), split, low.data()));
  compare_sorted("merge_sorted", merged, a);

  // The merges into another buffer drop the batch's repeats themselves: the portable one, and
  // the vector one where this CPU runs it.
  std::vector<std::uint32_t> out(size + sorted_batch.size() + mdeout::merge_slack);
  out.resize(
      mdeout::merge_into_scalar(held.data(), size, sorted_batch.data(), sorted_batch.size(), out.data()));
  compare_sorted("merge_into_scalar", merged, out);
  static const mdeout::merge_into_function vector = mdeout::vector_merge_for(mdeout::detect_cpu());
  if (vector == nullptr) return;
  out.assign(size + sorted_batch.size() + mdeout::merge_slack, 0);
  out.resize(vector(held.data(), size, sorted_batch.data(), sorted_batch.size(), out.data()));
  compare_sorted("the vector merge", merged, out);
}

// A command's values into the word's model; with sort_check, the sorting routines checked on
// them against it on the way.
void add_to_model(std::vector<std::uint32_t>& held, const std::vector<std::int32_t>& ips, bool sort_check) {
  if (ips.size() == 1) { // one value: found or put in its place
    const std::uint32_t key = key_of(ips[0]);
    const auto at = std::lower_bound(held.begin(), held.end(), key);
    if (at == held.end() || *at != key) held.insert(at, key);
    return;
  }
  batch_keys.resize(ips.size());
  std::transform(ips.begin(), ips.end(), batch_keys.begin(), key_of);
  batch_sorted = batch_keys;
  // A run that goes up comes sorted: the check costs a pass, the sort it spares more.
  if (!std::is_sorted(batch_sorted.begin(), batch_sorted.end()))
    std::sort(batch_sorted.begin(), batch_sorted.end());
  // Sized first and cut to what was written: no push_back a value.
  batch_distinct.resize(batch_sorted.size());
  batch_distinct.erase(std::unique_copy(batch_sorted.begin(), batch_sorted.end(), batch_distinct.begin()),
                       batch_distinct.end());
  model_next.resize(held.size() + batch_distinct.size());
  model_next.erase(std::set_union(held.begin(), held.end(), batch_distinct.begin(), batch_distinct.end(),
                                  model_next.begin()),
                   model_next.end());
  if (sort_check) check_sorting(batch_keys, batch_sorted, batch_distinct, held, model_next);
  held.swap(model_next);
}

// The table and its merge scratch live from input to input: reset keeps the sets' reservation
// where the next tar and n lay it out alike, so that an input pays no system call and no page
// fault for it, and the sets then start over pages that hold another input's values, which they
// must never count (the model tells). The scratch is kept where it lies in a reservation made
// for the same bounds, which gives it the very limit a fresh one would get; on the heap it
// grows to each merge's exact room, where the sanitizer sees a store past it, so it goes with
// its input. A finding that rests on what an earlier input left in the pages needs that input
// replayed before it: sets_fuzz_replay runs the files it is given in their order.
mdeout::table kept_table;
// Memory running out is a finding of its own (exact()), which ends the run: the flag is only
// ever set once.
std::atomic<bool> kept_out_of_memory{false};
mdeout::merge_scratch kept_scratch{kept_out_of_memory};
mdeout::set_bounds kept_scratch_bounds; // those of the table the scratch was reserved for

bool same_bounds(const mdeout::set_bounds& a, const mdeout::set_bounds& b) {
  return a.first == b.first && a.values == b.values && a.first_bit_words == b.first_bit_words &&
         a.bit_words == b.bit_words && a.pending == b.pending && a.merged == b.merged;
}

struct run_state {
  mdeout::table& s = kept_table;
  mdeout::merge_scratch& scratch = kept_scratch;
  std::int64_t tar = 0;
  std::int64_t n = 0;
  std::int64_t records_left = 0; // what n still allows
  std::size_t values_left = most_values;
  std::size_t sort_checks_left = most_sort_checks;
  std::int32_t last[word_count] = {};
  std::size_t batch_values = 0; // values an insert_batch takes at most; 0 for all at once

  run_state() {
    for (std::vector<std::uint32_t>& held : model) held.clear();
  }
  run_state(const run_state&) = delete;
  run_state& operator=(const run_state&) = delete;
  ~run_state() {
    if (scratch.reserved == nullptr) mdeout::release(scratch);
  }

  bool full(std::size_t k) const { return static_cast<std::int64_t>(model[k].size()) >= tar; }

  // A word the table says qualifies must have reached tar in the model.
  void no_early_verdict(std::size_t k) const {
    if (mdeout::qualifies(s, words[k]) && !full(k))
      differs("qualifies before reaching tar", words[k], tar, n, model[k].size(),
              mdeout::set_size(s, words[k]));
  }

  // After a settle: the verdict is the model's, and a word short of tar holds its exact count.
  void exact(std::size_t k) const {
    const int word = words[k];
    const bool qualifies = mdeout::qualifies(s, word);
    if (qualifies != full(k))
      differs(qualifies ? "qualifies short of tar" : "does not qualify at tar", word, tar, n, model[k].size(),
              mdeout::set_size(s, word));
    if (!qualifies && mdeout::set_size(s, word) != model[k].size())
      differs("the distinct count differs", word, tar, n, model[k].size(), mdeout::set_size(s, word));
    if (scratch.out_of_memory)
      differs("memory ran out", word, tar, n, model[k].size(), mdeout::set_size(s, word));
  }

  // The values of one command, cut to what n and the input's budget allow, go in batch by batch.
  void feed(std::size_t k, std::vector<std::int32_t>& ips, bool sort_check) {
    const auto allowed = static_cast<std::size_t>(
        std::min<std::int64_t>(records_left, static_cast<std::int64_t>(values_left)));
    if (ips.size() > allowed) ips.resize(allowed);
    if (ips.empty()) return;
    records_left -= static_cast<std::int64_t>(ips.size());
    values_left -= ips.size();
    const std::size_t step = batch_values == 0 ? ips.size() : batch_values;
    for (std::size_t from = 0; from < ips.size(); from += step) {
      const std::size_t count = std::min(step, ips.size() - from);
      if (count == 1) {
        mdeout::insert(s, words[k], ips[from], scratch);
      } else {
        mdeout::insert_batch(s, words[k], ips.data() + from, count, scratch);
      }
    }
    const bool check = sort_check && ips.size() > 1 && sort_checks_left > 0;
    if (check) --sort_checks_left;
    // A word past tar stays qualified whatever follows: the model need not grow further.
    if (check || !full(k)) add_to_model(model[k], ips, check);
    last[k] = ips.back();
    no_early_verdict(k);
  }
};

// tar and n from the header: which road the sets take and where tar lies against the edges of
// merges (2048 pending values), bitmaps (1024 values) and loose sets (min_loose_tar).
void read_thresholds(byte_source& in, run_state& r) {
  constexpr std::int64_t loose = mdeout::min_loose_tar;
  static const std::int64_t edges[] = {1,    2,    3,         255,   256,       257,      1023,
                                       1024, 1025, 2047,      2048,  2049,      2050,     3072,
                                       4096, 4097, loose - 1, loose, loose + 1, loose + 2};
  const std::uint32_t kind = in.byte();
  // Its top bit: the loose sets take their values with the portable take, not the vector one.
  static const mdeout::take_loose_function vector_take = mdeout::vector_take_for(mdeout::detect_cpu());
  const bool portable = (kind & 0x80) != 0 || vector_take == nullptr;
  mdeout::use_loose_take(portable ? mdeout::take_loose_scalar : vector_take);
  const std::uint32_t t = in.u16();
  const std::uint32_t m = in.byte();
  constexpr std::int64_t most = 2147483647;
  switch (kind % 8) {
  case 0:
    r.tar = 1 + t % 64;
    break;
  case 1:
    r.tar = 1 + t % 5000;
    break;
  case 2:
    r.tar = 1 + t;
    break;
  case 3:
    r.tar = edges[t % std::size(edges)];
    break;
  case 4: // beyond every reservation: the heap
    r.tar = most;
    r.n = most;
    return;
  case 5: // every word qualifies at reset
    r.tar = -static_cast<std::int64_t>(t % 3);
    r.n = m;
    return;
  case 6: // no word can qualify
    r.n = t % 5000;
    r.tar = r.n + 1 + m;
    return;
  default: // tar as large as n, which every record's value then must reach
    r.tar = 1 + t % 5000;
    r.n = r.tar;
    return;
  }
  // n from tar up: the exact bound, a little more, or far more
  switch (m % 4) {
  case 0:
    r.n = r.tar;
    break;
  case 1:
    r.n = r.tar + m;
    break;
  case 2:
    r.n = 4 * r.tar + 4096;
    break;
  default:
    r.n = most;
    break;
  }
}

void run(byte_source& in, run_state& r) {
  std::vector<std::int32_t>& ips = command_values;
  while (!in.empty() && r.values_left > 0 && r.records_left > 0) {
    const std::uint32_t op = in.byte();
    const std::size_t k = op >> 6;
    // Each command sizes ips first and writes its values in place: a push_back a value costs
    // the sanitized harness more than the table's work on it.
    switch (op & 7) {
    case 0: // one value
      ips.assign(1, ip_of(in.u32()));
      break;
    case 1: { // sparse values about a base, at a stride
      const std::uint32_t count = 1 + in.byte();
      const std::uint32_t base = in.u32();
      const std::uint32_t stride = 1 + in.u16();
      ips.resize(count);
      for (std::uint32_t i = 0; i < count; ++i) ips[i] = ip_of(base + in.u16() * stride);
      break;
    }
    case 2: { // a dense run
      const std::uint32_t start = in.u32();
      const std::uint32_t length = 1 + in.u16() % longest_run;
      const std::uint32_t step = 1 + in.byte() % 40; // 32 and beyond: too sparse for a bitmap
      ips.resize(length);
      for (std::uint32_t i = 0; i < length; ++i) ips[i] = ip_of(start + i * step);
      break;
    }
    case 3: { // a few values repeated, each run of them shuffled by the rotation
      const std::uint32_t distinct = 1 + in.byte() % 8;
      const std::uint32_t times = 1 + in.byte();
      std::uint32_t some[8];
      for (std::uint32_t i = 0; i < distinct; ++i) some[i] = in.u32();
      ips.resize(std::size_t{times} * distinct);
      for (std::uint32_t t = 0; t < times; ++t)
        for (std::uint32_t i = 0; i < distinct; ++i) ips[t * distinct + i] = ip_of(some[(i + t) % distinct]);
      break;
    }
    case 4: { // a value far from the word's last: 2^shift above or below it
      const std::uint32_t b = in.byte();
      const std::uint32_t away = std::uint32_t{1} << (b % 32);
      const auto last = static_cast<std::uint32_t>(r.last[k]);
      ips.assign(1, ip_of(b & 0x80 ? last - away : last + away));
      break;
    }
    case 5: { // a run of new values that takes the word to tar, and up to 3 past it
      const std::uint32_t start = in.u32();
      const std::uint32_t step = 1 + in.byte() % 40;
      const std::int64_t short_of = r.tar - static_cast<std::int64_t>(model[k].size());
      const std::int64_t length =
          std::min<std::int64_t>(std::max<std::int64_t>(short_of, 0) + in.byte() % 4, longest_run * 4);
      ips.resize(static_cast<std::size_t>(length));
      for (std::size_t i = 0; i < ips.size(); ++i)
        ips[i] = ip_of(start + static_cast<std::uint32_t>(i) * step);
      break;
    }
    case 6: // a settle, and the word checked exactly
      mdeout::settle(r.s, words[k], r.scratch);
      r.exact(k);
      continue;
    default: { // how many values an insert_batch takes from now on
      static const std::size_t sizes[] = {0, 1, 2, 3, 7, 64, 255, 256, 257, 1000, 2048, 4096};
      const std::uint32_t b = in.byte();
      r.batch_values = b < 16 ? mdeout::batch_wanted(r.s, words[k]) : sizes[b % std::size(sizes)];
      continue;
    }
    }
    r.feed(k, ips, (op & 8) != 0);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  byte_source in{data, size};
  run_state r;
  read_thresholds(in, r);
  const mdeout::set_bounds bounds = mdeout::bounds_for(r.tar, r.n);
  if (!same_bounds(bounds, kept_scratch_bounds)) mdeout::release(kept_scratch);
  kept_scratch_bounds = bounds;
  mdeout::reset(r.s, r.tar, r.n);
  r.records_left = r.n;
  r.values_left = values_for(r.tar);
  if (r.tar > 0 && r.tar <= r.n) run(in, r);
  for (int word = mdeout::first_reported; word <= mdeout::last_reported; ++word)
    mdeout::settle(r.s, word, r.scratch);
  for (std::size_t k = 0; k < word_count; ++k) r.exact(k);
  // The words never fed: qualified only where tar decides every word at once, and empty.
  for (int word = mdeout::first_reported; word <= mdeout::last_reported; ++word) {
    if (std::find(std::begin(words), std::end(words), word) != std::end(words)) continue;
    if (mdeout::qualifies(r.s, word) != (r.tar <= 0) || (r.tar > 0 && mdeout::set_size(r.s, word) != 0))
      differs("a word never fed", word, r.tar, r.n, 0, mdeout::set_size(r.s, word));
  }
  return 0;
}
