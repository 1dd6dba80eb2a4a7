#include "platform/map.hpp"

#include "core/bits.hpp"
#include "platform/map_guard.hpp"
#include "platform/memory.hpp"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mdeout {
namespace {

// The one map the handler knows of (a second file is read instead while it lives). Published
// before any byte of it is read, withdrawn before it is unmapped.
std::atomic<char*> map_base{nullptr};
std::atomic<std::size_t> map_length{0}; // whole pages
std::atomic<bool> faulted_late{false};
// The map's pages below this offset were claimed to be populated ahead (MADV_POPULATE_READ) by
// load_mapped, as long as `populating` holds: it clears at the first populate that fails
// (EINVAL: a kernel before Linux 5.14; or a page that cannot be had), and from then on every
// range is touched instead.
std::atomic<std::uint64_t> populated_to{0};
std::atomic<bool> populating{true};
std::size_t page_bytes = 4096; // set before the handler is installed: sysconf is no call for it
struct sigaction previous_action;

// Where this thread jumps to when a page of the map cannot be had, while it runs the loop of
// load_mapped or the memcpy of copy_mapped; null elsewhere. Initial-exec and constant
// initialized, so the handler reads it with one plain load (no TLS allocation, no wrapper).
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* guard = nullptr;

// A read of the map that the system cannot serve (the file shrank under it, or the read of the
// page failed) raises SIGBUS in the thread that made it.
//
// In a guarded load or copy, the handler jumps back to its sigsetjmp. Jumping out is safe there:
// the code jumped over is a loop of volatile loads, or memcpy, and holds no lock, owns no memory
// and leaves nothing half-written that anyone reads (the copy's buffer is then not used). Before
// it jumps it sets the signal mask that returning would have restored (the context's), so that
// sigsetjmp need not save one: no system call per block, only on a fault.
//
// Anywhere else (a block loaded before, whose pages went away since: the reader, the sequencer)
// nothing may be jumped over, as those hold locks and half-built state. Instead the rest of the
// map, from the faulting page on, becomes zero pages, and the access is made again and succeeds:
// the bytes read as zeros, which start no number, so the run comes to its end as on a bad
// byte; map_went_wrong() then makes it a failed read. The pages change under the other
// threads' feet as a truncation changes them anyway, only ever to zeros, and every reader of
// a lent block stays inside its text and padding whatever the bytes do (parse/block_parse.cpp,
// parse/scalar.hpp). mmap is made as a bare system call, which takes no lock in user space,
// so it may be made here; errno is kept for the code interrupted.
void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const auto base = reinterpret_cast<std::uintptr_t>(map_base.load(std::memory_order_acquire));
  const std::size_t length = map_length.load(std::memory_order_relaxed);
  if (base != 0 && at - base < length) {
    if (guard != nullptr) {
      sigprocmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
      siglongjmp(*guard, 1);
    }
    const int saved = errno;
    const std::uintptr_t page = at & ~(std::uintptr_t{page_bytes} - 1);
    // The system call itself: ThreadSanitizer would take its mmap for a write of the range by
    // this thread, racing the others' reads, while nothing in the program writes it.
    const long zeros = syscall(SYS_mmap, page, base + length - page, PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (zeros == static_cast<long>(page)) {
      faulted_late.store(true);
      return;
    }
  }
  // Not the map's, or no way on: whatever was there before this handler takes the fault, made
  // again once this returns (the system's default action, a core dump, if nothing was).
  (void)signal;
  sigaction(SIGBUS, &previous_action, nullptr);
}

} // namespace

file_map map_file(std::FILE* file, std::uint64_t size) {
  const std::size_t page = space_page_bytes();
  if (size == 0 || size > SIZE_MAX - page || map_base.load() != nullptr) return {};
  const std::size_t length = round_up(static_cast<std::size_t>(size), page);
  // Shared, not private: the system refuses it where the file system wants every read to come
  // to it (FUSE in direct I/O mode), and the file is then read instead.
  // No advice on the whole map: a cached file's large folios are mapped whole already, and
  // sequential, huge-page, will-need and populate advice change neither the page faults nor the
  // time of a run, cached or not, on one core or 15 (bench/README.md, "Mapped input"). Ranges
  // are populated ahead of the reading instead (load_mapped).
  void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fileno(file), 0);
  if (p == MAP_FAILED) return {};
  page_bytes = page;
  faulted_late.store(false);
  populated_to.store(0);
  populating.store(true);
  map_length.store(length);
  map_base.store(static_cast<char*>(p), std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &previous_action) != 0) {
    map_base.store(nullptr);
    (void)munmap(p, length);
    return {};
  }
  return {static_cast<const char*>(p), size};
}

void unmap_file(file_map& map) {
  if (map.bytes == nullptr) return;
  map_base.store(nullptr);
  sigaction(SIGBUS, &previous_action, nullptr);
  (void)munmap(const_cast<char*>(map.bytes), map_length.load());
  map = {};
}

void forget_mapped(const file_map& map, std::uint64_t from, std::uint64_t bytes) {
  if (map.bytes == nullptr || bytes == 0) return;
  // A shared read-only map of a file: MADV_DONTNEED drops the page-table entries only, and the
  // pages read the file's bytes again when next touched. A failure only keeps them resident.
  const std::uint64_t start = from & ~(std::uint64_t{page_bytes} - 1);
  (void)madvise(const_cast<char*>(map.bytes) + start, static_cast<std::size_t>(from + bytes - start),
                MADV_DONTNEED);
}

namespace {

// Touches one byte of every page of the range, under the guard: false where one cannot be had.
// Then its lines are prefetched; the pages are in already.
bool touch_range(const file_map& map, std::uint64_t from, std::size_t bytes) {
  sigjmp_buf here;
  if (sigsetjmp(here, 0) != 0) {
    guard = nullptr;
    return false;
  }
  set_guard(guard, &here);
  touch_pages(map.bytes + from, bytes, page_bytes);
  clear_guard(guard);
  prefetch_lines(map.bytes + from, bytes);
  return true;
}

// Populates [from, from + bytes) and `ahead` bytes after it (within the map) with one call;
// false where the kernel could not, or has no such call. The range is claimed first
// (populated_to), so that no two callers populate the same pages. Its lines are not prefetched:
// populated pages are read faster without (bench/README.md, "Mapped input").
bool populate(const file_map& map, std::uint64_t from, std::size_t bytes, std::uint64_t ahead) {
  const std::uint64_t end =
      std::min<std::uint64_t>(map_length.load(std::memory_order_relaxed), from + bytes + ahead);
  std::uint64_t had = populated_to.load(std::memory_order_relaxed);
  do {
    if (from + bytes <= had) return true; // claimed meanwhile
  } while (!populated_to.compare_exchange_weak(had, end, std::memory_order_relaxed));
  const std::uint64_t start = std::max(had, from) & ~(std::uint64_t{page_bytes} - 1);
  if (madvise(const_cast<char*>(map.bytes) + start, static_cast<std::size_t>(end - start),
              MADV_POPULATE_READ) == 0)
    return true;
  // EINVAL: the kernel knows no such advice. Any other error (a page past the file's end, a read
  // that failed, memory short) is settled by touching, for this range and every later one.
  populating.store(false, std::memory_order_relaxed);
  return false;
}

} // namespace

bool load_mapped(const file_map& map, std::uint64_t from, std::size_t bytes, std::uint64_t ahead) {
  if (bytes == 0) return true;
  if (ahead == 0 || !populating.load(std::memory_order_relaxed)) return touch_range(map, from, bytes);
  // Ranges are loaded in ascending order, so one that ends below populated_to was populated
  // before (or is being populated, should another caller ask for ranges ahead too). Should its
  // pages be gone when it is read (let go behind the reading, or taken back by the system),
  // reading them faults them in again, and a page that cannot be had then is a late fault
  // (on_bus_error), which fails the run as a failed load would.
  if (from + bytes <= populated_to.load(std::memory_order_relaxed)) return true;
  // One system call for several blocks instead of a fault per 64 KiB (the system's fault-around)
  // or per large folio. Where it fails, touching the range's pages tells whether they can be had.
  return populate(map, from, bytes, ahead) || touch_range(map, from, bytes);
}

bool copy_mapped(const file_map& map, char* into, std::uint64_t from, std::size_t bytes) {
  sigjmp_buf here;
  if (sigsetjmp(here, 0) != 0) {
    guard = nullptr;
    return false;
  }
  set_guard(guard, &here);
  std::memcpy(into, map.bytes + from, bytes);
  clear_guard(guard);
  return true;
}

bool map_went_wrong(const file_map& map, std::FILE* file) {
  if (map.bytes == nullptr) return false;
  struct stat st {};
  return faulted_late.load() || fstat(fileno(file), &st) != 0 ||
         static_cast<std::uint64_t>(st.st_size) < map.size;
}

} // namespace mdeout
