#include "order/sequencer.hpp"

#include <algorithm>
#include <cstring>

namespace mdeout {
namespace {

// Longer digit runs than this are squeezed in the seam, so that a number of any length (a
// gigabyte of leading zeros) needs only bounded memory.
constexpr std::size_t squeeze_above = 64;

// The seam is one non-digit lead byte (absent only at the very start of the input) and digits.
// Drops leading zeros and digits that cannot matter: more than ten significant digits are out of
// range whatever follows, so eleven of them keep the verdict. Only the lead and the first digit
// need their true offsets (an item starts at one of them), and both stay where they are.
void squeeze(sequencer& q) {
  std::string& c = q.seam;
  const std::size_t lead = (!c.empty() && !is_digit(static_cast<unsigned char>(c[0]))) ? 1 : 0;
  if (c.size() - lead <= squeeze_above) return;
  std::size_t first = lead;
  while (first + 1 < c.size() && c[first] == '0') ++first;
  const std::size_t keep = std::min<std::size_t>(c.size() - first, 11);
  const std::size_t kept_end = lead + keep;
  std::memmove(&c[lead], &c[first], keep);
  q.seam_squeezed += c.size() - kept_end;
  q.seam_squeezed_at = kept_end;
  c.resize(kept_end);
}

std::uint64_t seam_file_offset(const sequencer& q, std::size_t index) {
  return q.seam_offset + index + (index >= q.seam_squeezed_at ? q.seam_squeezed : 0);
}

void start_seam(sequencer& q, const char* text, std::size_t size, std::uint64_t offset) {
  q.seam.assign(text, size);
  q.seam_offset = offset;
  q.seam_squeezed_at = 0;
  q.seam_squeezed = 0;
  squeeze(q);
}

item_kind item_of(std::uint64_t index) {
  if (index == 0) return item_kind::n;
  if (index == 1) return item_kind::tar;
  return index % 2 == 0 ? item_kind::ip : item_kind::word;
}

std::int64_t record_of(std::uint64_t index) {
  return index < 2 ? 0 : static_cast<std::int64_t>((index - 2) / 2 + 1);
}

void finish_head(sequencer& q, placement& pl) {
  q.head_done = true;
  q.limit = 2 + 2 * static_cast<std::uint64_t>(std::max<std::int32_t>(q.h.n, 0));
  pl.head_completed = true;
  if (q.next_index >= q.limit) q.ended = true;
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
template <typename Offset> void take_value(sequencer& q, placement& pl, std::int32_t v, Offset offset_of) {
  if (q.ended) return;
  const std::uint64_t index = q.next_index++;
  if (!q.head_done) {
    if (index == 0) {
      q.h.n = v;
      return;
    }
    q.h.tar = v;
    if (v < 0) {
      problem t;
      t.kind = problem_kind::negative_tar;
      t.item = item_kind::tar;
      t.index = 1;
      t.value = v;
      t.offset = offset_of();
      note(q, t);
    }
    finish_head(q, pl);
    return;
  }
  if (!q.have_ip) {
    q.have_ip = true;
    q.pending_ip = v;
    return;
  }
  q.have_ip = false;
  ++q.records;
  pl.straddles = true;
  pl.straddle_ip = q.pending_ip;
  pl.straddle_word = v;
  if (!in_table(v)) note(q, word_outside(index, v, offset_of()));
  if (q.next_index >= q.limit) q.ended = true;
}

// A read failed at the value due next: nothing after it is read, and it names that item.
void fail(sequencer& q, placement& pl, const parse_result& r, std::uint64_t offset) {
  if (q.ended) return;
  q.ended = true;
  const std::uint64_t index = q.next_index;
  const bool sets_target = r.failure != read_failure::end_of_input;
  if (index == 0) {
    if (sets_target) q.h.n = r.failure_value;
    finish_head(q, pl); // tar is never read: it keeps its starting 0
  } else if (index == 1) {
    if (sets_target) q.h.tar = r.failure_value;
    finish_head(q, pl);
  }
  problem f;
  f.kind = r.failure == read_failure::end_of_input   ? problem_kind::input_ends
           : r.failure == read_failure::not_a_number ? problem_kind::not_a_number
                                                     : problem_kind::out_of_range;
  f.item = item_of(index);
  f.record = record_of(index);
  f.index = index;
  f.offset = offset;
  q.failed_read = f;
  // Head failures that leave no record due are no problem: the run is simply empty.
  if (q.h.n >= 1) note(q, f);
}

// The seam, now that a non-digit or the end of the input closes it.
void read_seam(sequencer& q, placement& pl, char closing_byte, bool at_end_of_input) {
  // The lead, at most squeeze_above digits, the closing byte and the padding the reader loads.
  char text[1 + squeeze_above + 1 + read_padding] = {};
  const std::size_t size = q.seam.size();
  q.seam.copy(text, size);
  text[size] = closing_byte; // a non-digit (or the zero after the end), as parse_numbers needs
  std::int32_t values[2];
  const parse_result r = parse_numbers(text, size, at_end_of_input, values, 2);
  for (std::size_t k = 0; k < r.count; ++k)
    take_value(q, pl, values[k], [&] { return seam_file_offset(q, item_start(text, size, k)); });
  if (r.failure != read_failure::none) fail(q, pl, r, seam_file_offset(q, r.failure_at));
  q.seam.clear();
}

std::uint64_t body_offset(const raw_block& b, const parsed_block& p, std::size_t local) {
  return b.offset + p.body_from + item_start(b.bytes.get() + p.body_from, p.body_to - p.body_from, local);
}

// The body's values: the head and a straddling record one at a time, the records in bulk.
void place_body(sequencer& q, placement& pl, const raw_block& b, const parsed_block& p) {
  const std::size_t count = p.parsed.count;
  std::size_t local = 0;
  const auto one = [&] {
    const std::size_t at = local++;
    take_value(q, pl, p.values[at], [&] { return body_offset(b, p, at); });
  };
  while (!q.ended && !q.head_done && local < count) one();
  if (!q.ended && q.have_ip && local < count) one();
  if (!q.ended && local < count) {
    const std::uint64_t due = q.limit - q.next_index;
    const std::size_t usable = local + static_cast<std::size_t>(std::min<std::uint64_t>(count - local, due));
    pl.record_from = local;
    pl.record_to = local + (usable - local) / 2 * 2;
    pl.first_index = q.next_index;
    q.records += static_cast<std::int64_t>((pl.record_to - pl.record_from) / 2);
    q.next_index += pl.record_to - pl.record_from;
    local = pl.record_to;
    if (local < usable) one(); // an ip whose word comes later
    if (q.next_index >= q.limit) q.ended = true;
  }
  if (!q.ended && p.parsed.failure != read_failure::none)
    fail(q, pl, p.parsed, b.offset + p.body_from + p.parsed.failure_at);
}

} // namespace

void note(sequencer& q, const problem& p, std::uint64_t count) {
  if (count == 0) return;
  if (q.problems == 0 || p.index < q.first.index) q.first = p;
  q.problems += count;
}

problem word_problem(const raw_block& b, const parsed_block& p, std::size_t local, std::uint64_t index,
                     std::int32_t word) {
  return word_outside(index, word, body_offset(b, p, local));
}

void parse_block(const raw_block& b, parsed_block& p) {
  const char* const text = b.bytes.get();
  std::size_t from = 0;
  while (from < b.size && is_digit(static_cast<unsigned char>(text[from]))) ++from;
  std::size_t to = b.size;
  if (!b.last && from < b.size) {
    while (is_digit(static_cast<unsigned char>(text[to - 1]))) --to;
    --to; // the last non-digit starts the tail
  }
  if (from == b.size) to = from; // digits alone: no body
  p.body_from = from;
  p.body_to = to;
  const std::size_t room = (to - from) / 2 + 2; // a value takes at least a digit and a separator
  if (p.room < room) {
    p.values = buffer<std::int32_t>(new std::int32_t[room]);
    p.room = room;
  }
  // The body ends before a non-digit: the tail's first byte, or the zero after the text.
  p.parsed = parse_numbers(text + from, to - from, b.last, p.values.get(), room);
}

placement place(sequencer& q, const raw_block& b, const parsed_block& p) {
  placement pl;
  if (q.ended) return pl;
  if (b.error != 0) {
    q.ended = true;
    q.read_error = b.error;
    return pl;
  }
  const char* const text = b.bytes.get();
  // The head digits go on the seam that the last block's tail began.
  if (p.body_from > 0) {
    if (q.seam.empty()) q.seam_offset = b.offset;
    q.seam.append(text, p.body_from);
    squeeze(q);
  }
  const bool has_body = p.body_from < b.size;
  if (!has_body && !b.last) return pl; // digits alone: the seam goes on
  if (q.seam.empty()) q.seam_offset = b.offset + p.body_from;
  read_seam(q, pl, has_body ? text[p.body_from] : '\0', !has_body);
  if (has_body) {
    place_body(q, pl, b, p);
    if (!b.last) start_seam(q, text + p.body_to, b.size - p.body_to, b.offset + p.body_to);
  }
  if (b.last) q.ended = true;
  return pl;
}

} // namespace mdeout
