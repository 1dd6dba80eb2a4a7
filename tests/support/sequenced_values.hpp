// The block road as a list of values: an input whose head makes every later value a record
// value, read in blocks, each block cut, parsed and placed by the sequencer, and the values read
// back from the placements in input order. The input is served from memory (memory_input.hpp):
// what is tested here is the cutting, parsing and placing; the reading of files has tests of its
// own (file_test, run_test). The reader test and the reader fuzzer set it against the stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "input/input.hpp"
#include "order/sequencer.hpp"
#include "run/plan/plan.hpp"
#include "support/memory_input.hpp"

namespace support {

// Written before the text: n as large as it goes, and tar.
inline const std::string sequenced_head = "2147483647 0 ";

// The input of the block road for a text: sequenced_head, then the text.
inline std::string sequenced_input(const std::string& text) { return sequenced_head + text; }

struct sequenced_values {
  std::vector<std::int32_t> read; // every value placed, in input order
  mdeout::problem failed_read;    // the read that ended the input, its offset in the text after the head
  int read_error = 0;
};

// Every block of a started input in turn, block 0 (read ahead) first, each read into in.block0,
// parsed into p and placed; the values placed go to v.read.
inline void place_blocks(mdeout::input& in, mdeout::parsed_block& p, sequenced_values& v) {
  mdeout::sequencer q;
  mdeout::raw_block& b = in.block0;
  for (std::uint64_t k = 0; !q.ended; ++k) {
    if (k > 0) mdeout::read_block(in, k, b);
    mdeout::parse_block(b, p);
    const mdeout::placement pl = mdeout::place(q, b, p);
    if (pl.straddles) {
      v.read.push_back(pl.straddle_ip);
      v.read.push_back(pl.straddle_word);
    }
    v.read.insert(v.read.end(), p.values.get() + pl.record_from, p.values.get() + pl.record_to);
  }
  if (q.have_ip) v.read.push_back(q.pending_ip);
  v.failed_read = q.failed_read;
  if (v.failed_read.kind != mdeout::problem_kind::none) v.failed_read.offset -= sequenced_head.size();
  v.read_error = q.read_error;
}

// The block road over a file holding a sequenced_input, read as the program reads a file.
inline sequenced_values read_sequenced_file(std::FILE* file, std::size_t block_bytes) {
  std::rewind(file);
  mdeout::run_settings settings;
  settings.threads = 1;
  settings.block_bytes = block_bytes;
  settings.map = mdeout::map_use::never;
  mdeout::input in;
  (void)mdeout::start_input(in, file, settings);
  mdeout::parsed_block p;
  sequenced_values v;
  place_blocks(in, p, v);
  return v;
}

// The last memory road's buffers, for the next road of the same block size, which then
// allocates nothing: a fuzzer input takes each size once per implementation. Only for the same
// size, so that the block's buffer is still exactly a block and its padding and the sanitizers
// see any load past them. One road at a time, as with `serving`.
struct road_buffers {
  std::size_t block_bytes = 0;
  mdeout::raw_block block;
  mdeout::parsed_block parsed;
};

inline road_buffers kept_buffers;

// The block road over `bytes` (a sequenced_input) served from memory, block_bytes at a time,
// into v; v.read is emptied first and keeps its room, for a caller that runs many roads.
inline void read_sequenced(const std::string& bytes, std::size_t block_bytes, sequenced_values& v) {
  if (kept_buffers.block_bytes != block_bytes) {
    kept_buffers = road_buffers{};
    kept_buffers.block_bytes = block_bytes;
  }
  const mdeout::run_settings settings = memory_settings(block_bytes);
  mdeout::input in;
  in.block0 = std::move(kept_buffers.block);
  start_memory_input(in, bytes, settings);
  v.read.clear();
  v.read.reserve(mdeout::value_room(bytes.size()));
  v.failed_read = {};
  v.read_error = 0;
  place_blocks(in, kept_buffers.parsed, v);
  kept_buffers.block = std::move(in.block0);
  serving = {};
}

inline sequenced_values read_sequenced(const std::string& bytes, std::size_t block_bytes) {
  sequenced_values v;
  read_sequenced(bytes, block_bytes, v);
  return v;
}

} // namespace support
