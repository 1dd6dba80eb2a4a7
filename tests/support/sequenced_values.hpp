// The block road as a list of values: a file whose head makes every later value a record value,
// read in blocks, each block cut, parsed and placed by the sequencer, and the values read back
// from the placements in input order. The reader test and the reader fuzzer set it against the
// stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "input/input.hpp"
#include "order/sequencer.hpp"

namespace support {

// Written before the text: n as large as it goes, and tar.
inline const std::string sequenced_head = "2147483647 0 ";

struct sequenced_values {
  std::vector<std::int32_t> read; // every value placed, in input order
  mdeout::problem failed_read;    // the read that ended the input, its offset in the text after the head
  int read_error = 0;
};

inline sequenced_values read_sequenced(std::FILE* file, std::size_t block_bytes) {
  std::rewind(file);
  mdeout::input in;
  mdeout::start_input(in, file, block_bytes);
  mdeout::sequencer q;
  mdeout::raw_block b;
  mdeout::parsed_block p;
  sequenced_values v;
  for (std::uint64_t k = 0; !q.ended; ++k) {
    if (k == 0) {
      std::swap(b, in.first);
    } else {
      mdeout::read_block(in, k, b);
    }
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
  return v;
}

} // namespace support
