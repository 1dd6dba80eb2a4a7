// The whole run in process against the model in tests/model.hpp: the bytes are "tolvane.in";
// tally_input over them (from a temporary file) and the report must give the model's output,
// n, tar, records read, count of problems and first problem. It runs at 1 thread with the whole
// input in one block and with small blocks, and at 3 and 8 threads with small blocks and pieces,
// so that the parallel road splits records, heads and failures across pieces and blocks.
// The first two bytes choose the sizes; they are part of the input too, so a finding is a
// "tolvane.in" as it stands. Two more runs keep the Windows rule that a 0x1A byte ends the
// input, against the model of the input cut at the first one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "input.hpp"
#include "report.hpp"
#include "table.hpp"
#include "tally.hpp"
#include "tests/model.hpp"

namespace {

// Each execution runs the model (a std::set node per distinct value) and four tallies; the
// threaded ones start their threads and hand every piece from thread to thread, which costs far
// more than the parsing. Inputs beyond 64 KiB would only cost time: every block, piece and merge
// boundary is already reachable in a few KiB (a word's first merge comes after 2048 of its
// records, about 8 KiB).
constexpr std::size_t max_input = 64 * 1024;

// Pieces no smaller than this keep a threaded run to some 4 pieces a thread, whatever the input's
// length.
std::size_t at_least(std::size_t piece, std::size_t size, unsigned threads) {
  return std::max(piece, size / (std::size_t{4} * threads));
}

struct config {
  unsigned threads;
  std::size_t block_bytes; // of the first block, which start_input reads ahead
  std::size_t piece_bytes;
  bool ctrl_z_ends_input = false;
};

struct outcome {
  std::string out;
  mdeout::tally_result result;
  int input_error = 0;
};

outcome tally(std::FILE* file, const config& c) {
  std::rewind(file);
  mdeout::input in;
  in.ctrl_z_ends_input = c.ctrl_z_ends_input;
  mdeout::start_input(in, file, c.block_bytes);
  mdeout::table s;
  outcome o;
  o.result = mdeout::tally_input(in, s, {c.threads, c.piece_bytes});
  o.out = mdeout::report(s);
  o.input_error = in.error;
  mdeout::release(s);
  return o;
}

model::kind kind_of(const mdeout::problem& p) {
  switch (p.kind) {
  case mdeout::problem_kind::negative_tar:
    return model::kind::negative_tar;
  case mdeout::problem_kind::word_outside_table:
    return model::kind::word_outside_table;
  default:
    break;
  }
  switch (p.failure) {
  case mdeout::read_failure::not_a_number:
    return model::kind::read_failed_not_a_number;
  case mdeout::read_failure::out_of_range:
    return model::kind::read_failed_out_of_range;
  default:
    return model::kind::read_failed_end;
  }
}

const char* item_name(mdeout::item_kind item) {
  switch (item) {
  case mdeout::item_kind::n:
    return "n";
  case mdeout::item_kind::tar:
    return "tar";
  case mdeout::item_kind::ip:
    return "ip";
  default:
    return "word";
  }
}

const char* kind_name(model::kind k) {
  switch (k) {
  case model::kind::read_failed_end:
    return "read failed at the end";
  case model::kind::read_failed_not_a_number:
    return "read failed on no number";
  case model::kind::read_failed_out_of_range:
    return "read failed out of range";
  case model::kind::negative_tar:
    return "negative tar";
  default:
    return "word outside the table";
  }
}

void print(const char* name, const std::string& out, std::int64_t n, std::int64_t tar, std::int64_t records,
           std::size_t problems, const model::problem* first) {
  std::fprintf(stderr, "%s: out \"%s\", n %lld, tar %lld, records %lld, problems %zu", name, out.c_str(),
               static_cast<long long>(n), static_cast<long long>(tar), static_cast<long long>(records),
               problems);
  if (first != nullptr) {
    std::fprintf(stderr, ", first: %s, %s, record %lld, offset %llu, value %d", kind_name(first->what),
                 first->item.c_str(), static_cast<long long>(first->record),
                 static_cast<unsigned long long>(first->offset), first->value);
  }
  std::fprintf(stderr, "\n");
}

void check(const config& c, const outcome& o, const model::outcome& m) {
  const mdeout::tally_result& r = o.result;
  model::problem first{};
  if (r.problems > 0) {
    first = {kind_of(r.first), item_name(r.first.item), r.first.record, r.first.offset, r.first.value};
  }
  const bool same_first =
      m.problems.empty() || (first.what == m.problems[0].what && first.item == m.problems[0].item &&
                             first.record == m.problems[0].record && first.offset == m.problems[0].offset &&
                             first.value == m.problems[0].value);
  if (o.out == m.out && r.h.n == m.n && r.h.tar == m.tar && r.records == m.records &&
      r.problems == m.problems.size() && same_first && o.input_error == 0 && r.read_error == 0 &&
      !r.out_of_memory) {
    return;
  }
  std::fprintf(
      stderr,
      "run_fuzz: tally_input differs from the model at %u threads, first block %zu bytes, pieces %zu bytes%s"
      " (input error %d, read error %d, out of memory %d)\n",
      c.threads, c.block_bytes, c.piece_bytes, c.ctrl_z_ends_input ? ", 0x1A ends the input" : "",
      o.input_error, r.read_error, r.out_of_memory ? 1 : 0);
  print("model", m.out, m.n, m.tar, m.records, m.problems.size(),
        m.problems.empty() ? nullptr : &m.problems[0]);
  print("tally", o.out, r.h.n, r.h.tar, r.records, static_cast<std::size_t>(r.problems),
        r.problems > 0 ? &first : nullptr);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const model::outcome m = model::run(bytes);

  std::FILE* file = std::tmpfile();
  if (file == nullptr) return 0; // nothing to test without a file
  if (std::fwrite(bytes.data(), 1, size, file) != size) {
    std::fclose(file);
    return 0;
  }
  const std::size_t a = size > 0 ? data[0] : 0;
  const std::size_t b = size > 1 ? data[1] : 0;
  const config configs[] = {
      {1, max_input, max_input}, // one block, as the program reads any input this small
      {1, 1 + a % 64, 1},        // then 1-byte blocks
      {3, 1 + a % 16, at_least(1 + b % 16, size, 3)},
      {8, 1 + b % 64, at_least(1 + a % 8, size, 8)},
      {1, 1 + b % 64, 1, true},
      {3, 1 + a % 16, at_least(1 + b % 16, size, 3), true},
  };
  const std::size_t end = bytes.find('\x1A');
  const model::outcome m_cut = end != std::string::npos ? model::run(bytes.substr(0, end)) : m;
  for (const config& c : configs) check(c, tally(file, c), c.ctrl_z_ends_input ? m_cut : m);
  std::fclose(file);
  return 0;
}
