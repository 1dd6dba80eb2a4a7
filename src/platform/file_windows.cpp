#include "platform/file.hpp"

#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

namespace mdeout {
namespace {

HANDLE handle_of(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

// Each thread reads the input through a handle of its own, opened for synchronous I/O: Windows
// runs the I/O of one file object one request at a time, so reads from many threads through the
// C runtime's handle would queue behind each other; and a synchronous read finishes in the
// calling thread, where an overlapped one completes through the system (under Wine, a round
// trip to its server for every block). The offset travels with each call, so the file pointer
// each handle keeps is never used. Which file the handles belong to is set once, before any
// thread reads; a handle made for an earlier file is made again.
std::atomic<std::FILE*> input_file{nullptr};
std::atomic<unsigned> input_generation{0};

struct own_handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  unsigned generation = 0;
};

// Each thread's own_handle, in a slot of the system's thread-local storage, taken once, before
// any thread reads (supports_positional_reads). Not a C++ thread_local: MinGW keeps those through
// its threads library, which gives a thread it did not start a record of its own at its first
// use (an event, a copy of the thread's handle: under Wine, requests to its server). The threads
// of a run end only with the process (thread_setup_windows.cpp), so a thread's own_handle is
// never freed, and its handle is closed by the end of the process.
std::atomic<DWORD> own_handle_slot{TLS_OUT_OF_INDEXES};

void take_own_handle_slot() {
  if (own_handle_slot.load() == TLS_OUT_OF_INDEXES) own_handle_slot.store(TlsAlloc());
}

own_handle* own_handle_of_thread() {
  const DWORD slot = own_handle_slot.load();
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  auto* mine = static_cast<own_handle*>(TlsGetValue(slot));
  if (mine == nullptr) {
    mine = new (std::nothrow) own_handle;
    if (mine == nullptr || !TlsSetValue(slot, mine)) {
      delete mine;
      return nullptr;
    }
  }
  return mine;
}

// This thread's handle for the input, made on its first read; the C runtime's handle where none
// can be made (it serves, one read at a time).
HANDLE handle_for(std::FILE* file) {
  const HANDLE shared = handle_of(file);
  if (input_file.load() != file) return shared;
  own_handle* const mine = own_handle_of_thread();
  if (mine == nullptr) return shared;
  const unsigned generation = input_generation.load();
  if (mine->generation != generation) {
    if (mine->handle != INVALID_HANDLE_VALUE) CloseHandle(mine->handle);
    // Full sharing, as the C runtime opened it: others may go on writing, renaming or deleting.
    mine->handle =
        ReOpenFile(shared, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    mine->generation = generation;
  }
  return mine->handle != INVALID_HANDLE_VALUE ? mine->handle : shared;
}

// A read at an offset that asks the system for nothing beyond the read. ReadFile takes the offset
// in an OVERLAPPED, and passes that OVERLAPPED on as the read's completion value: a read with a
// completion value is posted to the completion port of its handle, if the handle has one. These
// handles never have one, yet Wine asks its server at every such read, a round trip per block.
// The documented ways to keep a ReadFile off the port cost Wine the same: an event handle with
// its low bit set in the OVERLAPPED makes it set that event through its server, and
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS is looked at in the server, after the round trip.
// NtReadFile, the system call ReadFile is made of (its signature is the one ntifs.h documents),
// takes the offset on its own: with no APC context it has no completion value and no event to
// set, and on a synchronous handle it finishes in the calling thread, as ReadFile does. ntdll is
// loaded in every process; where the lookup fails, ReadFile serves.
using nt_read_file_call = NTSTATUS(NTAPI*)(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                                           PIO_STATUS_BLOCK status, PVOID into, ULONG size,
                                           PLARGE_INTEGER offset, PULONG key);
constexpr NTSTATUS nt_success = 0;
constexpr NTSTATUS nt_end_of_file = static_cast<NTSTATUS>(0xC0000011u); // STATUS_END_OF_FILE

nt_read_file_call nt_read_file() {
  static const nt_read_file_call call = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, "NtReadFile") : nullptr;
    // Through void (*)(), the one function pointer type that converts to any other unwarned.
    return reinterpret_cast<nt_read_file_call>(reinterpret_cast<void (*)()>(found));
  }();
  return call;
}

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
  take_own_handle_slot();
  input_file.store(file);
  input_generation.fetch_add(1);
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
  const HANDLE h = handle_for(file);
  const nt_read_file_call read_quietly = nt_read_file();
  std::size_t got = 0;
  while (got < size) {
    const std::uint64_t from = offset + got;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    if (read_quietly != nullptr) {
      IO_STATUS_BLOCK status{};
      LARGE_INTEGER at{};
      at.QuadPart = static_cast<LONGLONG>(from);
      const NTSTATUS result =
          read_quietly(h, nullptr, nullptr, nullptr, &status, into + got, want, &at, nullptr);
      if (result == nt_end_of_file) break;
      if (result == nt_success) {
        if (status.Information == 0) break;
        got += status.Information;
        continue;
      }
      // Anything else is a failure (a synchronous handle leaves no read pending): the block is
      // read again through ReadFile, whose GetLastError names the reason, or which serves it.
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD read = 0;
    if (!ReadFile(h, into + got, want, &read, &at)) {
      const DWORD why = GetLastError();
      if (why != ERROR_HANDLE_EOF) error = errno_of(why);
      break;
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

int open_failure_reason(const char* path, int error) {
  // The C runtime opens with CreateFile, which refuses a directory (without the flag for one)
  // with ERROR_ACCESS_DENIED, made EACCES: the same reason as a file one may not open. Only
  // where the path is a directory now is it told apart.
  if (error != EACCES) return error;
  const DWORD attributes = GetFileAttributesA(path);
  const bool directory =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return directory ? EISDIR : error;
}

} // namespace mdeout
