// The plan of a run, made once from its settings and what is known of the input before its
// first block is read, and followed by everything after: on this thread alone or on threads,
// blocks read at their offsets or in turn, whether and when blocks are lent from a map, what
// happens when memory runs out, and how much memory the threads and the sets may take. Every
// part of the run gets what it needs of the plan as plain values; none asks the settings or the
// platform again. Then the whole input through the table on that plan.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/settings.hpp"
#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "run/plan/result.hpp"
#include "sets/table.hpp"

namespace mdeout {

// What is known of the input before any of it is read.
struct input_facts {
  std::uint64_t size = UINT64_MAX; // bytes, UINT64_MAX where unknown (a pipe, a device)
  bool regular = false;            // it can be read at offsets
  unsigned cpus = 0;               // the CPUs the process may use; 0: asked only if the plan depends on it
  std::uint64_t address_space_limit = UINT64_MAX; // platform/memory.hpp
};

// Blocks lent from a map: none, all, or from block 1 on (block 0 is then read already).
enum class map_from : std::uint8_t { none, block0, block1 };

struct run_plan {
  bool positional = false; // blocks read at their offsets, by any thread, again if need be; else in turn
  // For the blocks after blocks_alone; 1: the whole input on this thread. The most: a thread the
  // system will not start leaves its part to the others (run/threads/threads.hpp).
  unsigned threads = 1;
  std::uint64_t blocks_alone = UINT64_MAX; // read on this thread before threads start, UINT64_MAX: all
  map_from map = map_from::none;
  std::size_t stack_bytes = 0; // of each thread the run starts (core/address_space.hpp)
  // Memory that runs out on threads ends the run unless the input can be read again: then it is
  // tallied again from its start on one thread, lent from a map as map_again says.
  bool again_alone = false;
  map_from map_again = map_from::none;
  // Under an address-space limit, where the one thread needs every byte back: the threaded
  // attempt runs on a thread of its own, whose cache of freed heap chunks goes back when it ends
  // (run/plan/tally.cpp). Elsewhere it runs on this thread, which saves a thread's start.
  bool attempt_apart = false;
  // The most address space the sets reserve up front (core/address_space.hpp); they grow on
  // the heap beyond.
  std::uint64_t sets_budget = UINT64_MAX;
  // The process ends right after the run: the threads' memory is left to its end, which takes it
  // back whole at a fraction of what giving it back piece by piece costs. Set by whoever makes
  // the run the process's last act (app/program.cpp), never by the plan itself.
  bool memory_left_to_exit = false;
};

// The one place the plan is made; a function of its arguments alone, but for the CPU count
// when facts.cpus is 0.
run_plan plan_run(const run_settings& settings, const input_facts& facts);

// The plan that tallies the input again on one thread (plan.again_alone).
run_plan plan_again_alone(const run_plan& plan);

// Binds the input to file, makes the plan, and reads block 0 (lent from the map where the plan
// maps from it): an unreadable input is then known before anything else (in.block0.error).
// Hooks are for tests and fuzzers, which change how blocks are read.
run_plan start_input(input& in, std::FILE* file, const run_settings& settings, const input_hooks& hooks = {});

// The input, started by start_input, through the table on `plan`; true when threads ran. Memory
// that runs out, on any thread, sets out_of_memory and ends the run (a heap call that throws
// before threads start is the caller's to catch). Routing problems are noted in sequence.
bool run_blocks(input& in, sequencer& sequence, table& s, const run_plan& plan,
                std::atomic<bool>& out_of_memory);

} // namespace mdeout
