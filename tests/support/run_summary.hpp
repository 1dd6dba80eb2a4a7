// Everything a run decides, as one line: the bytes of "tolvane.out", n, tar, the records read,
// the count of problems and the first problem (kind, item, record, byte offset, value), and
// for the program any read error or lack of memory. The model and the program are each put in
// this form with the same names, so that the run test and the run fuzzer compare two strings
// and print both on a mismatch.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "run/plan/tally.hpp"
#include "support/model.hpp"
#include "support/problem_names.hpp"

namespace support {

// The line up to the first problem, which `first` describes when there is one.
inline std::string summary_line(const std::string& out, std::int64_t n, std::int64_t tar,
                                std::int64_t records, std::uint64_t problems, const std::string& first) {
  std::ostringstream os;
  os << "out \"" << out << "\" n " << n << " tar " << tar << " records " << records << " problems "
     << problems;
  if (problems > 0) os << " first {" << first << "}";
  return os.str();
}

inline std::string problem_text(const char* kind, const char* item, std::int64_t record, std::uint64_t offset,
                                std::int32_t value) {
  std::ostringstream os;
  os << kind << ", " << item << ", record " << record << ", at " << offset << ", value " << value;
  return os.str();
}

inline std::string summary(const model_outcome& m) {
  std::string first;
  if (!m.problems.empty()) {
    const model_problem& p = m.problems.front();
    first = problem_text(name(p.kind), name(p.item), p.record, p.offset, p.value);
  }
  return summary_line(m.out, m.n, m.tar, m.records, m.problems.size(), first);
}

// out is the report the program made from the table that r filled.
inline std::string summary(const std::string& out, const mdeout::tally_result& r) {
  const mdeout::problem& p = r.first_problem;
  std::string s = summary_line(out, r.h.n, r.h.tar, r.records, r.problems,
                               problem_text(name(p.kind), name(p.item), p.record, p.offset, p.value));
  if (r.read_error != 0) s += " read error " + std::to_string(r.read_error);
  if (r.out_of_memory) s += " out of memory";
  if (r.unfinished) s += " unfinished";
  return s;
}

} // namespace support
