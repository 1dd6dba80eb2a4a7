// The loose take with AVX-512 F, DQ and CD (and AVX2 and POPCNT, which every AVX-512 CPU has):
// eight values a step, their keys stored and their hashes and ranks made in 64-bit lanes (a
// multiply and a leading-zero count each). Only lanes whose rank is above the sketch's floor
// reach a register: they are compressed into a list without a branch, and the list is applied
// every 32 steps. Once the registers have seen a few values each, few lanes are above it; a
// branch per step that has any mispredicted too often to pay. Picked where the CPU has it
// (vector_take_for); the portable take is built and tested beside it everywhere.
#include "sets/loose_take.hpp"

#include "core/x86_intrinsics.hpp"

#include <algorithm>

#define MDEOUT_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512cd,popcnt")))

namespace mdeout {
namespace {

MDEOUT_TARGET void take_loose_avx512(const std::int32_t* ips, std::size_t count, std::uint32_t* out,
                                     value_sketch& k) {
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i spread = _mm512_set1_epi64(static_cast<long long>(sketch_spread));
  const __m512i mix = _mm512_set1_epi64(static_cast<long long>(sketch_mix));
  const __m512i guard = _mm512_set1_epi64(static_cast<long long>(sketch_rank_guard));
  const __m512i floor = _mm512_set1_epi64(k.floor);
  constexpr std::size_t step = 8;
  constexpr std::size_t chunk = 32 * step;
  // Each lane above the floor, as its register's index times 256 plus its rank.
  alignas(64) std::uint64_t updates[chunk + step];
  std::size_t i = 0;
  while (count - i >= step) {
    const std::size_t end = i + std::min(chunk, (count - i) / step * step);
    std::size_t waiting = 0;
    for (; i < end; i += step) {
      const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ips + i)), sign);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
      // note_value's hash and rank, lane by lane.
      __m512i h = _mm512_mullo_epi64(_mm512_add_epi64(_mm512_cvtepu32_epi64(v), one), spread);
      h = _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_srli_epi64(h, 32)), mix);
      const __m512i rank =
          _mm512_add_epi64(_mm512_lzcnt_epi64(_mm512_or_si512(_mm512_slli_epi64(h, 9), guard)), one);
      const __mmask8 above = _mm512_cmpgt_epu64_mask(rank, floor);
      const __m512i update =
          _mm512_or_si512(_mm512_slli_epi64(_mm512_srli_epi64(h, sketch_register_shift), 8), rank);
      // All eight lanes are stored, those past the count to be overwritten: the compress to
      // memory is slow on some CPUs.
      _mm512_storeu_si512(updates + waiting, _mm512_maskz_compress_epi64(above, update));
      waiting += static_cast<std::size_t>(_mm_popcnt_u32(above));
    }
    // The most of the ranks, whatever the order in which updates of one register come.
    for (std::size_t u = 0; u < waiting; ++u) {
      unsigned char& reg = k.registers[updates[u] >> 8];
      const auto r = static_cast<unsigned char>(updates[u]);
      reg = r > reg ? r : reg;
    }
  }
  take_loose_scalar(ips + i, count - i, out + i, k);
}

} // namespace

// Every CPU that detect_cpu credits with avx512dq_cd has AVX2 and AVX-512 F, DQ and CD, their
// state saved.
take_loose_function vector_take_for(const cpu_features& cpu) {
  return cpu.avx512dq_cd ? take_loose_avx512 : nullptr;
}

} // namespace mdeout
