/*
 * Builds the text of single report lines and leaves printing to the caller. A problem line joins
 * the byte offset, the item and the cause, then adds counts where they apply. No state is kept
 * between calls.
 */
#include "app/messages.hpp"

#include <cstring>

namespace mdeout {
namespace {

std::string item_name(const problem& p, std::int32_t n) {
  switch (p.item) {
  case item_kind::n:
    return "n";
  case item_kind::tar:
    return "tar";
  case item_kind::ip:
    return "record " + std::to_string(p.record) + " of " + std::to_string(n) + ", ip";
  case item_kind::word:
    return "record " + std::to_string(p.record) + " of " + std::to_string(n) + ", word";
  }
  return "?";
}

std::string what_went_wrong(const problem& p) {
  switch (p.kind) {
  case problem_kind::input_ends:
    return "the file ends where a number is due";
  case problem_kind::not_a_number:
    return "not a number";
  case problem_kind::out_of_range:
    return "number beyond the 32-bit range";
  case problem_kind::negative_tar:
    return "negative threshold " + std::to_string(p.value) + ", so every word qualifies";
  case problem_kind::word_outside_table:
    return "word " + std::to_string(p.value) + " outside 0..1009, record skipped";
  // A log without problems has no cause to name, so this kind leaves the switch and gives "?".
  case problem_kind::none:
    break;
  }
  return "?";
}

} // namespace

std::string describe_problems(const tally_result& result) {
  const problem& p = result.first_problem;
  std::string line = std::string("mdeout: ") + input_name + ": byte " + std::to_string(p.offset) + ": " +
                     item_name(p, result.h.n) + ": " + what_went_wrong(p);
  // Only these kinds stop the reading, so the record count tells how far it got.
  if (is_read_failure(p.kind)) {
    line += "; " + std::to_string(result.records) + " record" + (result.records == 1 ? "" : "s") + " read";
  }
  if (result.problems > 1) {
    // The first problem is already spelled out: 3 problems give "(and 2 more problems)", 2 give
    // "(and 1 more problem)".
    const std::uint64_t more = result.problems - 1;
    line += " (and " + std::to_string(more) + " more problem" + (more == 1 ? "" : "s") + ")";
  }
  return line;
}

std::string describe_io_failure(const char* file, const char* action, int error) {
  // Zero and -1 name no system error, so strerror is asked only about positive values.
  const std::string reason = error > 0 ? std::strerror(error) : "unknown error";
  return std::string("mdeout: ") + file + ": " + action + ": " + reason;
}

} // namespace mdeout
