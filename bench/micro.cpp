// Micro-benchmarks of the two halves of a run: the reader alone (parse_numbers over text shaped
// like the data sets, once for each implementation this CPU can execute, side by side, named
// BM_reader_<text>/<reader> with its time per integer), the routing's select alone (each select
// this CPU runs over a data set's records a block at a time, BM_select_<set>/<select>) and the tally alone
// (inserts into the table `s`).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data.hpp"
#include "input/input.hpp"
#include "parse/implementations.hpp"
#include "parse/reader.hpp"
#include "platform/cpu_features.hpp"
#include "run/route_select.hpp"
#include "sets/table.hpp"

namespace {

constexpr std::uint64_t seed = 7;

// Text cut into pieces of about a block, each ending before whitespace, as the program reads it.
struct text {
  std::vector<char> bytes; // the text, then read_padding bytes
  std::size_t size = 0;
  std::vector<std::size_t> cuts; // piece ends
  std::int64_t sum = 0;          // of every value in the text
  std::size_t values = 0;
};

void cut(text& t) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  for (std::size_t at = piece; at < t.size; at += piece) {
    while (at < t.size && t.bytes[at] != '\n' && t.bytes[at] != ' ') ++at;
    if (at < t.size) t.cuts.push_back(at);
  }
  t.cuts.push_back(t.size);
}

// Records "ip word\n" of one of the data sets.
text record_text(char set, std::uint64_t records) {
  bench::shape s;
  bench::find_shape(set, s);
  text t;
  t.bytes.resize(records * bench::max_record_bytes + mdeout::read_padding);
  t.size = static_cast<std::size_t>(bench::put_records(t.bytes.data(), s, seed, 0, records) - t.bytes.data());
  for (std::uint64_t i = 0; i < records; ++i) {
    const bench::record r = bench::record_at(s, seed, i);
    t.sum += r.ip;
    t.sum += r.word;
  }
  t.values = 2 * records;
  t.bytes.resize(t.size + mdeout::read_padding);
  cut(t);
  return t;
}

// Numbers only, of a given kind: short (0..110) or long (full int32), with a space or a newline
// after each, at random or always a space.
text number_text(bool long_numbers, std::uint64_t count, bool mixed_separators = true) {
  text t;
  t.bytes.resize(count * 12 + mdeout::read_padding);
  char* p = t.bytes.data();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t r = bench::random_at(seed, i);
    const auto v = long_numbers ? static_cast<std::int32_t>(static_cast<std::uint32_t>(r))
                                : static_cast<std::int32_t>(bench::below(static_cast<std::uint32_t>(r), 111));
    p = bench::put_int(p, v);
    *p++ = mixed_separators && (r >> 40) % 2 != 0 ? '\n' : ' ';
    t.sum += v;
  }
  *(p - 1) = '\n';
  t.values = count;
  t.size = static_cast<std::size_t>(p - t.bytes.data());
  t.bytes.resize(t.size + mdeout::read_padding);
  cut(t);
  return t;
}

void run_reader(benchmark::State& state, const text& t, mdeout::parse_function parse) {
  std::vector<std::int32_t> out((std::size_t{1} << 20) / 2 + 16);
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
    std::int64_t sum = 0;
    std::size_t values = 0;
    std::size_t from = 0;
    for (const std::size_t to : t.cuts) {
      const mdeout::parse_result r =
          parse(t.bytes.data() + from, to - from, to == t.size, out.data(), out.size());
      for (std::size_t i = 0; i < r.count; ++i) sum += out[i];
      values += r.count;
      from = to;
    }
    benchmark::DoNotOptimize(sum);
    if (sum != t.sum || values != t.values) {
      state.SkipWithError("the reader's values do not add up");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.size));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.values));
  // Shown in seconds per integer, with an SI prefix ("n" for nanoseconds).
  state.counters["time_per_int"] =
      benchmark::Counter(static_cast<double>(t.values),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const text& set_a() {
  static const text t = record_text('A', 1000000);
  return t;
}
const text& set_b() {
  static const text t = record_text('B', 1000000);
  return t;
}
// Sets C and D have set B's text (C is five times as long, D differs in tar alone).
const text& set_e() {
  static const text t = record_text('E', 1000000);
  return t;
}
const text& short_numbers() {
  static const text t = number_text(false, 4000000);
  return t;
}
// The same with one kind of separator: what the whitespace skip costs when it is predictable.
const text& short_numbers_spaces() {
  static const text t = number_text(false, 4000000, false);
  return t;
}
const text& long_numbers() {
  static const text t = number_text(true, 2000000);
  return t;
}

// Each text for each implementation, as BM_reader_<text>/<implementation>.
void register_readers() {
  struct named_text {
    const char* name;
    const text& (*make)();
  };
  static const named_text texts[] = {{"set_A", set_a},
                                     {"set_B", set_b},
                                     {"set_E", set_e},
                                     {"short_numbers", short_numbers},
                                     {"short_numbers_spaces", short_numbers_spaces},
                                     {"long_numbers", long_numbers}};
  const mdeout::reader_list readers = mdeout::available_readers();
  const mdeout::parse_function picked = mdeout::picked_reader().parse;
  for (const named_text& t : texts) {
    for (std::size_t i = 0; i < readers.count; ++i) {
      const std::string name = std::string("BM_reader_") + t.name + "/" + readers.items[i].name;
      const mdeout::parse_function parse = readers.items[i].parse;
      const auto make = t.make;
      // The label names the reader the program runs on this CPU, and those it never picks.
      const char* label = parse == picked ? "picked" : readers.items[i].pickable ? "" : "never picked";
      benchmark::RegisterBenchmark(name.c_str(),
                                   [make, parse, label](benchmark::State& state) {
                                     run_reader(state, make(), parse);
                                     state.SetLabel(label);
                                   })
          ->Unit(benchmark::kMillisecond)
          // On a shared machine other work only ever adds time: the fastest repetition is the
          // figure that holds still (use --benchmark_repetitions and random interleaving).
          ->ComputeStatistics(
              "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    }
  }
}

// Pairs (word 1..110, ip) to insert, as the records of a data set would feed them.
struct pairs {
  std::vector<std::int32_t> words;
  std::vector<std::int32_t> ips;
};

enum class keys { sparse, dense, duplicates };

pairs make_pairs(keys k, std::size_t count) {
  pairs p;
  p.words.resize(count);
  p.ips.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t r = bench::random_at(seed, i);
    const auto low = static_cast<std::uint32_t>(r);
    p.words[i] = 1 + static_cast<std::int32_t>(bench::below(static_cast<std::uint32_t>(r >> 32), 110));
    switch (k) {
    case keys::sparse:
      p.ips[i] = static_cast<std::int32_t>(low);
      break;
    case keys::dense:
      p.ips[i] = static_cast<std::int32_t>(bench::below(low, 1000000));
      break;
    case keys::duplicates:
      p.ips[i] = static_cast<std::int32_t>(bench::below(low, 1000));
      break;
    }
  }
  return p;
}

mdeout::table s;

// One whole tally per iteration: reset, every insert, the final merge of each word, release.
void run_tally(benchmark::State& state, const pairs& p, std::int64_t tar) {
  const auto n = static_cast<std::int64_t>(p.words.size());
  std::atomic<bool> out_of_memory{false};
  mdeout::merge_scratch scratch{out_of_memory};
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
    mdeout::reset(s, tar, n);
    for (std::size_t i = 0; i < p.words.size(); ++i) mdeout::insert(s, p.words[i], p.ips[i], scratch);
    std::size_t total = 0;
    for (int w = mdeout::first_reported; w <= mdeout::last_reported; ++w) {
      mdeout::settle(s, w, scratch);
      total += mdeout::set_size(s, w);
    }
    benchmark::DoNotOptimize(total);
    if (scratch.out_of_memory) {
      state.SkipWithError("out of memory");
      break;
    }
    mdeout::release(s);
  }
  mdeout::release(scratch);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.words.size()));
}

constexpr std::size_t tally_pairs = 10000000; // as many as sets A and E feed

// tar = n: no word can fill up, so every value stays held to the end.
void BM_tally_sparse(benchmark::State& state) {
  static const pairs p = make_pairs(keys::sparse, tally_pairs);
  run_tally(state, p, static_cast<std::int64_t>(tally_pairs));
}
void BM_tally_dense(benchmark::State& state) {
  static const pairs p = make_pairs(keys::dense, tally_pairs);
  run_tally(state, p, static_cast<std::int64_t>(tally_pairs));
}
void BM_tally_duplicates(benchmark::State& state) {
  static const pairs p = make_pairs(keys::duplicates, tally_pairs);
  run_tally(state, p, static_cast<std::int64_t>(tally_pairs));
}
// Set D's case: every word fills up at 1000 and is fed no more.
void BM_tally_saturating(benchmark::State& state) {
  static const pairs p = make_pairs(keys::sparse, tally_pairs);
  run_tally(state, p, 1000);
}

// A data set's records as the one-thread road feeds them: cut into blocks of the input's 256 KiB,
// each block's ips routed into a batch per word, and after every block each batch that holds
// at least what its set wants at a time inserted (every batch at the end), then every word
// settled. tar is the set's own, the median distinct count of the words, as bench/generate
// sets it.
struct road_feed {
  std::vector<std::uint8_t> words;
  std::vector<std::int32_t> ips;
  std::vector<std::size_t> block_ends;
  std::int64_t tar = 0;
  std::size_t distinct = 0; // of the words 1..110
};

road_feed make_road_feed(char set) {
  bench::shape shape;
  bench::find_shape(set, shape);
  const auto records = static_cast<std::size_t>(shape.records);
  road_feed f;
  f.words.resize(records);
  f.ips.resize(records);
  std::vector<std::vector<std::int32_t>> by_word(mdeout::last_reported + 1);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < records; ++i) {
    const bench::record r = bench::record_at(shape, seed, i);
    f.words[i] = static_cast<std::uint8_t>(r.word);
    f.ips[i] = r.ip;
    char text[bench::max_record_bytes];
    const std::size_t length = static_cast<std::size_t>(bench::put_int(text, r.ip) - text) +
                               static_cast<std::size_t>(bench::put_int(text, r.word) - text) + 2;
    if (bytes / mdeout::default_block_bytes != (bytes + length) / mdeout::default_block_bytes)
      f.block_ends.push_back(i + 1);
    bytes += length;
    by_word[static_cast<std::size_t>(r.word)].push_back(r.ip);
  }
  f.block_ends.push_back(records);
  std::vector<std::size_t> counts;
  for (int w = mdeout::first_reported; w <= mdeout::last_reported; ++w) {
    std::vector<std::int32_t>& v = by_word[static_cast<std::size_t>(w)];
    std::sort(v.begin(), v.end());
    counts.push_back(static_cast<std::size_t>(std::unique(v.begin(), v.end()) - v.begin()));
    f.distinct += counts.back();
  }
  std::sort(counts.begin(), counts.end());
  f.tar = static_cast<std::int64_t>(counts[counts.size() / 2]);
  return f;
}

// With `tally` false only the routing is timed (every batch emptied unread): what the road's
// figure holds beside the table's own time.
void run_road(benchmark::State& state, const road_feed& f, bool tally) {
  const auto n = static_cast<std::int64_t>(f.words.size());
  std::atomic<bool> out_of_memory{false};
  mdeout::merge_scratch scratch{out_of_memory};
  std::vector<std::vector<std::int32_t>> batches(mdeout::last_reported + 1);
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
    mdeout::reset(s, f.tar, n);
    std::size_t from = 0;
    for (const std::size_t to : f.block_ends) {
      for (std::size_t i = from; i < to; ++i) batches[f.words[i]].push_back(f.ips[i]);
      from = to;
      const bool last = to == f.words.size();
      for (int w = mdeout::first_reported; w <= mdeout::last_reported; ++w) {
        std::vector<std::int32_t>& b = batches[static_cast<std::size_t>(w)];
        if (!last && b.size() < mdeout::batch_wanted(s, w)) continue;
        if (tally && !mdeout::qualifies(s, w)) mdeout::insert_batch(s, w, b.data(), b.size(), scratch);
        b.clear();
      }
    }
    int qualifying = tally ? 0 : mdeout::last_reported / 2;
    for (int w = mdeout::first_reported; w <= mdeout::last_reported && tally; ++w) {
      mdeout::settle(s, w, scratch);
      qualifying += mdeout::qualifies(s, w) ? 1 : 0;
    }
    benchmark::DoNotOptimize(qualifying);
    if (scratch.out_of_memory || qualifying != mdeout::last_reported / 2) {
      state.SkipWithError(scratch.out_of_memory ? "out of memory" : "not the median's count of words");
      break;
    }
    mdeout::release(s);
  }
  mdeout::release(scratch);
  state.SetItemsProcessed(state.iterations() * n);
  // Per record fed, shown as seconds with an SI prefix.
  state.counters["time_per_record"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Sets E (sparse ips: sorted arrays to the end) and A (ip over 1e6 values: arrays that turn
// into bitmaps), the two sets whose time is most the table's.
const road_feed& feed_e() {
  static const road_feed f = make_road_feed('E');
  return f;
}
const road_feed& feed_a() {
  static const road_feed f = make_road_feed('A');
  return f;
}
void BM_road_E(benchmark::State& state) { run_road(state, feed_e(), true); }
void BM_road_A(benchmark::State& state) { run_road(state, feed_a(), true); }
void BM_road_E_routing_only(benchmark::State& state) { run_road(state, feed_e(), false); }
void BM_road_A_routing_only(benchmark::State& state) { run_road(state, feed_a(), false); }

// The records of set E or A as a block's values hold them (ip, word), selected block by block into
// another buffer, so that every iteration selects the same records; the program selects in place.
void run_select(benchmark::State& state, const road_feed& f, mdeout::select_function select) {
  std::vector<std::int32_t> pairs(2 * f.words.size());
  for (std::size_t i = 0; i < f.words.size(); ++i) {
    pairs[2 * i] = f.ips[i];
    pairs[2 * i + 1] = f.words[i];
  }
  std::vector<std::int32_t> out(pairs.size());
  for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
    std::size_t reported = 0;
    std::size_t from = 0;
    for (const std::size_t to : f.block_ends) {
      reported += select(pairs.data() + 2 * from, to - from, out.data()).reported;
      from = to;
    }
    benchmark::DoNotOptimize(reported);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.words.size()));
  state.counters["time_per_record"] =
      benchmark::Counter(static_cast<double>(f.words.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Each select this CPU runs (use_select forces one on the program's road), as BM_select_<set>/<select>.
void register_selects() {
  struct named_select {
    const char* name;
    mdeout::select_function select;
  };
  // The vector select only where the CPU has one.
  const named_select selects[] = {{"portable", mdeout::select_records},
                                  {"vector", mdeout::vector_select_for(mdeout::detect_cpu())}};
  const auto fastest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const std::pair<const char*, const road_feed& (*)()> sets[] = {{"E", feed_e}, {"A", feed_a}};
  for (const auto& [set, feed] : sets) {
    for (const named_select& p : selects) {
      if (p.select == nullptr) continue;
      const std::string name = std::string("BM_select_") + set + "/" + p.name;
      const mdeout::select_function select = p.select;
      const auto make = feed;
      benchmark::RegisterBenchmark(
          name.c_str(), [make, select](benchmark::State& state) { run_select(state, make(), select); })
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", fastest);
    }
  }
}

} // namespace

// The fastest repetition is the figure that holds still on a shared machine, as for the readers.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_road_E)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_road_A)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_road_E_routing_only)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_road_A_routing_only)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_tally_sparse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tally_dense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tally_duplicates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tally_saturating)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  register_readers();
  register_selects();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
