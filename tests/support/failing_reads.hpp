// A read function for mdeout::input that fails with EIO from a chosen byte on, as a disk or a
// network share may in the middle of a large file; on a stream the offset is where the stream
// stands. One test at a time sets failing_from.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "input/input.hpp"

namespace support {

inline std::uint64_t failing_from = 0;

inline std::size_t read_failing(std::FILE* file, bool positional, char* into, std::size_t size,
                                std::uint64_t offset, int& error) {
  if (offset + size <= failing_from) return mdeout::read_file(file, positional, into, size, offset, error);
  const std::size_t good = offset < failing_from ? static_cast<std::size_t>(failing_from - offset) : 0;
  const std::size_t got = mdeout::read_file(file, positional, into, good, offset, error);
  if (error == 0) error = EIO;
  return got;
}

} // namespace support
