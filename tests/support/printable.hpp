// Bytes shown safely in a test failure: printable ASCII as it is, everything else as \xNN.
#pragma once

#include <cstddef>
#include <string>

namespace support {

inline std::string printable(const std::string& text, std::size_t limit) {
  std::string s;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      s += c;
    } else {
      static const char hex[] = "0123456789abcdef";
      s += "\\x";
      s += hex[u >> 4];
      s += hex[u & 15];
    }
  }
  return s.size() > limit ? s.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)" : s;
}

} // namespace support
