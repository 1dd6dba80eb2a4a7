// The reader each CPU gets, from the CPUID words of real CPU models through features_from to
// the pick: the one the program uses must be one the CPU runs, or the program dies of an illegal
// instruction on a machine the suite never ran on; and the readers a CPU can run (those whose
// target string names only instructions it has) are the ones the reader tests then run there.
// The rule: avx512_vbmi needs VBMI and VBMI2 (not AVX-512 BW alone), avx2_batch needs AVX2 and
// POPCNT, every AVX reader needs the system to save its registers (XCR0), and the AVX-512 BW
// reader is never picked. The sets' vector merge, picked from the same features, is for every
// CPU with AVX-512 F and BW and the ZMM state saved, and for no other (AVX2 alone, AVX-512 F
// without BW, or registers the system does not save); the loose sets' vector take for those of
// them that also have DQ and CD.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "parse/implementations.hpp"
#include "platform/cpu_features.hpp"
#include "sets/loose_take.hpp"
#include "sets/sorting.hpp"

namespace {

// The CPUID bits by their names, as the vendors' manuals number them.
namespace leaf1 { // leaf 1, ecx
constexpr std::uint32_t sse3 = 1u << 0;
constexpr std::uint32_t pclmulqdq = 1u << 1;
constexpr std::uint32_t ssse3 = 1u << 9;
constexpr std::uint32_t fma = 1u << 12;
constexpr std::uint32_t cx16 = 1u << 13;
constexpr std::uint32_t sse41 = 1u << 19;
constexpr std::uint32_t sse42 = 1u << 20;
constexpr std::uint32_t movbe = 1u << 22;
constexpr std::uint32_t popcnt = 1u << 23;
constexpr std::uint32_t aes = 1u << 25;
constexpr std::uint32_t xsave = 1u << 26;
constexpr std::uint32_t osxsave = 1u << 27;
constexpr std::uint32_t avx = 1u << 28;
constexpr std::uint32_t f16c = 1u << 29;
constexpr std::uint32_t rdrand = 1u << 30;
} // namespace leaf1

namespace leaf7b { // leaf 7, ebx
constexpr std::uint32_t fsgsbase = 1u << 0;
constexpr std::uint32_t bmi1 = 1u << 3;
constexpr std::uint32_t hle = 1u << 4;
constexpr std::uint32_t avx2 = 1u << 5;
constexpr std::uint32_t smep = 1u << 7;
constexpr std::uint32_t bmi2 = 1u << 8;
constexpr std::uint32_t erms = 1u << 9;
constexpr std::uint32_t invpcid = 1u << 10;
constexpr std::uint32_t rtm = 1u << 11;
constexpr std::uint32_t avx512f = 1u << 16;
constexpr std::uint32_t avx512dq = 1u << 17;
constexpr std::uint32_t rdseed = 1u << 18;
constexpr std::uint32_t adx = 1u << 19;
constexpr std::uint32_t smap = 1u << 20;
constexpr std::uint32_t avx512ifma = 1u << 21;
constexpr std::uint32_t clflushopt = 1u << 23;
constexpr std::uint32_t clwb = 1u << 24;
constexpr std::uint32_t avx512pf = 1u << 26;
constexpr std::uint32_t avx512er = 1u << 27;
constexpr std::uint32_t avx512cd = 1u << 28;
constexpr std::uint32_t sha = 1u << 29;
constexpr std::uint32_t avx512bw = 1u << 30;
constexpr std::uint32_t avx512vl = 1u << 31;
} // namespace leaf7b

namespace leaf7c { // leaf 7, ecx
constexpr std::uint32_t avx512vbmi = 1u << 1;
constexpr std::uint32_t umip = 1u << 2;
constexpr std::uint32_t pku = 1u << 3;
constexpr std::uint32_t ospke = 1u << 4;
constexpr std::uint32_t avx512vbmi2 = 1u << 6;
constexpr std::uint32_t gfni = 1u << 8;
constexpr std::uint32_t vaes = 1u << 9;
constexpr std::uint32_t vpclmulqdq = 1u << 10;
constexpr std::uint32_t avx512vnni = 1u << 11;
constexpr std::uint32_t avx512bitalg = 1u << 12;
constexpr std::uint32_t avx512vpopcntdq = 1u << 14;
constexpr std::uint32_t rdpid = 1u << 22;
} // namespace leaf7c

namespace ext1 { // leaf 0x80000001, ecx
constexpr std::uint32_t lahf = 1u << 0;
constexpr std::uint32_t lzcnt = 1u << 5; // ABM on AMD
constexpr std::uint32_t sse4a = 1u << 6;
constexpr std::uint32_t prefetchw = 1u << 8;
} // namespace ext1

namespace xcr0 {                      // the state the system saves
constexpr std::uint64_t xmm = 0x3;    // x87 and SSE
constexpr std::uint64_t ymm = 0x7;    // and the upper halves of YMM
constexpr std::uint64_t zmm = 0xE7;   // and the mask registers, ZMM's upper halves, ZMM16-31
constexpr std::uint64_t pkru = 0x200; // protection keys, saved on the CPUs that have them
} // namespace xcr0

// What Intel's cores from Haswell on and AMD's from Zen on share in leaf 1.
constexpr std::uint32_t leaf1_avx2_era = leaf1::sse3 | leaf1::pclmulqdq | leaf1::ssse3 | leaf1::fma |
                                         leaf1::cx16 | leaf1::sse41 | leaf1::sse42 | leaf1::movbe |
                                         leaf1::popcnt | leaf1::aes | leaf1::xsave | leaf1::osxsave |
                                         leaf1::avx | leaf1::f16c | leaf1::rdrand;

constexpr std::uint32_t haswell_ebx = leaf7b::fsgsbase | leaf7b::bmi1 | leaf7b::hle | leaf7b::avx2 |
                                      leaf7b::smep | leaf7b::bmi2 | leaf7b::erms | leaf7b::invpcid |
                                      leaf7b::rtm;
constexpr std::uint32_t skylake_x_ebx = haswell_ebx | leaf7b::avx512f | leaf7b::avx512dq | leaf7b::rdseed |
                                        leaf7b::adx | leaf7b::smap | leaf7b::clflushopt | leaf7b::clwb |
                                        leaf7b::avx512cd | leaf7b::avx512bw | leaf7b::avx512vl;
constexpr std::uint32_t ice_lake_ecx = leaf7c::avx512vbmi | leaf7c::umip | leaf7c::pku | leaf7c::ospke |
                                       leaf7c::avx512vbmi2 | leaf7c::gfni | leaf7c::vaes |
                                       leaf7c::vpclmulqdq | leaf7c::avx512vnni | leaf7c::avx512bitalg |
                                       leaf7c::avx512vpopcntdq | leaf7c::rdpid;
constexpr std::uint32_t zen2_ebx = leaf7b::fsgsbase | leaf7b::bmi1 | leaf7b::avx2 | leaf7b::smep |
                                   leaf7b::bmi2 | leaf7b::rdseed | leaf7b::adx | leaf7b::smap |
                                   leaf7b::clflushopt | leaf7b::clwb | leaf7b::sha;
constexpr std::uint32_t zen3_ebx = zen2_ebx | leaf7b::erms | leaf7b::invpcid;
constexpr std::uint32_t zen3_ecx =
    leaf7c::umip | leaf7c::pku | leaf7c::ospke | leaf7c::vaes | leaf7c::vpclmulqdq | leaf7c::rdpid;
constexpr std::uint32_t zen4_ebx = zen3_ebx | leaf7b::avx512f | leaf7b::avx512dq | leaf7b::avx512ifma |
                                   leaf7b::avx512cd | leaf7b::avx512bw | leaf7b::avx512vl;
constexpr std::uint32_t zen4_ecx = zen3_ecx | leaf7c::avx512vbmi | leaf7c::avx512vbmi2 | leaf7c::gfni |
                                   leaf7c::avx512vnni | leaf7c::avx512bitalg | leaf7c::avx512vpopcntdq;
constexpr std::uint32_t intel_ext1 = ext1::lahf | ext1::lzcnt | ext1::prefetchw;
constexpr std::uint32_t amd_ext1 = ext1::lahf | ext1::lzcnt | ext1::sse4a | ext1::prefetchw;

// The instructions of the readers' target strings that a CPU can execute: present, and their
// registers saved by the system.
const std::string sse_has = "sse2 ssse3 popcnt lzcnt bmi bmi2";
const std::string avx2_has = sse_has + " avx2";
const std::string avx512_has = avx2_has + " avx512f avx512bw";
const std::string vbmi_has = avx512_has + " avx512vbmi avx512vbmi2";

struct cpu_model {
  const char* name;
  mdeout::cpuid_words words; // leaf 1 ecx, leaf 7 ebx, xcr0, leaf 7 ecx, leaf 0x80000001 ecx
  const char* picked;
  std::string has;   // its instructions, as the target strings name them
  bool vector_merge; // the sets' merge in AVX-512 (sets/x86/merge_avx512.cpp) is for it
};

const cpu_model models[] = {
    {"Athlon 64 (K8): SSE2 alone", {0, 0, 0, 0, ext1::lahf}, "sse2", "sse2", false},
    {"Opteron (K10): SSE3, POPCNT and LZCNT, no SSSE3",
     {leaf1::sse3 | leaf1::cx16 | leaf1::popcnt, 0, 0, 0, amd_ext1},
     "sse2",
     "sse2 popcnt lzcnt",
     false},
    {"Nehalem: SSSE3 and SSE4.2, no AVX",
     {leaf1::sse3 | leaf1::ssse3 | leaf1::cx16 | leaf1::sse41 | leaf1::sse42 | leaf1::popcnt, 0, 0, 0,
      ext1::lahf},
     "ssse3",
     "sse2 ssse3 popcnt",
     false},
    {"Sandy Bridge: AVX, no AVX2",
     {leaf1_avx2_era & ~(leaf1::fma | leaf1::movbe | leaf1::f16c | leaf1::rdrand), 0, xcr0::ymm, 0,
      ext1::lahf},
     "ssse3",
     "sse2 ssse3 popcnt",
     false},
    {"Haswell: AVX2 and POPCNT",
     {leaf1_avx2_era, haswell_ebx, xcr0::ymm, 0, intel_ext1},
     "avx2_batch",
     avx2_has,
     false},
    {"Skylake-X: AVX-512 F, BW, DQ and VL, no VBMI or VBMI2",
     {leaf1_avx2_era, skylake_x_ebx, xcr0::zmm | xcr0::pkru, leaf7c::pku | leaf7c::ospke, intel_ext1},
     "avx2_batch",
     avx512_has,
     true},
    {"Cannon Lake: AVX-512 VBMI, no VBMI2",
     {leaf1_avx2_era, skylake_x_ebx | leaf7b::avx512ifma | leaf7b::sha, xcr0::zmm | xcr0::pkru,
      leaf7c::avx512vbmi | leaf7c::umip | leaf7c::pku | leaf7c::ospke, intel_ext1},
     "avx2_batch",
     avx512_has + " avx512vbmi",
     true},
    {"Ice Lake: AVX-512 with VBMI and VBMI2",
     {leaf1_avx2_era, skylake_x_ebx | leaf7b::avx512ifma | leaf7b::sha, xcr0::zmm | xcr0::pkru, ice_lake_ecx,
      intel_ext1},
     "avx512_vbmi",
     vbmi_has,
     true},
    {"Knights Landing: AVX-512 F, CD, ER and PF, no BW",
     {leaf1_avx2_era,
      leaf7b::fsgsbase | leaf7b::bmi1 | leaf7b::avx2 | leaf7b::smep | leaf7b::bmi2 | leaf7b::erms |
          leaf7b::avx512f | leaf7b::rdseed | leaf7b::adx | leaf7b::avx512pf | leaf7b::avx512er |
          leaf7b::avx512cd,
      xcr0::zmm, 0, intel_ext1},
     "avx2_batch",
     avx2_has + " avx512f",
     false},
    {"Zen 2: AVX2, no AVX-512",
     {leaf1_avx2_era, zen2_ebx, xcr0::ymm, leaf7c::umip | leaf7c::rdpid, amd_ext1},
     "avx2_batch",
     avx2_has,
     false},
    {"Zen 3: AVX2, no AVX-512",
     {leaf1_avx2_era, zen3_ebx, xcr0::ymm | xcr0::pkru, zen3_ecx, amd_ext1},
     "avx2_batch",
     avx2_has,
     false},
    {"Zen 4: AVX-512 with VBMI and VBMI2",
     {leaf1_avx2_era, zen4_ebx, xcr0::zmm | xcr0::pkru, zen4_ecx, amd_ext1},
     "avx512_vbmi",
     vbmi_has,
     true},
    // A virtual machine's CPU model may hide a feature its host has.
    {"Haswell with POPCNT hidden",
     {leaf1_avx2_era & ~leaf1::popcnt, haswell_ebx, xcr0::ymm, 0, intel_ext1},
     "avx2",
     "sse2 ssse3 lzcnt bmi bmi2 avx2",
     false},
    {"Zen 4 with LZCNT hidden",
     {leaf1_avx2_era, zen4_ebx, xcr0::zmm | xcr0::pkru, zen4_ecx, amd_ext1 & ~ext1::lzcnt},
     "avx2_batch",
     "sse2 ssse3 popcnt bmi bmi2 avx2 avx512f avx512bw avx512vbmi avx512vbmi2",
     true},
    // The CPU has the instructions, but a system that does not save their registers on a
    // context switch would corrupt them between two threads: those readers are not for it.
    {"Haswell under a system that saves XMM alone",
     {leaf1_avx2_era, haswell_ebx, xcr0::xmm, 0, intel_ext1},
     "ssse3",
     sse_has,
     false},
    {"Haswell under a system without XSAVE (OSXSAVE clear, XCR0 unread)",
     {leaf1_avx2_era & ~leaf1::osxsave, haswell_ebx, 0, 0, intel_ext1},
     "ssse3",
     sse_has,
     false},
    {"Zen 4 under a system that saves YMM, not ZMM",
     {leaf1_avx2_era, zen4_ebx, xcr0::ymm | xcr0::pkru, zen4_ecx, amd_ext1},
     "avx2_batch",
     avx2_has,
     false},
    {"Zen 4 under a system that saves XMM alone",
     {leaf1_avx2_era, zen4_ebx, xcr0::xmm, zen4_ecx, amd_ext1},
     "ssse3",
     sse_has,
     false},
    {"Ice Lake under a system that saves YMM, not ZMM",
     {leaf1_avx2_era, skylake_x_ebx | leaf7b::avx512ifma | leaf7b::sha, xcr0::ymm, ice_lake_ecx, intel_ext1},
     "avx2_batch",
     avx2_has,
     false},
};

std::string names(const mdeout::reader_list& list) {
  std::string joined;
  for (std::size_t i = 0; i < list.count; ++i)
    joined += (i == 0 ? "" : " ") + std::string(list.items[i].name);
  return joined;
}

// Whether every comma-separated name of `target` is among the space-separated `has`.
bool has_all(const std::string& target, const std::string& has) {
  const std::string words = " " + has + " ";
  std::size_t from = 0;
  while (from < target.size()) {
    std::size_t to = target.find(',', from);
    if (to == std::string::npos) to = target.size();
    if (words.find(" " + target.substr(from, to - from) + " ") == std::string::npos) return false;
    from = to + 1;
  }
  return true;
}

// What a CPU with the instructions `has` can run, from the readers' table: each reader whose
// target string names only instructions it has, in the table's order. A reader compiled for one
// more would die of an illegal instruction there, and one it has runs nowhere it could.
std::string runnable(const std::string& has) {
  std::string joined;
  for (const mdeout::reader_implementation& r : mdeout::built_readers)
    if (has_all(r.target, has)) joined += (joined.empty() ? "" : " ") + std::string(r.name);
  return joined;
}

// The last of those that may be picked.
std::string last_pickable(const std::string& has) {
  std::string name;
  for (const mdeout::reader_implementation& r : mdeout::built_readers)
    if (r.pickable && has_all(r.target, has)) name = r.name;
  return name;
}

bool built(const char* name) {
  for (const mdeout::reader_implementation& r : mdeout::built_readers)
    if (std::string(r.name) == name) return true;
  return false;
}

// The x86 readers are built into the x86-64 program only, and their picks are written out for
// each model here. Another architecture's readers mostly have an empty target string (NEON is
// part of AArch64): whatever these words say, such a program picks the last of its table's
// readers that may be picked.
TEST(reader_pick, each_cpu_model_gets_the_fastest_reader_it_can_run) {
  for (const cpu_model& m : models) {
    const mdeout::cpu_features f = mdeout::features_from(m.words);
    EXPECT_EQ(names(mdeout::readers_for(f)), runnable(m.has)) << m.name;
    const std::string picked = mdeout::pick_reader(f).name;
    EXPECT_EQ(picked, built("sse2") ? m.picked : last_pickable(m.has)) << m.name;
  }
}

// The vector merge is built into the x86-64 program only; elsewhere every CPU merges with the
// portable merge.
TEST(merge_pick, each_cpu_model_gets_the_vector_merge_only_with_avx512_bw_saved) {
  for (const cpu_model& m : models) {
    const bool vector = mdeout::vector_merge_for(mdeout::features_from(m.words)) != nullptr;
    EXPECT_EQ(vector, built("sse2") && m.vector_merge) << m.name;
  }
}

// The vector loose take likewise, where the CPU also has AVX-512 DQ and CD.
TEST(merge_pick, each_cpu_model_gets_the_vector_loose_take_only_with_avx512_dq_and_cd_saved) {
  constexpr std::uint32_t dq_cd = leaf7b::avx512dq | leaf7b::avx512cd;
  for (const cpu_model& m : models) {
    const bool vector = mdeout::vector_take_for(mdeout::features_from(m.words)) != nullptr;
    EXPECT_EQ(vector, built("sse2") && m.vector_merge && (m.words.leaf7_ebx & dq_cd) == dq_cd) << m.name;
    for (const std::uint32_t bit : {leaf7b::avx512dq, leaf7b::avx512cd}) {
      mdeout::cpuid_words short_of_one = m.words;
      short_of_one.leaf7_ebx &= ~bit;
      EXPECT_EQ(mdeout::vector_take_for(mdeout::features_from(short_of_one)), nullptr)
          << m.name << " " << bit;
    }
  }
}

} // namespace
