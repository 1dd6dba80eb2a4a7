// The numbers that tune the threaded run, each with what chose it, or "not measured". The
// measurements behind them are in bench/README.md ("Threads for the input", "Tuning figures").
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/words.hpp"

namespace mdeout {

// ---- when threads start, and how many

// An input of unknown size (a stream) is read on one thread for this many blocks first, and
// starts threads only if it outlasts them: starting threads costs about as much as reading a few
// blocks alone. Not measured against other counts.
constexpr std::uint64_t blocks_before_threads = 4;

// Each thread costs its start (a sleeping CPU of a virtual machine may take milliseconds to
// wake, more on a busy machine), its fresh memory, its share of the hand-overs, and a wait for
// it at the end when it is descheduled; it pays off only with some megabytes to read. A file
// starts threads after its first block when it holds at least min_bytes_for_threads, and gets
// one thread per bytes_per_thread (bench/README.md, "Threads for the input").
constexpr std::uint64_t min_bytes_for_threads = std::uint64_t{8} << 20;
constexpr std::uint64_t bytes_per_thread = std::uint64_t{4} << 20;

// Under an address-space limit, fewer: core/address_space.hpp, with address_space_per_thread in
// core/tuning.hpp.

// ---- the blocks read ahead

// Text a thread may read and parse ahead of the commit point. One thread held up (descheduled
// on a busy machine, or in a slow read) leaves the others this much each to go on with; by then
// a block it holds has been read again by another (run/threads/commit_ring.hpp), so a stall of any
// length costs the others about the time to notice it and read one block, not its length. Every
// slot is fresh memory, zeroed by the system when first touched, and nearly every slot is
// touched, as reading runs ahead whenever it can: so no more than two blocks a thread, which on
// a loaded machine measured as fast as more.
constexpr std::size_t ahead_bytes_per_thread = std::size_t{1} << 19;

// Whatever the block size (tests use tiny blocks), a thread reads at least this many blocks
// ahead, so that a handful of tiny blocks cannot stall a run, and at most this many, so that
// tiny blocks do not make thousands of slots. Not measured: they only matter below 8 KiB blocks.
constexpr std::size_t min_blocks_ahead = 2;
constexpr std::size_t max_blocks_ahead = 64;

// Slots kept for second readings of held-up blocks, per thread: every thread may be reading one
// copy at once, so that copies of copies never wait for a slot. Not measured.
constexpr std::size_t copies_per_thread = 1;

// A block takes some 0.3 ms to read and parse; one not handed in after this much longer is held
// up, and read again by a thread that has nothing else to do. The same time must pass again
// before the same block is read once more, so that a copy held up too is itself replaced, yet
// idle threads do not all copy one block at once. Not measured against other times.
constexpr std::uint32_t held_up_microseconds = 500;

// ---- batches of records between threads

// A batch holds a word's ip values, a page in all with its size, so that a batch never shares a
// page with another: 1023 values.
constexpr std::size_t batch_bytes = 4096;

// A word's open batch goes to its queue after a block once it holds this many values: small
// hand-overs cost more than they carry. Not measured against other counts.
constexpr std::size_t batch_to_pass = 512;

// Batches moved between a thread's spares and the shared pool at a time, and the spares a
// thread keeps before it gives some back: the pool's lock is taken once for a handful. Not
// measured in time; they spare most of the system calls (mprotect) that a heap call per batch
// makes.
constexpr std::size_t batches_moved = 16;
constexpr std::size_t spares_kept = 4 * batches_moved;

// Batches made on the heap at once when the pool's reservation is used up (bitmap sets' queues
// hold many batches while they ripen): a handful of handfuls, so that the heap's lock, which
// every thread shares, is taken seldom. Not measured.
constexpr std::size_t batches_from_heap = 4 * batches_moved;

// The most batches a thread holds at once: an open one per reported word, its spares, and the
// handful it may have just taken from the pool. The pool is sized from this.
constexpr std::size_t batches_a_thread = (last_reported + 1) + spares_kept + batches_moved;

// Batches a word's queue, and a thread's list of batches to tally, have room for before they
// grow: more are rare, as a queue is emptied once it ripens. Not measured.
constexpr std::size_t queue_room = 64;

// ---- waiting

// Looks at a condition this many times, with a pause between, before sleeping: a hand-over
// usually takes microseconds, far less than a sleep and a wake-up. Not measured against other
// counts.
constexpr int spins_before_sleep = 200;

} // namespace mdeout
