/*
 * Asks the table about each word in turn; if none qualifies, the text is empty.
 */
#include "app/report.hpp"

namespace mdeout {

std::string report(const table& s) {
  std::string text;
  for (int w = first_reported; w <= last_reported; ++w) {
    if (qualifies(s, w)) text += std::to_string(w);
  }
  return text;
}

} // namespace mdeout
