// Writes one benchmark data set as an mdeout input file and prints its figures as one JSON line:
// records, bytes, tar, and the distinct (word, ip) pairs of the reported words.
//
//   generate --set B [--scale 0.1] [--records N] [--seed S] [--threads T] --out FILE
//
// Two passes over the same seeded records: the first counts the distinct ips of each reported
// word (for the median tar and the memory budget), the second formats and writes.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "data.hpp"

namespace {

// Turns a set's shape, a record count and a seed into a file whose first line is "records tar".
// That line needs tar, which may be the median of the per-word counts, so counting finishes before
// the file is opened. Nothing is kept of the records between the two passes: each is recomputed
// from its index. Threads share work by word when counting and by index range when formatting, and
// chunks are written in index order, so the thread count does not change the file.
constexpr int first_word = 1;
constexpr int last_word = 110;
constexpr int reported = last_word - first_word + 1;

struct options {
  bench::shape s;
  double scale = 1.0;
  // Negative means not given: the count is then the set's own times scale.
  std::int64_t records = -1;
  std::uint64_t seed = 1;
  unsigned threads = 0;
  std::string out;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "generate: %s\nusage: generate --set A|B|C|D|E [--scale F] [--records N] [--seed S] "
               "[--threads T] --out FILE\n",
               why);
  std::exit(2);
}

options parse_options(int argc, char** argv) {
  options o;
  bool have_set = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value, so this test comes before the name is looked at.
    if (i + 1 >= argc) usage("missing value");
    const char* v = argv[++i];
    if (a == "--set") {
      have_set = std::strlen(v) == 1 && bench::find_shape(v[0], o.s);
      if (!have_set) usage("unknown set");
    } else if (a == "--scale") {
      o.scale = std::atof(v);
    } else if (a == "--records") {
      o.records = std::atoll(v);
    } else if (a == "--seed") {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--threads") {
      o.threads = static_cast<unsigned>(std::atoi(v));
    } else if (a == "--out") {
      o.out = v;
    } else {
      usage("unknown option");
    }
  }
  if (!have_set || o.out.empty()) usage("--set and --out are required");
  // An explicit --records wins over --scale; set B at scale 0.1 gives 10000000 * 0.1 = 1000000.
  if (o.records < 0) o.records = std::llround(static_cast<double>(o.s.records) * o.scale);
  // Text that is not a number reads as 0, so a malformed --records ends here too.
  if (o.records < 1) usage("no records");
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

// Distinct ips of each reported word. Thread t gathers the words w with w % threads == t, so
// every thread scans all records but keeps only its own words' ips.
std::vector<std::uint64_t> distinct_counts(const options& o) {
  // Indexed by the word itself, so slot 0 stays unused. Each word belongs to one thread, which
  // alone writes its slot, so no lock is needed.
  std::vector<std::uint64_t> counts(reported + 1, 0);
  const auto records = static_cast<std::uint64_t>(o.records);
  // Words are drawn evenly from the set's whole range, so this gives the expected ips per word.
  // Set B has 1010 words: 10000000 / 1010 = 9900, plus 198 (a fiftieth) and 64 spare, reserves
  // 10162.
  const std::uint64_t words =
      static_cast<std::uint64_t>(std::int64_t{o.s.word_high} - std::int64_t{o.s.word_low} + 1);
  // A thread beyond the 110th would own no word and scan every record for nothing.
  const unsigned threads = std::min<unsigned>(o.threads, reported);
  auto work = [&](unsigned t) {
    std::vector<std::vector<std::uint32_t>> ips(reported + 1);
    for (int w = first_word; w <= last_word; ++w) {
      if (static_cast<unsigned>(w) % threads == t)
        ips[static_cast<std::size_t>(w)].reserve(records / words + records / words / 50 + 64);
    }
    for (std::uint64_t i = 0; i < records; ++i) {
      const bench::record r = bench::record_at(o.s, o.seed, i);
      if (r.word < first_word || r.word > last_word || static_cast<unsigned>(r.word) % threads != t) continue;
      ips[static_cast<std::size_t>(r.word)].push_back(static_cast<std::uint32_t>(r.ip));
    }
    for (int w = first_word; w <= last_word; ++w) {
      std::vector<std::uint32_t>& v = ips[static_cast<std::size_t>(w)];
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      counts[static_cast<std::size_t>(w)] =
          static_cast<std::uint64_t>(std::unique(v.begin(), v.end()) - v.begin());
      // The swap frees the memory at once; clear() would keep the capacity until the thread ends.
      std::vector<std::uint32_t>().swap(v);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& th : pool) th.join();
  return counts;
}

bool write_all(std::FILE* f, const char* p, std::size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

// Formats chunks on all threads while the previous round's chunks are written, in order.
bool write_records(const options& o, std::FILE* f, std::uint64_t& bytes) {
  // Counted in records, not bytes; each thread has two buffers sized for a chunk of the longest
  // records.
  constexpr std::uint64_t chunk = std::uint64_t{1} << 18;
  const auto records = static_cast<std::uint64_t>(o.records);
  const unsigned threads = o.threads;
  std::vector<std::vector<char>> buffers[2];
  std::vector<std::size_t> sizes[2];
  for (int k = 0; k < 2; ++k) {
    buffers[k].assign(threads, std::vector<char>(chunk * bench::max_record_bytes));
    sizes[k].assign(threads, 0);
  }
  // Rounded up: 10000000 records on 8 threads, 2097152 a round, take 5 rounds.
  const std::uint64_t rounds = (records + chunk * threads - 1) / (chunk * threads);
  bool ok = true;
  // One pass more than there are rounds: the first only formats and the last only writes.
  for (std::uint64_t round = 0; round <= rounds; ++round) {
    const int now = static_cast<int>(round % 2);
    std::vector<std::thread> pool;
    if (round < rounds) {
      for (unsigned t = 0; t < threads; ++t) {
        // t, now and round are captured by value because t moves on while the thread runs.
        pool.emplace_back([&, t, now, round] {
          const std::uint64_t first = (round * threads + t) * chunk;
          // The test keeps the unsigned subtraction from wrapping. In the last of those 5 rounds,
          // thread 6 starts at 9961472 and formats 38528 records, while thread 7 starts past the
          // end and formats none.
          const std::uint64_t count = first >= records ? 0 : std::min(chunk, records - first);
          char* const b = buffers[now][t].data();
          sizes[now][t] = static_cast<std::size_t>(bench::put_records(b, o.s, o.seed, first, count) - b);
        });
      }
    }
    if (round > 0) {
      // The new threads fill only buffers[now], so the other set can be written while they run.
      const int before = 1 - now;
      for (unsigned t = 0; t < threads; ++t) {
        ok = ok && write_all(f, buffers[before][t].data(), sizes[before][t]);
        bytes += sizes[before][t];
      }
    }
    // The next round swaps the two sets, so this one must be complete first.
    for (std::thread& th : pool) th.join();
  }
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  const std::vector<std::uint64_t> counts = distinct_counts(o);

  std::vector<std::uint64_t> sorted(counts.begin() + first_word, counts.end());
  std::sort(sorted.begin(), sorted.end());
  // Index 55 of 110 is the upper median, so at least 55 words reach tar, more when counts tie.
  const std::int64_t tar =
      o.s.fixed_tar >= 0 ? o.s.fixed_tar : static_cast<std::int64_t>(sorted[reported / 2]);

  std::uint64_t distinct = 0;
  std::uint64_t needed = 0; // what the table may hold at once: a word is released at tar
  int qualifying = 0;
  for (int w = first_word; w <= last_word; ++w) {
    const std::uint64_t c = counts[static_cast<std::size_t>(w)];
    distinct += c;
    // With tar above the record count no word can reach it, and with tar at 0 or below every word
    // already has; both leave needed at 0. Otherwise a word with 9900 distinct ips and tar 1000
    // adds 1000.
    if (tar > 0 && tar <= o.records) needed += std::min<std::uint64_t>(c, static_cast<std::uint64_t>(tar));
    if (static_cast<std::int64_t>(c) >= tar) ++qualifying;
  }

  std::FILE* f = std::fopen(o.out.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "generate: cannot open %s: %s\n", o.out.c_str(), std::strerror(errno));
    return 1;
  }
  char head[64];
  const int head_size = std::snprintf(head, sizeof head, "%lld %lld\n", static_cast<long long>(o.records),
                                      static_cast<long long>(tar));
  std::uint64_t bytes = static_cast<std::uint64_t>(head_size);
  bool ok = write_all(f, head, static_cast<std::size_t>(head_size));
  ok = ok && write_records(o, f, bytes);
  // fclose stands first so that the file is closed even after a failed write, and its result
  // counts because it flushes the last buffered bytes.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "generate: cannot write %s: %s\n", o.out.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf(
      "{\"set\": \"%c\", \"records\": %lld, \"bytes\": %llu, \"tar\": %lld, \"distinct_pairs\": %llu, "
      "\"needed_pairs\": %llu, \"qualifying\": %d}\n",
      o.s.name, static_cast<long long>(o.records), static_cast<unsigned long long>(bytes),
      static_cast<long long>(tar), static_cast<unsigned long long>(distinct),
      static_cast<unsigned long long>(needed), qualifying);
  return 0;
}
