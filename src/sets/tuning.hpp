// The numbers that tune the sets, each with what chose it. Figures are one thread, interleaved
// runs on the 15-core machine, commits named.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdeout {

// A pending batch holds at least this many values, or half the sorted array, whichever is more
// (pending_share). With half, a merge moves each value about three times in all, against five
// with a quarter (6990c92), and the batch adds at most 2 bytes a held value. The floor keeps
// small sets from merging for every few values; 2048 came with the first table (4e4bdad). 1024
// and 4096 in bench/micro's tally benchmarks (2072cb3, 3 interleaved rounds, one core) were
// within the noise of this machine, which moved the same build by up to 2x between rounds.
constexpr std::size_t min_pending = 2048;
constexpr std::size_t pending_share = 2; // the batch may grow to size / pending_share

// Batches shorter than this are sorted by std::sort: the radix sort's three histograms of 2048
// counts cost more than sorting so few values. From the first table (4e4bdad); 128 and 512 were
// within the noise in the same sweep as min_pending.
constexpr std::size_t min_radix_sort = 256;

// Radix digits of 11 bits: three passes cover 32 bits, and a histogram of 2^11 counts fits in
// the L1 cache. From the first table (4e4bdad). A throwaway driver sorting random 32-bit values
// (f153a60, one core, best of 30, ns a value at 30,000 and 45,000 values): 11 bits with 32-bit
// counts 3.5 and 3.4, with 64-bit counts (as before) 6.4 and 4.0, 8 bits in four passes 4.3
// and 4.3; 10 bits in two passes over values within 2^20 of each other 2.2, against 3.2 for
// 11 bits with the top pass, a mere copy, still made.
constexpr unsigned radix_bits = 11;

// A set of fewer values stays an array: a tiny bitmap saves nothing worth a change of form.
// Came with the bitmap (56a2983). In the sweep above 512 made bench/micro's BM_tally_duplicates
// (1000 ip values a word, so sets that never reach 1024) 2.5 to 3.5 times as fast in every
// round, as those sets become bitmaps; no generated set has such words, and the table test
// fixes the edges at 1024, so it stays.
constexpr std::size_t min_bitmap_values = 1024;

// A set becomes a bitmap when the bitmap takes no more bytes than its 4-byte values would, that
// is when the range of its values is at most 32 times their count (8 bytes a 64-bit word, 4
// bytes a value). A byte count, not a timing (56a2983).
constexpr std::size_t bitmap_bytes_per_word = 8;
constexpr std::size_t array_bytes_per_value = 4;

// A bitmap set's batch gathers one value per 64 bits of its bitmap before it goes in, so that
// the batch comes back to each cache line several times: set A 11-14% faster, peak RSS 36 MiB
// instead of 31 (54ee13a). A batch that size holds at most half the bitmap's bytes.
constexpr std::size_t bits_per_batched_value = 64;

// A bitmap insert of at least one value per this many of the bitmap's cache lines reads all
// its lines in order first; a smaller one asks for the line of the value this far ahead
// (prefetch_distance). A throwaway driver, 110 bitmaps of 1e6 bits fed in turn as set A feeds
// them, ns a value: batches of 15,625 (one per 64 bits, the one-thread road's) 4.1 plain, 2.2
// lines read first, 2.9 prefetched 32 ahead; batches of 4,000 13.1, 3.6, 6.8; of 1,023 (one
// batch of a threaded run) 15.5, 4.1, 3.7. Reading the lines wins from a value for every two
// to four lines; 4 is the side where the prefetch does about as well.
constexpr std::size_t min_lines_per_value = 4;
constexpr std::size_t prefetch_distance = 32;

// A merge splits at the array's middle value when both sides hold at least this many values,
// running the lower and the upper half as two independent chains: set A 199 to 179 ms, set E
// 285 to 253 ms, C unchanged (eb909de). Below it the split costs more than it overlaps.
constexpr std::size_t min_split_merge = 64;

// A sorted array grows to 9/8 of what a merge needs, so that most merges find room in place.
// From the first table (4e4bdad), not measured; only the heap road grows, a reserved array
// has its room from the start.
constexpr std::size_t array_growth_divisor = 8;

// Where memory must be committed before use (Windows), a reserved array commits at least this
// much at a time, and twice what it had: a few calls a set instead of one a growth. Not
// measured; on Linux pages are backed as first written and nothing is called.
constexpr std::size_t min_commit_bytes = std::size_t{64} << 10;

// A set that changes form gives back the pages of the form it leaves, and a set that qualifies
// its pages, when they make at least this much. Set A turns each word's array of some 31K values (125 KiB)
// into a bitmap: kept, those pages took its one-thread peak RSS from 36 to 51 MiB (4456767), given back
// to 32. Smaller ones are not worth a system call, and at most 110 of them wait for the set's end.
constexpr std::size_t min_discard_bytes = std::size_t{64} << 10;

// The most address space the sets reserve at once: enough for 110 sets of some 70M values each
// (tar up to about that), far more than any set of the benchmark needs (1e9 records with tar near
// 1e6 reserve some 0.8 GiB). Larger bounds (tar and n in the billions would ask for terabytes)
// take the heap: a reservation is free on a 64-bit system, but not everywhere it runs (an
// emulator such as qemu-user keeps per-page state for every page reserved, and ran out of memory
// on one of 1.9 TB).
constexpr std::uint64_t max_reserved_bytes = std::uint64_t{32} << 30;

} // namespace mdeout
