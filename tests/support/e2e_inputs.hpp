// What the end-to-end tests expect of a run and the large inputs they share: the status, the
// report and the line on standard error, from the model where the model decides; inputs of many
// blocks, sized from the program's own thresholds for threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/messages.hpp"
#include "run/tuning.hpp"
#include "support/model.hpp"

namespace support {

inline std::string all_words() {
  std::string s;
  for (int w = 1; w <= 110; ++w) s += std::to_string(w);
  return s;
}

struct expect {
  int status = 0;
  std::optional<std::string> out; // the bytes of tolvane.out; nullopt: absent (or, when
                                  // pre-filled, exactly as it was)
  std::vector<std::string> err;   // pieces the one line on standard error must hold
};

// What the model says of these bytes: the report, the status, and the line the program is to
// give for the model's problems, made by the program's own words for them (app/messages.hpp,
// held word for word by messages_test): so the line's offset, item, record, count of records
// read and of further problems are the model's.
inline expect modelled(const std::string& bytes) {
  const support::model_outcome m = support::run_model(bytes);
  expect e{m.status(), m.out, {}};
  if (m.problems.empty()) return e;
  mdeout::tally_result r;
  r.h = {m.n, m.tar};
  r.records = m.records;
  r.problems = m.problems.size();
  const support::model_problem& p = m.problems.front();
  r.first_problem.kind = p.kind;
  r.first_problem.item = p.item;
  r.first_problem.record = p.record;
  r.first_problem.offset = p.offset;
  r.first_problem.value = p.value;
  e.err.push_back(mdeout::describe_problems(r));
  return e;
}

// The exact standard error of a run whose input broke its format as e says (a single problem).
inline std::string problem_line(const expect& e) { return e.err.front() + "\n"; }

// Records of words 0..124 over many blocks, about half of words 1..110 reaching tar; with
// problems, two words outside the table and an end inside the last records. The model decides,
// offsets included, on every platform.
inline std::string generate_large(std::uint64_t seed, bool with_problems, int n = 700000) {
  std::mt19937_64 rng(seed);
  std::string text = std::to_string(n) + "\r\n2000\n";
  text.reserve(8u << 20);
  for (int k = 1; k <= n; ++k) {
    const int word = static_cast<int>(rng() % 125);
    // Word w draws its ip values from w * 40 possibilities, so about half the words reach tar.
    const std::int64_t range = std::max<std::int64_t>(1, std::int64_t{word} * 40);
    std::int64_t ip = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(range)) - range / 2;
    text += std::to_string(ip);
    text += (rng() % 4 == 0) ? "\t" : " ";
    if (with_problems && (k == n / 3 || k == n / 2)) {
      text += std::to_string(1010 + k);
    } else {
      text += std::to_string(word);
    }
    text += (rng() % 8 == 0) ? "\r\n" : "\n";
  }
  if (with_problems) text.resize(text.size() - 20); // ends early, inside the last records
  return text;
}

// Records of generate_large for a file of at least `bytes`: they average some 8 bytes each.
inline int records_for(std::uint64_t bytes) { return static_cast<int>(bytes / 7); }

// Large enough for the program to start threads where there are CPUs for them: past the size
// from which a file starts them by one thread's share (run/tuning.hpp), the same on every machine.
inline int threaded_records() {
  return records_for(mdeout::min_bytes_for_threads + mdeout::bytes_per_thread);
}

// Large enough for several threads: four threads' shares past that size.
inline int many_thread_records() {
  return records_for(mdeout::min_bytes_for_threads + 4 * mdeout::bytes_per_thread);
}

} // namespace support
