// One run over the input: the head (n, tar), then the records into the table `s`, with every
// problem of the input noted on the way. The same road serves one thread or many.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input.hpp"
#include "reader.hpp"
#include "table.hpp"

namespace mdeout {

struct head {
  std::int32_t n = 0;
  std::int32_t tar = 0;
};

enum class item_kind : std::uint8_t { n, tar, ip, word };

enum class problem_kind : std::uint8_t {
  none,
  read_failed,        // the input ended early, or held something that is no int32
  negative_tar,       // every word qualifies
  word_outside_table, // the record is skipped
};

struct problem {
  problem_kind kind = problem_kind::none;
  read_failure failure = read_failure::none;
  item_kind item = item_kind::n;
  std::int64_t record = 0;  // 1-based, for ip and word
  std::uint64_t offset = 0; // byte offset of the item in the file
  std::int32_t value = 0;   // the negative tar, or the word outside the table
  std::uint64_t index = 0;  // position among all values read; orders problems
};

struct tally_result {
  head h;
  std::int64_t records = 0;   // records read in full
  problem first;              // the earliest problem, if any
  std::uint64_t problems = 0; // how many in all
  int read_error = 0;         // errno of a read that failed, -1 if none was given
  bool out_of_memory = false;
};

struct tally_options {
  unsigned threads = 0;                          // 0: as many as the hardware runs at once, up to 12
  std::size_t piece_bytes = default_block_bytes; // bytes a block after the first, read at once
};

// Reads everything that is due from in (started with start_input) and fills s.
tally_result tally_input(input& in, table& s, const tally_options& options = {});

} // namespace mdeout
