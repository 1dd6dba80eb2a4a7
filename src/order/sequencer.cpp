#include "order/sequencer.hpp"

#include <algorithm>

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

// The ip of a record whose word is still to come.
void hold_ip(sequencer& sequence, std::int32_t ip) {
  ++sequence.next_index;
  sequence.have_ip = true;
  sequence.pending_ip = ip;
}

// One value in turn, outside the bulk of a body: a head value, or one half of a record that
// straddles a seam; `offset` is its file offset, for a problem.
void take_value(sequencer& sequence, placement& placed, std::int32_t v, std::uint64_t offset) {
  if (sequence.ended) return;
  if (sequence.head_done && !sequence.have_ip) {
    hold_ip(sequence, v);
    return;
  }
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
      t.offset = offset;
      note(sequence.problems, t);
    }
    finish_head(sequence, placed);
    return;
  }
  sequence.have_ip = false;
  ++sequence.records;
  placed.straddles = true;
  placed.straddle_ip = sequence.pending_ip;
  placed.straddle_word = v;
  if (!in_table(v)) note(sequence.problems, word_outside(index, v, offset));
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

// The body's values: the head and a straddling record one at a time, the records in bulk.
void place_body(sequencer& sequence, placement& placed, const raw_block& block, const parsed_block& parsed) {
  const std::size_t count = parsed.body.count;
  std::size_t local = 0;
  // The head's values come first, and a straddling word only after a head that ended before
  // the body: either way among the body's first two values, whose offsets the parse gave.
  const auto one = [&] {
    take_value(sequence, placed, parsed.values[local], parsed.lead_offsets[local]);
    ++local;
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
    if (local < usable) hold_ip(sequence, parsed.values[local]); // its word comes later
    if (sequence.next_index >= sequence.limit) sequence.ended = true;
  }
  if (!sequence.ended && parsed.body.failure != read_failure::none)
    end_at_problem(sequence, placed, parsed.body, block.offset + parsed.body_from + parsed.body.failure_at);
}

} // namespace

problem word_problem(const raw_block& block, const parsed_block& parsed, std::size_t local,
                     std::uint64_t index, std::int32_t word) {
  return word_outside(index, word, value_offset(block, parsed, local));
}

placement place(sequencer& sequence, const raw_block& block, const parsed_block& parsed) {
  placement placed;
  if (sequence.ended) return placed;
  if (block.error != 0) {
    sequence.ended = true;
    sequence.read_error = block.error;
    return placed;
  }
  const seam_crossing between = cross_seam(sequence.between, block, parsed);
  if (!between.closed) return placed; // digits alone: the seam goes on
  // In input order: the seam's number, the read that failed after it, then the body.
  if (between.numbers.count == 1) take_value(sequence, placed, between.value, between.value_offset);
  if (between.numbers.failure != read_failure::none)
    end_at_problem(sequence, placed, between.numbers, between.failure_offset);
  if (parsed.body_from < block.size) place_body(sequence, placed, block, parsed);
  if (block.last) sequence.ended = true;
  return placed;
}

} // namespace mdeout
