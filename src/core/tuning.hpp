// The numbers that tune how a run reads its input and what its threads may take, each with what
// chose it, or "not measured". Those of the threaded run's hand-overs are in run/tuning.hpp,
// those of the sets in sets/tuning.hpp; the figures behind them are in bench/README.md and
// bench/HISTORY.md.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdeout {

// ---- the blocks of the input

// The input is read in blocks of this many bytes (256 KiB): a block's text and values fit a
// core's L2 cache beside each other as it is parsed and routed, and a file reaches the threads
// after its first block. Not measured against other sizes on positional reads; on the map,
// blocks of 1 and 2 MiB measured slower, each slot being more fresh memory (bench/HISTORY.md,
// "Mapped input").
constexpr std::size_t default_block_bytes = std::size_t{1} << 18;

// Once this much of the map lies behind the block being lent, and the block before it, the
// pages are let go: a long file read through the map then holds at most this much resident,
// for a madvise per this many bytes (B: 150 MiB of peak RSS before, 75 MiB after, bench/HISTORY.md).
// Not measured against other sizes. A block behind that may still be in use elsewhere (a thread
// on the threaded road) only reads its pages in again.
constexpr std::uint64_t map_resident_bytes = std::uint64_t{64} << 20;

// Blocks whose pages one reader lending the blocks in turn (the one-thread road) brings in with
// one system call, past the block it lends (load_mapped): 2 MiB at the default block size, a
// large folio. On one core that took 0.92 to 0.95 of the time of touching each block's pages
// and prefetching its lines; 3 and 15 blocks measured the same. Threads lending blocks side by
// side each touch their own: the pages then come in on every thread at once, where one thread
// populating ahead for all of them measured 4 to 6% slower (bench/README.md, "Mapped input").
constexpr std::uint64_t blocks_populated_ahead = 7;

// The longest digit run the seam between two blocks keeps as it is (order/seam.hpp); longer
// ones are squeezed to the digits that can matter, so that a number of any length (a gigabyte
// of leading zeros) needs bounded memory. Any length of 11 or more keeps every verdict (eleven
// significant digits decide one, order/seam.cpp); 64 leaves alone every run a real input holds.
// Not measured: it bounds memory, and squeezing is rare either way.
constexpr std::size_t seam_digits_kept = 64;

// ---- what the threads may take

// A worker's deepest calls (a sort, a parse, the radix histograms) take some tens of KiB: 1 MiB
// of stack is ample, where the default is the main thread's limit, 8 MiB of address space a
// thread. The stacks are the program's own (platform/thread_setup.hpp) and go back to the system
// when the threads are joined. Not measured in time: it is room, not speed.
constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;

// Under an address-space limit, a thread for every this many bytes of it at most: what a thread
// maps (its stack, thread_stack_bytes; its block slots, some 2.3 MiB; its batches, 0.75 MiB)
// must leave the sets their room. All of it goes back before the one-thread run that follows a
// threaded one that ran out (run/plan/tally.cpp), which so has the room of a run alone. Chosen with
// e2e_limits: sets shaped like A, C and E under caps of 16 to 256 MiB, where every CPU must do
// what one does.
constexpr std::uint64_t address_space_per_thread = std::uint64_t{16} << 20;

} // namespace mdeout
