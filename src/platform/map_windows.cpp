#include "platform/map.hpp"

#include "platform/map_guard.hpp"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace mdeout {
namespace {

// The one view the handler knows of (a second file is read instead while it lives). Published
// before any byte of it is read, withdrawn before it is unmapped.
std::atomic<char*> view_base{nullptr};
std::atomic<std::size_t> view_length{0};
std::atomic<bool> faulted_late{false};
// Set while the handler puts zeros in the view's place: a thread that touches the view in
// between finds nothing mapped there, and waits for the zeros.
std::atomic<bool> replacing{false};
PVOID handler_handle = nullptr;

// Where this thread resumes when a page of the view cannot be read while it runs the loop of
// load_mapped or the memcpy of copy_mapped, with `faulted` set; null elsewhere.
thread_local CONTEXT* guard = nullptr;
thread_local volatile LONG faulted = 0;

bool in_view(ULONG_PTR at) {
  const auto base = reinterpret_cast<ULONG_PTR>(view_base.load(std::memory_order_acquire));
  return base != 0 && at - base < view_length.load(std::memory_order_relaxed);
}

// A read of the view that the system cannot serve (a network drive went away, the disk failed;
// under Wine, a file cut under the view) raises an exception in the thread that made it.
//
// In a guarded load or copy, the thread resumes where the guard captured its context, right
// after RtlCaptureContext in the same function, with `faulted` set: that function then only
// reads `faulted` (volatile) and returns, so nothing that the capture did not save is used, and
// what it jumps over (a loop of volatile loads, or memcpy) holds no lock and leaves nothing that
// anyone reads.
//
// Anywhere else (a block loaded before, whose pages went away since: the reader, the sequencer)
// nothing may be jumped over. Instead the whole view becomes zero pages, and the access is made
// again and succeeds: the bytes read as zeros, which start no number, so the run comes to its
// end as on a bad byte, and map_went_wrong() then makes it a failed read. A view cannot be
// replaced in part, so pages before the fault turn to zeros too; every reader of a lent block
// stays inside its text and padding whatever the bytes do, and the run fails either way. While
// the view is replaced its range is briefly unmapped: an access there waits until the zeros are
// in, then is made again.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& e = *info->ExceptionRecord;
  // Windows says EXCEPTION_IN_PAGE_ERROR; Wine, for a file cut under the view, an access
  // violation on a read. Nothing writes the view, so a write there is no business of this one.
  if ((e.ExceptionCode != EXCEPTION_IN_PAGE_ERROR && e.ExceptionCode != EXCEPTION_ACCESS_VIOLATION) ||
      e.NumberParameters < 2 || e.ExceptionInformation[0] != 0 || !in_view(e.ExceptionInformation[1]))
    return EXCEPTION_CONTINUE_SEARCH;
  // The view's range is unmapped for a moment while the zeros are put in: wait for them.
  while (replacing.load()) SwitchToThread();
  if (faulted_late.load()) return EXCEPTION_CONTINUE_EXECUTION; // the zeros are in: look again
  if (guard != nullptr) {
    faulted = 1;
    CONTEXT* const resume = guard;
    guard = nullptr;
    *info->ContextRecord = *resume;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  bool expected = false;
  if (!replacing.compare_exchange_strong(expected, true)) {
    while (replacing.load()) SwitchToThread();
    return EXCEPTION_CONTINUE_EXECUTION; // another thread put the zeros in
  }
  char* const base = view_base.load();
  const std::size_t length = view_length.load();
  const bool zeros = UnmapViewOfFile(base) != 0 &&
                     VirtualAlloc(base, length, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) == base;
  if (zeros) faulted_late.store(true);
  replacing.store(false);
  // No way on: whatever else handles it, or the system's end of the process.
  return zeros ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

HANDLE handle_of(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

} // namespace

file_map map_file(std::FILE* file, std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX || view_base.load() != nullptr) return {};
  const HANDLE h = handle_of(file);
  if (h == INVALID_HANDLE_VALUE) return {};
  const HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return {};
  void* p = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  CloseHandle(mapping); // the view keeps the mapping
  if (p == nullptr) return {};
  if (handler_handle == nullptr) handler_handle = AddVectoredExceptionHandler(1, on_exception);
  if (handler_handle == nullptr) {
    UnmapViewOfFile(p);
    return {};
  }
  faulted_late.store(false);
  MEMORY_BASIC_INFORMATION region{};
  const std::size_t length =
      VirtualQuery(p, &region, sizeof region) != 0 ? region.RegionSize : static_cast<std::size_t>(size);
  view_length.store(length);
  view_base.store(static_cast<char*>(p), std::memory_order_release);
  return {static_cast<const char*>(p), size};
}

void unmap_file(file_map& map) {
  if (map.bytes == nullptr) return;
  char* const base = view_base.exchange(nullptr);
  if (faulted_late.load()) {
    VirtualFree(base, 0, MEM_RELEASE); // the zeros put in the view's place
  } else {
    UnmapViewOfFile(base);
  }
  map = {};
}

void forget_mapped(const file_map& map, std::uint64_t from, std::uint64_t bytes) {
  if (map.bytes == nullptr || bytes == 0) return;
  // Unlocking pages that are not locked takes them out of the process's working set; they stay
  // in the system's file cache. Only a hint: it fails with ERROR_NOT_LOCKED, as it always does.
  (void)VirtualUnlock(const_cast<char*>(map.bytes) + from, static_cast<SIZE_T>(bytes));
}

// Nothing is brought in ahead: each range's pages are touched when it is loaded.
bool load_mapped(const file_map& map, std::uint64_t from, std::size_t bytes, std::uint64_t) {
  if (bytes == 0) return true;
  CONTEXT here;
  faulted = 0;
  RtlCaptureContext(&here);
  if (faulted != 0) return false;
  set_guard(guard, &here);
  // Every 4 KiB: no page is smaller.
  touch_pages(map.bytes + from, bytes, 4096);
  clear_guard(guard);
  prefetch_lines(map.bytes + from, bytes); // the pages are in already
  return true;
}

bool copy_mapped(const file_map& map, char* into, std::uint64_t from, std::size_t bytes) {
  CONTEXT here;
  faulted = 0;
  RtlCaptureContext(&here);
  if (faulted != 0) return false;
  set_guard(guard, &here);
  std::memcpy(into, map.bytes + from, bytes);
  clear_guard(guard);
  return true;
}

bool map_went_wrong(const file_map& map, std::FILE* file) {
  if (map.bytes == nullptr) return false;
  LARGE_INTEGER size{};
  return faulted_late.load() || !GetFileSizeEx(handle_of(file), &size) || size.QuadPart < 0 ||
         static_cast<std::uint64_t>(size.QuadPart) < map.size;
}

} // namespace mdeout
