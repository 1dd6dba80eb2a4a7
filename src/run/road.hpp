// The road a run takes through its input, chosen once from its settings and what is known of the
// input before its first block is read, and followed by everything after: on this thread alone
// or on threads, blocks read at their offsets or in turn, whether and when blocks are lent from
// a map. Then the whole input through the table on that road.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/settings.hpp"
#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "sets/table.hpp"

namespace mdeout {

// What is known of the input before any of it is read.
struct input_facts {
  std::uint64_t size = UINT64_MAX; // bytes, UINT64_MAX where unknown (a pipe, a device)
  bool regular = false;            // it can be read at offsets
  unsigned cpus = 0;               // the CPUs the process may use; 0: asked only if the road depends on it
  std::uint64_t address_space_limit = UINT64_MAX; // platform/memory.hpp
};

// Blocks lent from a map: none, all, or from block 1 on (block 0 is then read already).
enum class map_from : std::uint8_t { none, block0, block1 };

struct road {
  bool positional = false; // blocks read at their offsets, by any thread, again if need be; else in turn
  unsigned threads = 1;    // for the blocks after blocks_alone; 1: the whole input on this thread
  std::uint64_t blocks_alone = UINT64_MAX; // read on this thread before threads start, UINT64_MAX: all
  map_from map = map_from::none;
  // Memory that runs out on threads ends the run unless the input can be read again: then it is
  // tallied again from its start on one thread, lent from a map as map_again says.
  bool again_alone = false;
  map_from map_again = map_from::none;
  // Under an address-space limit, where the one thread needs every byte back: the threaded
  // attempt runs on a thread of its own, whose cache of freed heap chunks goes back when it ends
  // (run/tally.cpp). Elsewhere it runs on this thread, which saves a thread's start.
  bool attempt_apart = false;
  // The most address space the sets reserve up front (core/address_space.hpp); they grow on
  // the heap beyond.
  std::uint64_t sets_budget = UINT64_MAX;
};

// The one place the road is decided; a function of its arguments alone, but for the CPU count
// when facts.cpus is 0.
road choose_road(const run_settings& settings, const input_facts& facts);

// The road that tallies the input again on one thread (road.again_alone).
road road_again_alone(const road& r);

// Binds the input to file, chooses the road, and reads block 0 (lent from the map where the road
// maps from it): an unreadable input is then known before anything else (in.block0.error).
// `settings` must outlive the input.
road start_input(input& in, std::FILE* file, const run_settings& settings);

struct road_outcome {
  bool out_of_memory = false;
  bool threaded = false; // more than one thread ran
};

// The input, started by start_input, through the table on road r. Routing problems are noted in
// sequence.
road_outcome run_blocks(input& in, sequencer& sequence, table& s, const road& r);

} // namespace mdeout
