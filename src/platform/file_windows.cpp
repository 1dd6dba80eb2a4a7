#include "platform/file.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace mdeout {
namespace {

HANDLE handle_of(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

// The input reopened for overlapped I/O: Windows runs the I/O on a synchronous file object (the
// one the C runtime opened) one request at a time, so reads from many threads on it would queue
// behind each other. Set once, before any thread reads; never for more than one file.
struct reopened_input {
  std::FILE* file = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
};
reopened_input reopened;

// One event per thread for its own reads: the file handle itself is signalled by any thread's
// completion, so waiting on it could return for another thread's read.
struct read_event {
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  read_event() = default;
  read_event(const read_event&) = delete;
  read_event& operator=(const read_event&) = delete;
  ~read_event() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

// The C runtime's names for the system's reasons, where they have one.
int errno_of(DWORD error) {
  switch (error) {
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return EACCES;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
  case ERROR_NO_SYSTEM_RESOURCES:
  case ERROR_WORKING_SET_QUOTA:
    return ENOMEM;
  case ERROR_INVALID_HANDLE:
    return EBADF;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return ENOENT;
  case ERROR_INVALID_PARAMETER:
    return EINVAL;
  case ERROR_OPERATION_ABORTED:
    return ECANCELED;
  case ERROR_NOT_READY:
  case ERROR_DEV_NOT_EXIST:
  case ERROR_DEVICE_NOT_CONNECTED:
    return ENXIO;
  case ERROR_BAD_NETPATH:
  case ERROR_NETNAME_DELETED:
  case ERROR_UNEXP_NET_ERR:
    return ENETRESET;
  default:
    return EIO; // a read fault, a bad sector, a device error
  }
}

} // namespace

bool supports_positional_reads(std::FILE* file) {
  const HANDLE h = handle_of(file);
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return false;
  if (reopened.file != file) {
    if (reopened.handle != INVALID_HANDLE_VALUE) CloseHandle(reopened.handle);
    // Full sharing, as the C runtime opened it: others may go on writing, renaming or deleting.
    reopened.handle = ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 FILE_FLAG_OVERLAPPED);
    reopened.file = file;
  }
  return true;
}

std::uint64_t file_size(std::FILE* file) {
  const HANDLE h = handle_of(file);
  LARGE_INTEGER size{};
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) ||
      size.QuadPart < 0)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t read_at(std::FILE* file, char* into, std::size_t size, std::uint64_t offset, int& error) {
  const bool overlapped = reopened.file == file && reopened.handle != INVALID_HANDLE_VALUE;
  const HANDLE h = overlapped ? reopened.handle : handle_of(file);
  thread_local read_event event;
  if (overlapped && event.handle == nullptr) {
    error = errno_of(GetLastError());
    return 0;
  }
  std::size_t got = 0;
  while (got < size) {
    // The offset travels with each call, so threads never share a file position.
    OVERLAPPED at{};
    const std::uint64_t from = offset + got;
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    if (overlapped) at.hEvent = event.handle;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    DWORD read = 0;
    BOOL done = ReadFile(h, into + got, want, &read, &at);
    if (!done && overlapped && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(h, &at, &read, TRUE);
    if (!done) {
      const DWORD why = GetLastError();
      if (why != ERROR_HANDLE_EOF) error = errno_of(why);
      break;
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

} // namespace mdeout
