// The numbers that tune the sets, each with what chose it. The measurements behind them, with
// their commits, are in bench/README.md ("Tuning figures"), in full in bench/HISTORY.md.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdeout {

// A pending batch holds at least this many values, or half the sorted array, whichever is more
// (pending_share). With half, a merge moves each value fewer times in all than with a quarter,
// and the batch adds at most 2 bytes a held value. The floor keeps small sets from merging for
// every few values; half and twice it measured within noise.
constexpr std::size_t min_pending = 2048;
constexpr std::size_t pending_share = 2; // the batch may grow to size / pending_share

// An array whose last batch was at least 1 / fresh_share new values takes a batch of
// fresh_growth times its size next, or what it lacks of tar if that is less, up to
// max_fresh_batch values: a set still growing will hold that many more values anyway, and each
// doubling halves the merges that reread it (set E's sets about 6% faster in bench/micro).
// Twice its size measured about 2% faster again, but its larger batches add 1 MiB to set E's
// peak memory. Past max_fresh_batch (a batch and its sort's scratch in 256 KiB, inside the L2
// cache) the batch keeps the pending_share rule: a set's largest batches come late, when its
// values may have turned to repeats, and larger ones there cost memory (1e9 records of set B
// on one core: 536 MiB of peak RssAnon with the rule, 619 without it).
constexpr std::size_t fresh_share = 2;
constexpr std::size_t fresh_growth = 1;
constexpr std::size_t max_fresh_batch = 32768;

// A set whose first batch is all distinct values, and which is not yet a bitmap, becomes loose
// (sets/forms.hpp): its values are kept as they come, unsorted, while its sketch says that at
// most 1 / loose_repeat_share of them repeat. Such a set is sorted once, when it would reach
// tar or turns out to repeat, instead of once a batch and merged again and again; a set that
// ends short of tar is never sorted. Memory: 4 bytes a value taken, at most about a third more
// than the distinct ones, in the array's own piece. The sketch is read again each time the set
// grew by an eighth (at least min_pending values). Sets of a tar below min_loose_tar stay
// sorted: they qualify or end after a few merges anyway.
constexpr std::size_t loose_repeat_share = 4;
constexpr std::size_t loose_check_share = 8;
constexpr std::int64_t min_loose_tar = 8192;

// Batches shorter than this are sorted by std::sort: the radix sort's three histograms of 2048
// counts cost more than sorting so few values.
constexpr std::size_t min_radix_sort = 256;

// Radix digits of 11 bits: three passes cover 32 bits, and a histogram of 2^11 counts fits in
// the L1 cache. Measured faster than 8 bits in four passes, with the counts in 32 bits.
constexpr unsigned radix_bits = 11;

// Sorts of this many values or more (3 MiB, 6 with the scratch) are split by their top 4 bits
// into 16 parts first, each then sorted in three passes of 10, 9 and 9 bits inside the core's L2
// cache: an array and its scratch that no longer fit the share of the L3 cache a busy core gets
// took the 11-bit passes from 2.5 to 4-7 ns a value, against 3.2-3.6 for the split (random
// values, one core and 14 cores at once). Below about this size the split's extra pass costs more
// than it saves. The sets of a 1e9-record input with tar near 1e6 sort once each at tar.
constexpr std::size_t min_split_sort = std::size_t{3} << 18;
constexpr unsigned split_bits = 4;

// A set of fewer values stays an array: a tiny bitmap saves nothing worth a change of form. A
// lower floor helps only words of about a thousand values, which no generated set has, and the
// table test fixes the edges here.
constexpr std::size_t min_bitmap_values = 1024;

// A set becomes a bitmap when the bitmap takes no more bytes than its 4-byte values would, that
// is when the range of its values is at most 32 times their count (8 bytes a 64-bit word, 4
// bytes a value). A byte count, not a timing.
constexpr std::size_t bitmap_bytes_per_word = 8;
constexpr std::size_t array_bytes_per_value = 4;

// A set whose bitmap would take at most this, and no more than the array it needs to reach tar,
// becomes that bitmap at its first merge: its values are then set as bits from the start,
// rather than sorted and merged until the array outgrows the bitmap. The bitmap of a range of
// 2^20 values; 110 of them are the most this adds to the sets' memory (14 MiB), on sets whose
// values lie that close together. A byte count: set A's ips span 10^6 values.
constexpr std::size_t dense_allowance_bytes = std::size_t{128} << 10;

// A bitmap set's batch gathers one value per 64 bits of its bitmap before it goes in, so that
// the batch comes back to each cache line several times, which made set A faster for a few MiB
// more at its peak. A batch that size holds at most half the bitmap's bytes.
constexpr std::size_t bits_per_batched_value = 64;

// A bitmap insert of at least one value per this many of the bitmap's cache lines reads all
// its lines in order first; a smaller one asks for the line of the value this far ahead
// (prefetch_distance). Reading the lines wins from a value for every two to four lines; 4 is
// the side where the prefetch does about as well.
constexpr std::size_t min_lines_per_value = 4;
constexpr std::size_t prefetch_distance = 32;

// A merge splits at the array's middle value when both sides hold at least this many values,
// running the lower and the upper half as two independent chains, which the core overlaps
// (sets A and E faster, C unchanged). Below it the split costs more than it overlaps.
constexpr std::size_t min_split_merge = 64;

// A sorted array's first values lie in a piece of their own, in small pages; an array that
// outgrows it moves, at a merge that rewrites it anyway, to its piece of the arrays' part, which
// comes in large pages. So a set that never grows an array (a bitmap from its first merge, as on
// set A) leaves the large pages untouched, and those of the arrays that do grow are mostly
// used. The piece holds the first batch (min_pending), all a set needs to show, at its first
// merge, whether it becomes a bitmap; it stays the set's after the array moves (no page goes
// back while values are tallied), so it is no larger: 8 KiB a word, 0.9 MiB in all.
constexpr std::size_t first_array_values = min_pending;

// A sorted array grows to 9/8 of what a merge needs, so that most merges find room in place.
// Not measured; only the heap road grows, a reserved array has its room from the start.
constexpr std::size_t array_growth_divisor = 8;

// Where memory must be committed before use (Windows), a reserved array commits at least this
// much at a time, and twice what it had: a few calls a set instead of one a growth. Not
// measured; on Linux pages are backed as first written and nothing is called.
constexpr std::size_t min_commit_bytes = std::size_t{64} << 10;

// The most address space the sets reserve at once: enough for 110 sets of some 70M values each
// (tar up to about that), far more than any set of the benchmark needs. Larger bounds (tar and n
// in the billions would ask for terabytes) take the heap: a reservation is free on a 64-bit
// system, but not everywhere it runs (an emulator such as qemu-user keeps per-page state for
// every page reserved, and runs out of memory).
constexpr std::uint64_t max_reserved_bytes = std::uint64_t{32} << 30;

} // namespace mdeout
