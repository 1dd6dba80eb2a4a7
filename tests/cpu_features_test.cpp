// The CPU features the reader is picked from: against a table of CPUID words and the registers
// the system saves (XCR0), and against the flags the kernel lists in /proc/cpuinfo.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/cpu_features.hpp"

namespace {

// The features the program picks from against what the kernel says this CPU has (and the
// kernel only lists avx2 when it saves the wide registers).
TEST(cpu_features, match_the_flags_in_proc_cpuinfo) {
#if defined(__x86_64__) && defined(__linux__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.rfind("flags", 0) != 0) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  std::set<std::string> flags;
  std::istringstream words(line.substr(line.find(':') + 1));
  for (std::string flag; words >> flag;) flags.insert(flag);
  const auto has = [&flags](const char* flag) { return flags.count(flag) != 0; };
  const mdeout::cpu_features cpu = mdeout::detect_cpu();
  EXPECT_EQ(cpu.ssse3, has("ssse3"));
  EXPECT_EQ(cpu.avx2, has("avx2") && has("bmi1") && has("bmi2"));
  EXPECT_EQ(cpu.avx512bw, has("avx512f") && has("avx512bw") && has("bmi1") && has("bmi2"));
  EXPECT_EQ(cpu.popcnt, has("popcnt"));
  EXPECT_EQ(cpu.lzcnt, has("abm")); // the kernel's name for LZCNT
  EXPECT_EQ(cpu.avx512vbmi, cpu.avx512bw && has("avx512vbmi") && has("avx512_vbmi2"));
  EXPECT_EQ(cpu.avx512dq_cd, cpu.avx512bw && cpu.avx2 && has("avx512dq") && has("avx512cd"));
#else
  GTEST_SKIP() << "/proc/cpuinfo flags are compared on x86-64 Linux only";
#endif
}

// Each feature needs every CPUID bit it stands for and the operating system's saving of the
// registers it uses (XCR0): one bit short of either, and the feature is off.
TEST(cpu_features, need_every_cpuid_bit_and_the_saved_state) {
  constexpr std::uint32_t ssse3 = 1u << 9;
  constexpr std::uint32_t osxsave_avx = (1u << 27) | (1u << 28);
  constexpr std::uint32_t bmi = (1u << 3) | (1u << 8);
  constexpr std::uint32_t avx2 = bmi | (1u << 5);
  constexpr std::uint32_t avx512 = avx2 | (1u << 16) | (1u << 30);
  struct row {
    const char* what;
    mdeout::cpuid_words words;
    bool ssse3, avx2, avx512bw;
  };
  const row rows[] = {
      {"nothing", {0, 0, 0}, false, false, false},
      {"ssse3 alone", {ssse3, 0, 0}, true, false, false},
      {"avx2", {ssse3 | osxsave_avx, avx2, 0x7}, true, true, false},
      {"avx2 without osxsave", {ssse3 | (1u << 28), avx2, 0x7}, true, false, false},
      {"avx2 without avx", {ssse3 | (1u << 27), avx2, 0x7}, true, false, false},
      {"avx2, ymm not saved", {ssse3 | osxsave_avx, avx2, 0x3}, true, false, false},
      {"avx2, xmm not saved", {ssse3 | osxsave_avx, avx2, 0x5}, true, false, false},
      {"avx2 without bmi1", {ssse3 | osxsave_avx, avx2 & ~(1u << 3), 0x7}, true, false, false},
      {"avx2 without bmi2", {ssse3 | osxsave_avx, avx2 & ~(1u << 8), 0x7}, true, false, false},
      {"avx512", {ssse3 | osxsave_avx, avx512, 0xE7}, true, true, true},
      {"avx512, opmask not saved", {ssse3 | osxsave_avx, avx512, 0xC7}, true, true, false},
      {"avx512, zmm upper halves not saved", {ssse3 | osxsave_avx, avx512, 0xA7}, true, true, false},
      {"avx512, zmm16-31 not saved", {ssse3 | osxsave_avx, avx512, 0x67}, true, true, false},
      {"avx512, ymm not saved", {ssse3 | osxsave_avx, avx512, 0xE3}, true, false, false},
      {"avx512 without bw", {ssse3 | osxsave_avx, avx512 & ~(1u << 30), 0xE7}, true, true, false},
      {"avx512 without f", {ssse3 | osxsave_avx, avx512 & ~(1u << 16), 0xE7}, true, true, false},
      {"avx512 without bmi2", {ssse3 | osxsave_avx, avx512 & ~(1u << 8), 0xE7}, true, false, false},
      {"avx512 without osxsave", {ssse3 | (1u << 28), avx512, 0xE7}, true, false, false},
  };
  for (const row& r : rows) {
    const mdeout::cpu_features f = mdeout::features_from(r.words);
    EXPECT_EQ(f.ssse3, r.ssse3) << r.what;
    EXPECT_EQ(f.avx2, r.avx2) << r.what;
    EXPECT_EQ(f.avx512bw, r.avx512bw) << r.what;
  }
}

// The batch readers' features: POPCNT and LZCNT each from its own bit, VBMI (byte permutes)
// only with VBMI2 (byte compresses) and all that AVX-512 BW needs, its saved state included.
TEST(cpu_features, the_batch_readers_need_their_own_bits) {
  constexpr std::uint32_t leaf1 = (1u << 9) | (1u << 23) | (1u << 27) | (1u << 28); // and OSXSAVE, AVX
  constexpr std::uint32_t avx512 = (1u << 3) | (1u << 8) | (1u << 5) | (1u << 16) | (1u << 30);
  constexpr std::uint32_t vbmi = (1u << 1) | (1u << 6); // leaf 7 ecx: VBMI and VBMI2
  constexpr std::uint32_t lzcnt = 1u << 5;              // leaf 0x80000001 ecx
  struct row {
    const char* what;
    mdeout::cpuid_words words;
    bool popcnt, lzcnt, avx512vbmi;
  };
  const row rows[] = {
      {"nothing", {0, 0, 0, 0, 0}, false, false, false},
      {"popcnt alone", {1u << 23, 0, 0, 0, 0}, true, false, false},
      {"lzcnt alone", {0, 0, 0, 0, lzcnt}, false, true, false},
      {"all of it", {leaf1, avx512, 0xE7, vbmi, lzcnt}, true, true, true},
      {"vbmi without vbmi2", {leaf1, avx512, 0xE7, 1u << 1, lzcnt}, true, true, false},
      {"vbmi2 without vbmi", {leaf1, avx512, 0xE7, 1u << 6, lzcnt}, true, true, false},
      {"vbmi without bw", {leaf1, avx512 & ~(1u << 30), 0xE7, vbmi, lzcnt}, true, true, false},
      {"vbmi without bmi2", {leaf1, avx512 & ~(1u << 8), 0xE7, vbmi, lzcnt}, true, true, false},
      {"vbmi, zmm16-31 not saved", {leaf1, avx512, 0x67, vbmi, lzcnt}, true, true, false},
      {"vbmi, opmask not saved", {leaf1, avx512, 0xC7, vbmi, lzcnt}, true, true, false},
      {"vbmi in ebx instead", {leaf1, avx512 | vbmi, 0xE7, 0, lzcnt}, true, true, false},
  };
  for (const row& r : rows) {
    const mdeout::cpu_features f = mdeout::features_from(r.words);
    EXPECT_EQ(f.popcnt, r.popcnt) << r.what;
    EXPECT_EQ(f.lzcnt, r.lzcnt) << r.what;
    EXPECT_EQ(f.avx512vbmi, r.avx512vbmi) << r.what;
  }
}

} // namespace
