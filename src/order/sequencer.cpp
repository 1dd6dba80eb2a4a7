#include "order/sequencer.hpp"

#include <algorithm>
#include <cstring>

namespace mdeout {
namespace {

item_kind item_of(std::uint64_t index) {
  if (index == 0) return item_kind::n;
  if (index == 1) return item_kind::tar;
  return index % 2 == 0 ? item_kind::ip : item_kind::word;
}

std::int64_t record_of(std::uint64_t index) {
  return index < 2 ? 0 : static_cast<std::int64_t>((index - 2) / 2 + 1);
}

void finish_head(sequencer& sequence, placement& placed) {
  sequence.head_done = true;
  sequence.limit = 2 + 2 * static_cast<std::uint64_t>(std::max<std::int32_t>(sequence.h.n, 0));
  placed.head_completed = true;
  if (sequence.next_index >= sequence.limit) sequence.ended = true;
}

problem word_outside(std::uint64_t index, std::int32_t word, std::uint64_t offset) {
  problem w;
  w.kind = problem_kind::word_outside_table;
  w.item = item_kind::word;
  w.index = index;
  w.record = record_of(index);
  w.value = word;
  w.offset = offset;
  return w;
}

// One value in turn, outside the bulk of a body: a head value, or one half of a record that
// straddles a seam. offset_of() gives its file offset, needed only for a problem.
template <typename Offset>
void take_value(sequencer& sequence, placement& placed, std::int32_t v, Offset offset_of) {
  if (sequence.ended) return;
  const std::uint64_t index = sequence.next_index++;
  if (!sequence.head_done) {
    if (index == 0) {
      sequence.h.n = v;
      return;
    }
    sequence.h.tar = v;
    if (v < 0) {
      problem t;
      t.kind = problem_kind::negative_tar;
      t.item = item_kind::tar;
      t.index = 1;
      t.value = v;
      t.offset = offset_of();
      note(sequence.problems, t);
    }
    finish_head(sequence, placed);
    return;
  }
  if (!sequence.have_ip) {
    sequence.have_ip = true;
    sequence.pending_ip = v;
    return;
  }
  sequence.have_ip = false;
  ++sequence.records;
  placed.straddles = true;
  placed.straddle_ip = sequence.pending_ip;
  placed.straddle_word = v;
  if (!in_table(v)) note(sequence.problems, word_outside(index, v, offset_of()));
  if (sequence.next_index >= sequence.limit) sequence.ended = true;
}

// A read failed at the value due next: nothing after it is read, and it names that item.
void end_at_problem(sequencer& sequence, placement& placed, const parse_result& r, std::uint64_t offset) {
  if (sequence.ended) return;
  sequence.ended = true;
  const std::uint64_t index = sequence.next_index;
  const bool sets_target = r.failure != read_failure::input_ends;
  if (index == 0) {
    if (sets_target) sequence.h.n = r.failure_value;
    finish_head(sequence, placed); // tar is never read: it keeps its starting 0
  } else if (index == 1) {
    if (sets_target) sequence.h.tar = r.failure_value;
    finish_head(sequence, placed);
  }
  problem f;
  f.kind = r.failure == read_failure::input_ends     ? problem_kind::input_ends
           : r.failure == read_failure::not_a_number ? problem_kind::not_a_number
                                                     : problem_kind::out_of_range;
  f.item = item_of(index);
  f.record = record_of(index);
  f.index = index;
  f.offset = offset;
  sequence.failed_read = f;
  // Head failures that leave no record due are no problem: the run is simply empty.
  if (sequence.h.n >= 1) note(sequence.problems, f);
}

// The seam, now that a non-digit or the end of the input closes it.
void read_seam(sequencer& sequence, placement& placed, char closing_byte, bool at_end_of_input) {
  // The lead, at most seam_digits_kept digits, the closing byte and the padding the reader loads.
  char text[1 + seam_digits_kept + 1 + read_padding] = {};
  const std::size_t size = sequence.between.text.size();
  sequence.between.text.copy(text, size);
  text[size] = closing_byte; // a non-digit (or the zero after the end), as parse_numbers needs
  std::int32_t values[2];
  const parse_result r = parse_numbers(text, size, at_end_of_input, values, 2);
  for (std::size_t k = 0; k < r.count; ++k)
    take_value(sequence, placed, values[k],
               [&] { return seam_file_offset(sequence.between, item_start(text, size, k)); });
  if (r.failure != read_failure::none)
    end_at_problem(sequence, placed, r, seam_file_offset(sequence.between, r.failure_at));
  sequence.between.text.clear();
}

std::uint64_t body_offset(const raw_block& block, const parsed_block& parsed, std::size_t local) {
  return block.offset + parsed.body_from +
         item_start(block.bytes.get() + parsed.body_from, parsed.body_to - parsed.body_from, local);
}

// The body's values: the head and a straddling record one at a time, the records in bulk.
void place_body(sequencer& sequence, placement& placed, const raw_block& block, const parsed_block& parsed) {
  const std::size_t count = parsed.body.count;
  std::size_t local = 0;
  const auto one = [&] {
    const std::size_t at = local++;
    take_value(sequence, placed, parsed.values[at], [&] { return body_offset(block, parsed, at); });
  };
  while (!sequence.ended && !sequence.head_done && local < count) one();
  if (!sequence.ended && sequence.have_ip && local < count) one();
  if (!sequence.ended && local < count) {
    const std::uint64_t due = sequence.limit - sequence.next_index;
    const std::size_t usable = local + static_cast<std::size_t>(std::min<std::uint64_t>(count - local, due));
    placed.record_from = local;
    placed.record_to = local + (usable - local) / 2 * 2;
    placed.first_index = sequence.next_index;
    sequence.records += static_cast<std::int64_t>((placed.record_to - placed.record_from) / 2);
    sequence.next_index += placed.record_to - placed.record_from;
    local = placed.record_to;
    if (local < usable) one(); // an ip whose word comes later
    if (sequence.next_index >= sequence.limit) sequence.ended = true;
  }
  if (!sequence.ended && parsed.body.failure != read_failure::none)
    end_at_problem(sequence, placed, parsed.body, block.offset + parsed.body_from + parsed.body.failure_at);
}

} // namespace

problem word_problem(const raw_block& block, const parsed_block& parsed, std::size_t local,
                     std::uint64_t index, std::int32_t word) {
  return word_outside(index, word, body_offset(block, parsed, local));
}

placement place(sequencer& sequence, const raw_block& block, const parsed_block& parsed) {
  placement placed;
  if (sequence.ended) return placed;
  if (block.error != 0) {
    sequence.ended = true;
    sequence.read_error = block.error;
    return placed;
  }
  const char* const text = block.bytes.get();
  // The head digits go on the seam that the last block's tail began.
  if (parsed.body_from > 0) {
    extend_seam(sequence.between, text, parsed.body_from, block.offset);
  }
  const bool has_body = parsed.body_from < block.size;
  if (!has_body && !block.last) return placed; // digits alone: the seam goes on
  if (sequence.between.text.empty()) sequence.between.offset = block.offset + parsed.body_from;
  read_seam(sequence, placed, has_body ? text[parsed.body_from] : '\0', !has_body);
  if (has_body) {
    place_body(sequence, placed, block, parsed);
    if (!block.last)
      start_seam(sequence.between, text + parsed.body_to, block.size - parsed.body_to,
                 block.offset + parsed.body_to);
  }
  if (block.last) sequence.ended = true;
  return placed;
}

} // namespace mdeout
