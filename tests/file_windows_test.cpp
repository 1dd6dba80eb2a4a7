// The Windows read loop (platform/file_windows.cpp) compiled here against the few API names it
// uses (support/windows_api/), served by this test: NtReadFile and ReadFile give short reads of
// chosen lengths, fail, or find the end, so that every turn of the loop is seen, which a disk
// file on Windows seldom shows. Each read must go on where the last one ended, into the buffer
// where it ended, and end at the end of the file or at a failure, with its reason.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// NOLINTNEXTLINE(bugprone-suspicious-include): the loop itself is what is tested, compiled here
#include "platform/file_windows.cpp"

namespace {

// The file the calls read, and how they serve it.
struct served_file {
  std::string bytes;
  std::vector<std::size_t> lengths; // the longest each read gives, in turn, round and round
  std::size_t turn = 0;
  bool system_call_fails = false;    // NtReadFile fails every read: ReadFile serves
  std::size_t fail_after = SIZE_MAX; // ReadFile fails once this many bytes are given
  DWORD reason = 0;
  std::size_t given = 0;
  DWORD last_error = 0;

  // The bytes a read at `offset` of up to `size` gives.
  std::size_t serve(void* into, std::size_t size, std::uint64_t offset) {
    if (offset >= bytes.size()) return 0;
    std::size_t n = std::min<std::size_t>({size, lengths[turn++ % lengths.size()], bytes.size() - offset});
    std::memcpy(into, bytes.data() + offset, n);
    given += n;
    return n;
  }
};

served_file served;

constexpr NTSTATUS device_error = static_cast<NTSTATUS>(0xC0000185u); // STATUS_IO_DEVICE_ERROR

NTSTATUS NTAPI served_nt_read_file(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK status,
                                   PVOID into, ULONG size, PLARGE_INTEGER offset, PULONG) {
  if (served.system_call_fails) return device_error;
  const auto at = static_cast<std::uint64_t>(offset->QuadPart);
  if (at >= served.bytes.size()) return static_cast<NTSTATUS>(0xC0000011u); // STATUS_END_OF_FILE
  status->Information = served.serve(into, size, at);
  return 0;
}

} // namespace

// The API, as windows_api/windows.h declares it.
BOOL CloseHandle(HANDLE) { return 1; }
HANDLE ReOpenFile(HANDLE original, DWORD, DWORD, DWORD) { return original; }
DWORD GetFileType(HANDLE) { return FILE_TYPE_DISK; }
BOOL GetFileSizeEx(HANDLE, PLARGE_INTEGER size) {
  size->QuadPart = static_cast<LONGLONG>(served.bytes.size());
  return 1;
}
BOOL ReadFile(HANDLE, void* into, DWORD size, LPDWORD read, OVERLAPPED* at) {
  const std::uint64_t offset = at->Offset | std::uint64_t{at->OffsetHigh} << 32;
  if (served.given >= served.fail_after) {
    served.last_error = served.reason;
    return 0;
  }
  if (offset >= served.bytes.size()) {
    served.last_error = ERROR_HANDLE_EOF; // as a synchronous read at an offset past the end
    return 0;
  }
  *read = static_cast<DWORD>(served.serve(into, size, offset));
  return 1;
}
DWORD GetLastError() { return served.last_error; }
HMODULE GetModuleHandleW(const wchar_t*) { return &served; }
FARPROC GetProcAddress(HMODULE, const char* name) {
  if (std::strcmp(name, "NtReadFile") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(served_nt_read_file));
}
DWORD GetFileAttributesA(const char*) { return INVALID_FILE_ATTRIBUTES; }
// A few slots a thread, as the system's thread-local storage has many.
namespace {
constexpr DWORD tls_slots = 8;
std::atomic<DWORD> tls_taken{0};
thread_local void* tls_values[tls_slots] = {};
} // namespace
DWORD TlsAlloc() {
  const DWORD slot = tls_taken.fetch_add(1);
  return slot < tls_slots ? slot : TLS_OUT_OF_INDEXES;
}
void* TlsGetValue(DWORD slot) { return tls_values[slot]; }
BOOL TlsSetValue(DWORD slot, void* value) {
  tls_values[slot] = value;
  return 1;
}
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C runtime's names
int _fileno(std::FILE* file) { return fileno(file); }
// NOLINTNEXTLINE(bugprone-reserved-identifier): as above
std::intptr_t _get_osfhandle(int descriptor) { return descriptor + 1; }

namespace {

struct read_case {
  const char* name;
  std::vector<std::size_t> lengths;
  bool system_call_fails;
  std::size_t fail_after; // bytes ReadFile gives before it fails
  std::uint64_t offset;
  std::size_t size; // bytes asked for
  std::size_t want; // bytes read
  int error;
};

TEST(file_windows, each_short_read_goes_on_where_the_last_ended) {
  constexpr std::size_t file_bytes = 70000;
  const read_case cases[] = {
      {"a byte a read", {1}, false, SIZE_MAX, 5, 3000, 3000, 0},
      {"reads of many lengths", {4093, 1, 64, 777}, false, SIZE_MAX, 3, 65536, 65536, 0},
      {"short reads up to the end", {10000, 3}, false, SIZE_MAX, 4099, 1 << 20, file_bytes - 4099, 0},
      {"at the end", {100}, false, SIZE_MAX, file_bytes, 4096, 0, 0},
      {"ReadFile's short reads where NtReadFile fails", {1000, 7}, true, SIZE_MAX, 12, 20000, 20000, 0},
      {"ReadFile's short reads up to the end", {30000}, true, SIZE_MAX, 1, 1 << 20, file_bytes - 1, 0},
      {"a failure after short reads", {500}, true, 1500, 64, 20000, 1500, EACCES},
  };
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    served = {};
    for (std::size_t i = 0; i < file_bytes; ++i) served.bytes += static_cast<char>(i * 7 % 251);
    served.lengths = c.lengths;
    served.system_call_fails = c.system_call_fails;
    served.fail_after = c.fail_after;
    served.reason = ERROR_ACCESS_DENIED;
    // Through the thread's own handle once positional reads are set up, as the run reads.
    ASSERT_TRUE(mdeout::supports_positional_reads(file));
    EXPECT_EQ(mdeout::file_size(file), file_bytes);
    std::vector<char> into(c.size + 1, '\x55');
    int error = 0;
    const std::size_t got = mdeout::read_at(file, into.data(), c.size, c.offset, error);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(std::string(into.data(), got), served.bytes.substr(static_cast<std::size_t>(c.offset), got));
    EXPECT_EQ(into[got], '\x55'); // nothing written past what was read
  }
  std::fclose(file);
}

} // namespace
