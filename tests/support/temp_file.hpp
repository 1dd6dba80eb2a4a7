// Bytes in an unnamed temporary file, for the tests and fuzzers that read through a FILE*.
#pragma once

#include <cstdio>
#include <string>

namespace support {

// A temporary file holding bytes, flushed; null if none can be made. The caller closes it.
inline std::FILE* temp_file(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return nullptr;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fclose(f);
    return nullptr;
  }
  std::fflush(f);
  return f;
}

} // namespace support
