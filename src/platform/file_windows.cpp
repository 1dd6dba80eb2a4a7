#include "platform/file.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace mdeout {
namespace {
HANDLE handle_of(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }
} // namespace

bool supports_positional_reads(std::FILE* file) {
  const HANDLE h = handle_of(file);
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

std::uint64_t file_size(std::FILE* file) {
  const HANDLE h = handle_of(file);
  LARGE_INTEGER size{};
  if (!supports_positional_reads(file) || !GetFileSizeEx(h, &size) || size.QuadPart < 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t read_at(std::FILE* file, char* into, std::size_t size, std::uint64_t offset, int& error) {
  const HANDLE h = handle_of(file);
  std::size_t got = 0;
  while (got < size) {
    // The offset travels with each call, so threads never share a file position.
    OVERLAPPED at{};
    const std::uint64_t from = offset + got;
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    DWORD read = 0;
    if (!ReadFile(h, into + got, want, &read, &at)) {
      if (GetLastError() != ERROR_HANDLE_EOF) error = EIO;
      break;
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

} // namespace mdeout
