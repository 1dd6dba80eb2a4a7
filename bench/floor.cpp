// The floor under any run on a file: its line feeds counted by every CPU the process may use
// (as the program counts them), 256 KiB blocks taken in turn from one atomic counter, as the
// program's threads take theirs. The file is mapped read-only, so the time is the page cache's
// mapping and the memory's bandwidth; with --pread each thread reads its blocks into a buffer of
// its own, so the kernel's copy is in the time too, as it is in the program's. The count is
// printed, so the work cannot be left out.
//
//   floor [--pread] [--threads N] [--advise none|sequential|huge|populate|populate-blocks]
//         [--count avx2|swar] FILE
//
// Linux only, and only a bench tool: the system calls sit here rather than in src/platform.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FLOOR_AVX2 1
#endif

#include "platform/cpus.hpp"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22 // Linux 5.14; older headers lack the name
#endif

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 18; // the program's input block

// Eight bytes at a time: a byte that equals '\n' becomes 0 after the xor, and the sum below sets
// the top bit of a byte exactly when the byte is not 0 (no carry crosses a byte, as each 7-bit sum
// stays below 0x100). A lane counts at most 255 words before it is added up.
std::uint64_t count_swar(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (n - i >= 8) {
    std::uint64_t lanes = 0;
    for (int k = 0; k < 255 && n - i >= 8; ++k, i += 8) {
      std::uint64_t x;
      std::memcpy(&x, p + i, 8);
      x ^= ones * '\n';
      const std::uint64_t nonzero = ((x & low7) + low7) | x;
      lanes += (~nonzero >> 7) & ones;
    }
    total += (lanes * ones) >> 56; // the lanes' sum, each at most 255, in the top byte
  }
  for (; i < n; ++i) total += p[i] == '\n';
  return total;
}

#ifdef FLOOR_AVX2
// 128 bytes a step, 32 in each of four registers: an equal byte compares as -1 and is subtracted
// from its byte lane, which gains at most 1 a step and so cannot wrap in 255 steps; then the lanes
// go into 64-bit sums by a sum of absolute differences against zero.
__attribute__((target("avx2"))) std::uint64_t count_avx2(const unsigned char* p, std::size_t n) {
  const __m256i nl = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;
  std::size_t i = 0;
  while (n - i >= 128) {
    __m256i a = zero, b = zero, c = zero, d = zero;
    for (int k = 0; k < 255 && n - i >= 128; ++k, i += 128) {
      const auto* q = reinterpret_cast<const __m256i*>(p + i);
      a = _mm256_sub_epi8(a, _mm256_cmpeq_epi8(_mm256_loadu_si256(q), nl));
      b = _mm256_sub_epi8(b, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), nl));
      c = _mm256_sub_epi8(c, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 2), nl));
      d = _mm256_sub_epi8(d, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 3), nl));
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(a, zero));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(b, zero));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(c, zero));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(d, zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + count_swar(p + i, n - i);
}
#endif

using count_function = std::uint64_t (*)(const unsigned char*, std::size_t);

struct options {
  bool pread = false;
  unsigned threads = 0; // 0: every usable CPU
  // No advice: none, sequential and huge pages measured the same here (within 3%, 15 to 21
  // interleaved rounds on sets B and C, all cores and one); populating the pages first, all at
  // once or a block at a time, took 1.3 to 1.7 times as long.
  std::string advise = "none";
  std::string count; // empty: AVX2 where the CPU has it (1.5 to 3 times as fast as SWAR here)
  const char* path = nullptr;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "floor: %s\nusage: floor [--pread] [--threads N] "
               "[--advise none|sequential|huge|populate|populate-blocks] [--count avx2|swar] FILE\n",
               why);
  std::exit(2);
}

[[noreturn]] void fail(const char* what, const char* path) {
  std::fprintf(stderr, "floor: %s: %s: %s\n", path, what, std::strerror(errno));
  std::exit(2);
}

options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pread") {
      o.pread = true;
    } else if ((a == "--threads" || a == "--advise" || a == "--count") && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--threads") o.threads = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
      if (a == "--advise") o.advise = v;
      if (a == "--count") o.count = v;
    } else if (o.path == nullptr && a.rfind("--", 0) != 0) {
      o.path = argv[i];
    } else {
      usage("unknown option or a second file");
    }
  }
  if (o.path == nullptr) usage("no file");
  return o;
}

count_function pick_count(const std::string& name) {
#ifdef FLOOR_AVX2
  if (name == "avx2" || (name.empty() && __builtin_cpu_supports("avx2"))) {
    if (!__builtin_cpu_supports("avx2")) usage("this CPU has no AVX2");
    return count_avx2;
  }
#endif
  if (name.empty() || name == "swar") return count_swar;
  usage("unknown --count");
}

// Each thread takes block after block from `next` until none is left and adds up its own count.
// Relaxed is enough: the counter only hands out each block number once, and the counts are read
// after the joins, which order them.
template <typename Body> std::uint64_t on_threads(unsigned threads, std::uint64_t blocks, Body body) {
  std::atomic<std::uint64_t> next{0};
  std::vector<std::uint64_t> counts(threads, 0);
  auto work = [&](unsigned t) {
    std::uint64_t mine = 0;
    for (std::uint64_t k = next.fetch_add(1, std::memory_order_relaxed); k < blocks;
         k = next.fetch_add(1, std::memory_order_relaxed))
      mine += body(k);
    counts[t] = mine;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& th : pool) th.join();
  std::uint64_t total = 0;
  for (const std::uint64_t c : counts) total += c;
  return total;
}

} // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  const count_function count = pick_count(o.count);
  const int fd = open(o.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", o.path);
  struct stat st;
  if (fstat(fd, &st) != 0) fail("cannot stat", o.path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t blocks = (size + block_bytes - 1) / block_bytes;
  unsigned threads = o.threads != 0 ? o.threads : mdeout::usable_cpus();
  if (threads > blocks) threads = blocks == 0 ? 1 : static_cast<unsigned>(blocks);
  const auto block_size = [&](std::uint64_t k) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, size - k * block_bytes));
  };

  std::uint64_t total = 0;
  if (o.pread) {
    // One buffer a thread, made and faulted in by the thread itself on its first block.
    thread_local std::vector<unsigned char> buffer;
    total = on_threads(threads, blocks, [&](std::uint64_t k) -> std::uint64_t {
      buffer.resize(block_bytes);
      const std::size_t want = block_size(k);
      std::size_t got = 0;
      while (got < want) {
        const ssize_t r =
            ::pread(fd, buffer.data() + got, want - got, static_cast<off_t>(k * block_bytes + got));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = ENODATA; // the file shrank under the count
        if (r <= 0) fail("cannot read", o.path);
        got += static_cast<std::size_t>(r);
      }
      return count(buffer.data(), want);
    });
  } else if (size > 0) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) fail("cannot map", o.path);
    const auto* bytes = static_cast<const unsigned char*>(map);
    // Advice is only advice: a kernel that does not know it refuses it, and the count is the same.
    if (o.advise == "sequential") {
      madvise(map, size, MADV_SEQUENTIAL);
    } else if (o.advise == "huge") {
      madvise(map, size, MADV_HUGEPAGE);
    } else if (o.advise == "populate") {
      madvise(map, size, MADV_POPULATE_READ);
    } else if (o.advise != "none" && o.advise != "populate-blocks") {
      usage("unknown --advise");
    }
    const bool per_block = o.advise == "populate-blocks";
    total = on_threads(threads, blocks, [&](std::uint64_t k) {
      // Blocks start at multiples of 256 KiB, so each is page-aligned as madvise wants.
      void* at = const_cast<unsigned char*>(bytes + k * block_bytes);
      if (per_block) madvise(at, block_size(k), MADV_POPULATE_READ);
      return count(bytes + k * block_bytes, block_size(k));
    });
    munmap(map, size);
  }
  close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(total));
  return 0;
}
