// The threaded run's parts on their own, where a fault shows only in a race that whole runs hit
// once in thousands: the event count's sleep, made to race the one way that loses a wake-up;
// the commit ring, two threads handing in blocks in lockstep, round after round, where every
// block handed in must be committed by the time the last hand-in returns; the word queues,
// whose last unripe batches must go in when a word is settled; and the batch pool, whose
// batches come from its reservation and, once that is used up, from the heap.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "order/sequencer.hpp"
#include "run/block.hpp"
#include "run/threads/batch_pool.hpp"
#include "run/threads/commit_ring.hpp"
#include "run/threads/event_count.hpp"
#include "run/threads/word_queues.hpp"
#include "run/tuning.hpp"
#include "sets/table.hpp"

namespace {

// The change a waiter waits for comes right after its last look and before it sleeps, with its
// notify, as another thread's may: the sleep must see it and return. A waiter that misses it
// sleeps for ever; here the test wakes it after two seconds and fails.
TEST(event_count, a_change_right_after_the_last_look_is_never_lost) {
  for (const bool with_timeout : {false, true}) {
    SCOPED_TRACE(with_timeout ? "wait_until_for" : "wait_until");
    mdeout::event_count s;
    std::atomic<bool> changed{false};
    std::atomic<bool> returned{false};
    int looks = 0;
    // Looks once per spin, then once before each sleep: the change comes after the first of those.
    const auto ready = [&] {
      const bool seen = changed.load();
      if (++looks == mdeout::spins_before_sleep + 1) {
        changed.store(true);
        mdeout::notify(s);
      }
      return seen;
    };
    std::thread waiter([&] {
      if (with_timeout) {
        // Long enough that only a lost wake-up waits it out.
        while (!mdeout::wait_until_for(s, ready, 4000000)) {
        }
      } else {
        mdeout::wait_until(s, ready);
      }
      returned.store(true);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!returned.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(returned.load()) << "the waiter slept through the change";
    while (!returned.load()) {
      mdeout::notify(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
  }
}

// Two threads in lockstep, round after round: one hands in a block while the other, which handed
// in the block before it, commits. The later block is then the committer's to commit, and it must
// look again once it has let go of the flag: were the letting go a mere release store, the
// committer's next load could pass it (through the store buffer, on x86 too) and find the place
// empty while the other hand-in still found the flag set, and nobody would commit that block.
// That window is a few instructions wide, so the second hand-in comes a little later each round,
// swept over the length of a commit, and which thread hands in first alternates. Once both
// hand-ins of a round have returned, both blocks must be committed. No deterministic test can
// force the store buffer's order; this one meets that window many times a run.
TEST(commit_ring, every_block_handed_in_is_committed_when_the_last_hand_in_returns) {
  constexpr unsigned threads = 2;
  mdeout::sequencer sequence;
  mdeout::table s;
  mdeout::commit_ring ring;
  mdeout::start_ring(ring, threads, 0);
  // Blocks with no text: what is committed does not matter here, only that it is.
  std::vector<std::unique_ptr<mdeout::block_slot>> slots;
  for (unsigned t = 0; t < threads; ++t) {
    slots.push_back(std::make_unique<mdeout::block_slot>());
    mdeout::raw_block& raw = slots.back()->raw;
    raw.room = mdeout::text_room(1);
    raw.bytes = mdeout::block_buffer<char>(new char[raw.room]());
    raw.last = true;
    mdeout::parse_block(raw, slots.back()->parsed);
  }
  // In episodes, each on two new threads, which the system may place on other cores: how often
  // the window is met depends on where the two threads run.
#ifdef MDEOUT_TESTS_UNDER_TSAN
  const std::uint64_t episodes = 4; // ThreadSanitizer cannot see this race: it looks for others
#else
  const std::uint64_t episodes = 256;
#endif
  const std::uint64_t rounds = 8000; // an episode's
  // The later hand-in waits 0 to spread - 1 steps of a busy loop, a step a few cycles: together
  // they span a commit of an empty block and the letting go of the flag.
  const unsigned spread = 96;
  const std::uint64_t lost = UINT64_MAX; // the round a lost block ends the test with
  std::atomic<unsigned> arrived{0};
  std::atomic<std::uint64_t> round{0};
  std::atomic<std::uint64_t> lost_at{UINT64_MAX};
  for (std::uint64_t episode = 0; episode < episodes && lost_at.load() == UINT64_MAX; ++episode) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (std::uint64_t r = episode * rounds; r < (episode + 1) * rounds; ++r) {
          // A busy wait, so that both threads start the round within a few cycles of each
          // other; a yield now and then for a machine with fewer free cores than threads.
          unsigned spins = 0;
          for (std::uint64_t now = round.load(); now != r; now = round.load()) {
            if (now == lost) return;
            if (++spins % 4096 == 0) std::this_thread::yield();
          }
          const bool earlier = r % threads == t;
          if (!earlier) {
            for (volatile unsigned step = 0; step < (r / threads) % spread; step = step + 1) {
            }
          }
          mdeout::block_slot& slot = *slots[t];
          slot.raw.number = threads * r + (earlier ? 0 : 1);
          (void)mdeout::hand_in(ring, sequence, s, slot, UINT64_MAX);
          // The last to arrive checks the round and starts the next.
          if (arrived.fetch_add(1) + 1 == threads) {
            arrived.store(0);
            if (ring.next_to_commit.load() != threads * (r + 1)) {
              lost_at.store(ring.next_to_commit.load());
              round.store(lost);
            } else {
              round.store(r + 1);
            }
          }
        }
      });
    }
    for (std::thread& t : pool) t.join();
  }
  EXPECT_EQ(lost_at.load(), UINT64_MAX)
      << "a block handed in was left uncommitted, at block " << lost_at.load();
}

// A bitmap set takes its batches in only once as many as it wants have queued up: when the word
// is settled, whatever never ripened still goes in.
TEST(word_queues, settling_a_word_puts_in_the_batches_that_never_ripened) {
  mdeout::table s;
  mdeout::reset(s, 1000000, 1000000000); // never reached: every value is kept
  mdeout::batch_pool pool;
  mdeout::start_batch_pool(pool, mdeout::batches_a_thread);
  mdeout::word_queues queues;
  mdeout::start_queues(queues, pool, s);
  std::atomic<bool> out_of_memory{false};
  mdeout::thread_state me(out_of_memory);
  me.spares.reserve(mdeout::spares_kept);
  me.taking.reserve(mdeout::queue_room);
  const int word = 5;
  // One value in ten over a million: a bitmap that wants some 16 batches at a time.
  const std::int32_t distinct = 100000;
  for (std::int32_t k = 0; k < distinct; ++k) mdeout::add_record(queues, me, word, k * 10);
  mdeout::pass_batches(queues, me, 0);
  ASSERT_GT(queues.words[word].waiting.load(), 0u) << "nothing was left unripe: the case tests nothing";
  ASSERT_LT(mdeout::set_size(s, word), static_cast<std::size_t>(distinct));
  ASSERT_TRUE(mdeout::settle_word(queues, me, word));
  EXPECT_EQ(mdeout::set_size(s, word), static_cast<std::size_t>(distinct));
  mdeout::release(me.scratch);
  mdeout::release(s);
}

// Batches beyond the pool's reservation come from the heap: every batch taken is one page of its
// own, inside the reservation or inside a heap chunk, never past the reservation's end, where a
// write would land in whatever is mapped next. Kept and taken again, they are the same batches:
// the pool makes no new ones while it has free ones. Reservations smaller than a handful, of
// exactly one, and of the size a thread gets, each taken past its end by several heap chunks.
TEST(batch_pool, batches_are_distinct_and_inside_the_reservation_or_the_heap) {
  for (const std::size_t limit : {std::size_t{1}, mdeout::batches_moved, mdeout::batches_a_thread}) {
    SCOPED_TRACE("a reservation of " + std::to_string(limit) + " batches");
    mdeout::batch_pool pool;
    mdeout::start_batch_pool(pool, limit);
    std::vector<mdeout::batch*> spares;
    spares.reserve(mdeout::spares_kept);
    const std::size_t taken = limit + 5 * mdeout::spares_kept + 3;
    const std::less<const mdeout::batch*> before;
    const auto where = [&](const mdeout::batch* b) {
      if (pool.space != nullptr && !before(b, pool.space) && before(b, pool.space + pool.limit))
        return "space";
      for (const std::unique_ptr<mdeout::batch[]>& chunk : pool.from_heap) {
        const std::size_t chunk_batches = pool.heap_batches / pool.from_heap.size();
        if (!before(b, chunk.get()) && before(b, chunk.get() + chunk_batches)) return "heap";
      }
      return "nowhere";
    };
    std::vector<mdeout::batch*> held;
    std::size_t made = 0;
    std::size_t heap_batches = 0;
    for (const bool again : {false, true}) {
      SCOPED_TRACE(again ? "taken again" : "taken first");
      for (std::size_t k = 0; k < taken; ++k) {
        mdeout::batch* b = mdeout::take_batch(pool, spares);
        ASSERT_STRNE(where(b), "nowhere") << "batch " << k << " lies outside the reservation and the heap";
        EXPECT_EQ(b->size, 0u);
        held.push_back(b);
      }
      EXPECT_LE(pool.made, pool.limit);
      if (pool.space != nullptr) {
        EXPECT_EQ(pool.made, pool.limit) << "the reservation was not used up first";
      }
      EXPECT_EQ(std::set<mdeout::batch*>(held.begin(), held.end()).size(), held.size())
          << "a batch was handed out twice";
      // Every batch made is held, a spare or free: none is lost to the pool. And the free list
      // has room for all of them, so that keeping one never allocates.
      EXPECT_EQ(pool.made + pool.heap_batches, held.size() + spares.size() + pool.free.size())
          << "batches were made that the pool never hands out";
      EXPECT_GE(pool.free.capacity(), pool.made + pool.heap_batches) << "keeping a batch could allocate";
      // Every value of every batch, each its own: a batch that overlaps another shows here.
      for (std::size_t k = 0; k < held.size(); ++k) {
        held[k]->size = static_cast<std::uint32_t>(k);
        for (std::size_t v = 0; v < mdeout::batch_room; ++v)
          held[k]->values[v] = static_cast<std::int32_t>(k * mdeout::batch_room + v);
      }
      for (std::size_t k = 0; k < held.size(); ++k) {
        bool intact = held[k]->size == k;
        for (std::size_t v = 0; v < mdeout::batch_room; ++v)
          intact = intact && held[k]->values[v] == static_cast<std::int32_t>(k * mdeout::batch_room + v);
        ASSERT_TRUE(intact) << "batch " << k << " shares its memory with another";
      }
      if (again) {
        EXPECT_EQ(pool.made, made) << "batches were made while free ones were kept";
        EXPECT_EQ(pool.heap_batches, heap_batches) << "batches came from the heap while free ones were kept";
      }
      made = pool.made;
      heap_batches = pool.heap_batches;
      for (mdeout::batch* b : held) mdeout::keep_batch(pool, spares, b);
      held.clear();
    }
  }
}

} // namespace
