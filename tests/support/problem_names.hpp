// The kinds of problem and item by short names, for the one-line summaries and failure
// messages of tests and fuzzers; the model and the program share the kinds themselves.
#pragma once

#include "core/problems.hpp"

namespace support {

inline const char* name(mdeout::problem_kind k) {
  switch (k) {
  case mdeout::problem_kind::none:
    return "no problem";
  case mdeout::problem_kind::input_ends:
    return "the input ends";
  case mdeout::problem_kind::not_a_number:
    return "not a number";
  case mdeout::problem_kind::out_of_range:
    return "out of range";
  case mdeout::problem_kind::negative_tar:
    return "negative tar";
  case mdeout::problem_kind::word_outside_table:
    return "word outside the table";
  }
  return "?";
}

inline const char* name(mdeout::item_kind item) {
  switch (item) {
  case mdeout::item_kind::n:
    return "n";
  case mdeout::item_kind::tar:
    return "tar";
  case mdeout::item_kind::ip:
    return "ip";
  case mdeout::item_kind::word:
    return "word";
  }
  return "?";
}

} // namespace support
