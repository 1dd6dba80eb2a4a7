// The standard library alone: no positional reads, so every input is read as a stream.
#include "platform/file.hpp"

namespace mdeout {

bool supports_positional_reads(std::FILE*) { return false; }

std::uint64_t file_size(std::FILE*) { return UINT64_MAX; }

// Callers read at an offset only where supports_positional_reads allows it, for no file here; a
// read at an offset reads nothing and knows no reason.
std::size_t read_at(std::FILE*, char*, std::size_t, std::uint64_t, int& error) {
  error = -1;
  return 0;
}

// The standard library names no reason of its own for a directory: what it set stands.
int open_failure_reason(const char*, int error) { return error; }

} // namespace mdeout
