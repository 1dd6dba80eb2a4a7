// A deliberately simple model of the whole run: std::istringstream >> int in the C locale and a
// std::set per word, following the rules one read at a time. Tests and fuzzers compare the real
// program against it. It names its problems with the program's kinds, and uses nothing else of it.
#pragma once

#include <cstdint>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/problems.hpp"

namespace support {

// A problem as the program names it; the model has no use for its order among the values.
struct model_problem {
  mdeout::problem_kind kind;
  mdeout::item_kind item;
  std::int64_t record;  // 1-based for ip and word, 0 otherwise
  std::uint64_t offset; // where the item starts, after its whitespace
  std::int32_t value;   // the negative tar or the word outside the table
};

struct model_outcome {
  std::string out; // the bytes of "tolvane.out"
  std::int32_t n = 0;
  std::int32_t tar = 0;
  std::int64_t records = 0; // records read in full
  std::vector<model_problem> problems;
  int status() const { return problems.empty() ? 0 : 1; }
};

inline bool model_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline model_outcome run_model(const std::string& bytes) {
  std::istringstream in(bytes);
  in.imbue(std::locale::classic());
  model_outcome m;
  std::vector<std::set<int>> s(1010);

  auto item_start = [&] {
    std::size_t at = static_cast<std::size_t>(in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in));
    while (at < bytes.size() && model_space(bytes[at])) ++at;
    return at;
  };
  // Reads one value; on failure notes it (when `counts`) and returns false.
  auto read = [&](int& target, mdeout::item_kind item, std::int64_t record, bool counts) {
    // Not good(): a number that ends the input sets eofbit, yet the next read is the first failure.
    const bool was_good = !in.fail();
    const std::size_t at = item_start();
    in >> target;
    if (!in.fail()) return true;
    if (counts && was_good) {
      mdeout::problem_kind k = mdeout::problem_kind::input_ends;
      if (at < bytes.size()) {
        std::size_t d = at;
        if (bytes[d] == '+' || bytes[d] == '-') ++d;
        k = (d < bytes.size() && bytes[d] >= '0' && bytes[d] <= '9') ? mdeout::problem_kind::out_of_range
                                                                     : mdeout::problem_kind::not_a_number;
      }
      m.problems.push_back({k, item, record, at, 0});
    }
    return false;
  };

  int n = 0;
  int tar = 0;
  const bool n_read = read(n, mdeout::item_kind::n, 0, true);
  m.n = n;
  // A head that leaves no record due is no problem: the run is simply empty.
  if (!n_read && n < 1) m.problems.clear();
  if (n_read) {
    const std::size_t tar_at = item_start();
    if (read(tar, mdeout::item_kind::tar, 0, n >= 1) && tar < 0) {
      m.problems.push_back({mdeout::problem_kind::negative_tar, mdeout::item_kind::tar, 0, tar_at, tar});
    }
  }
  m.tar = tar;
  if (in) {
    for (std::int64_t k = 1; k <= n; ++k) {
      int ip = 0;
      int word = 0;
      if (!read(ip, mdeout::item_kind::ip, k, true)) break;
      const std::size_t word_at = item_start();
      if (!read(word, mdeout::item_kind::word, k, true)) break;
      ++m.records;
      if (word >= 0 && word < 1010) {
        s[static_cast<std::size_t>(word)].insert(ip);
      } else {
        m.problems.push_back({mdeout::problem_kind::word_outside_table, mdeout::item_kind::word, k, word_at, word});
      }
    }
  }
  for (int w = 1; w <= 110; ++w) {
    if (static_cast<std::int64_t>(s[static_cast<std::size_t>(w)].size()) >= tar) m.out += std::to_string(w);
  }
  return m;
}

} // namespace support
