// The end-to-end table: the built program run in a fresh temporary directory per case, checking
// the exact bytes of "tolvane.out" (or that it is absent or untouched), the exit status, and
// standard error (empty, or one line naming "tolvane.in", the item and the byte offset). The
// program comes from the environment (support/launcher.hpp); CTest sets MDEOUT_EXE to the built
// one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e_inputs.hpp"
#include "support/launcher.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using support::all_words;
using support::expect;
using support::expect_one_line;
using support::launch;
using support::modelled;
using support::on_windows;
using support::ran;
using support::read_bytes;
using support::run_program;
using support::temp_dir;
using support::write_bytes;

// How the directory is laid out before the run.
enum class setup {
  input,              // tolvane.in holds the bytes
  no_input,           // there is no tolvane.in
  input_is_dir,       // tolvane.in is a directory
  input_unreadable,   // tolvane.in holds the bytes but may not be read
  output_is_dir,      // tolvane.out is a directory
  output_to_dev_full, // tolvane.out is a symbolic link to /dev/full
  output_link_to_new, // tolvane.out is a symbolic link to a file not yet there, beside the directory
  dir_read_only,      // tolvane.in holds the bytes; nothing can be created in the directory
  dir_append_only,    // tolvane.in holds the bytes; files can be made in the directory, not removed
};

// A case: its name, the bytes of tolvane.in and what to expect; the setters name the rest.
struct row {
  std::string name;
  std::string in;
  expect linux_;
  std::optional<expect> windows = std::nullopt; // where Windows differs by nature
  setup how = setup::input;
  std::optional<std::string> prefilled_out = std::nullopt;
  std::vector<std::string> args = {};
  bool skip_on_windows = false;
  std::optional<fs::perms> out_perms = std::nullopt; // of the prefilled tolvane.out
  bool ordinary_user = false;

  row on_windows(expect e) const {
    row r = *this;
    r.windows = std::move(e);
    return r;
  }
  row given(setup layout) const {
    row r = *this;
    r.how = layout;
    return r;
  }
  // tolvane.out holds these bytes before the run.
  row prefilled(std::string bytes) const {
    row r = *this;
    r.prefilled_out = std::move(bytes);
    return r;
  }
  row arguments(std::vector<std::string> list) const {
    row r = *this;
    r.args = std::move(list);
    return r;
  }
  // The prefilled tolvane.out has these permissions.
  row output_perms(fs::perms perms) const {
    row r = *this;
    r.out_perms = perms;
    return r;
  }
  // Root passes every permission check: run as the ordinary user when the test runs as root.
  row as_ordinary_user() const {
    row r = *this;
    r.ordinary_user = true;
    return r;
  }
  row not_on_windows() const {
    row r = *this;
    r.skip_on_windows = true;
    return r;
  }
};

expect ok(std::string out) { return {0, std::move(out), {}}; }
expect bad(std::string out, std::vector<std::string> err) { return {1, std::move(out), std::move(err)}; }
expect io(std::vector<std::string> err) { return {2, std::nullopt, std::move(err)}; }

std::string zeros(std::size_t count) { return std::string(count, '0'); }

// Records of a few words that turn into bitmaps (at least 1024 values over a range of at most
// 32 times their count) and end at tar or one below it: each gets its values in an order of its
// own, with repeats once it is a bitmap, and the words are interleaved at random.
//   7: 3000 dense values        8: 2999 dense values     9: 2999 dense and one far off
//  10: 3000, the upper half first, so the bitmap widens downwards
//  11: 2999 across zero        12: 3000 spaced 31 apart  13: 2999 spaced 40 apart (stays an array)
std::string bitmap_records(int tar) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::int32_t>> ips(14);
  const auto shuffled = [&](std::vector<std::int32_t> v) {
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  };
  const auto run_of = [](std::int32_t from, std::int32_t count, std::int32_t step) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(count));
    for (std::int32_t k = 0; k < count; ++k) v[static_cast<std::size_t>(k)] = from + k * step;
    return v;
  };
  ips[7] = shuffled(run_of(1000000, 3000, 1));
  ips[8] = shuffled(run_of(1000000, 2999, 1));
  ips[9] = shuffled(run_of(0, 2999, 1));
  ips[9].insert(ips[9].begin() + 2500, INT32_MAX);
  ips[10] = shuffled(run_of(501500, 1500, 1));
  const std::vector<std::int32_t> low = shuffled(run_of(500000, 1500, 1));
  ips[10].insert(ips[10].end(), low.begin(), low.end());
  ips[11] = shuffled(run_of(-1500, 2999, 1));
  ips[12] = shuffled(run_of(-7, 3000, 31));
  ips[13] = shuffled(run_of(0, 2999, 40));
  std::vector<std::pair<int, std::int32_t>> records;
  std::vector<std::size_t> next(ips.size(), 0);
  std::vector<int> left;
  for (int w = 7; w <= 13; ++w) {
    // Repeats of earlier values from the 2100th on, when the set has become a bitmap.
    std::vector<std::int32_t> with_repeats;
    for (std::size_t k = 0; k < ips[static_cast<std::size_t>(w)].size(); ++k) {
      with_repeats.push_back(ips[static_cast<std::size_t>(w)][k]);
      if (k >= 2100 && rng() % 2 == 0) with_repeats.push_back(ips[static_cast<std::size_t>(w)][rng() % k]);
    }
    ips[static_cast<std::size_t>(w)] = with_repeats;
    left.push_back(w);
  }
  while (!left.empty()) {
    const std::size_t pick = rng() % left.size();
    const auto w = static_cast<std::size_t>(left[pick]);
    records.emplace_back(left[pick], ips[w][next[w]++]);
    if (next[w] == ips[w].size()) left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  std::string text = std::to_string(records.size()) + " " + std::to_string(tar) + "\n";
  for (const auto& [word, ip] : records) text += std::to_string(ip) + " " + std::to_string(word) + "\n";
  return text;
}

// The same bytes with one of them, at offset at, replaced by 0x1A: on Windows the input ends
// there; elsewhere it is a byte that can start no number. The span covers a 64-byte window of
// digits, signs, spaces and CR LF, the unit of the vector readers.
std::vector<row> ctrl_z_rows() {
  const std::string text = "9 2\r\n-17 5\r\n+3 5\t2147483647 9\n-2147483648  9\r\n"
                           "0012 31\n12 31\r\n7   7\r\n8 7\n100 100\n101 100\r\n";
  std::vector<row> made;
  for (std::size_t at = 0; at < 64; ++at) {
    std::string bytes = text;
    bytes[at] = '\x1A';
    made.push_back(row{"ctrl_z_at_" + std::to_string(at), bytes, modelled(bytes)}.on_windows(
        modelled(bytes.substr(0, at))));
  }
  return made;
}

std::vector<row> fixed_rows() {
  return {
      // The head leaves no record due: the empty run.
      {"empty_file", "", ok(all_words())},
      {"whitespace_only", " \t\n\v\f\r \r\n", ok(all_words())},
      {"byte_order_mark_led",
       "\xEF\xBB\xBF"
       "2 1\n5 7\n6 7\n",
       ok(all_words())},
      {"junk_led", "x2 1\n5 7\n", ok(all_words())},
      {"ctrl_z_led",
       "\x1A"
       "2 1\n5 7\n",
       ok(all_words())},
      {"n_zero_tar_one_extra_numbers", "0 1\n5 7\n6 8\n", ok("")},
      {"n_zero_tar_zero", "0 0\n5 7\n", ok(all_words())},
      {"n_negative_extra_numbers", "-3 1\n5 7\n6 8\n", ok("")},
      {"n_negative_tar_zero", "-3 0 5 7", ok(all_words())},
      {"n_beyond_negative_bound", "-2147483649 1 5 7", ok(all_words())},
      {"n_junk_after_sign", "-x 1 5 7", ok(all_words())},
      {"n_alone", "0", ok(all_words())},

      // Well-formed runs.
      {"tar_zero", "3 0\n1 1\n2 2\n3 3\n", ok(all_words())},
      {"tar_above_every_set", "3 3\n1 1\n2 1\n3 2\n", ok("")},
      {"tar_above_n", "2 5\n1 1\n2 1\n", ok("")},
      {"tar_exactly_reached", "3 3\n1 4\n2 4\n3 4\n", ok("4")},
      {"surplus_numbers_ignored", "2 1\n5 7\n6 8\n9 9\n", ok("78")},
      {"junk_after_last_record_ignored", "1 1\n5 7\nnot numbers at all -", ok("7")},
      {"overflow_after_last_record_ignored", "1 1\n5 7 99999999999", ok("7")},
      {"no_final_newline", "1 1\n5 7", ok("7")},
      {"twelve_minus_five_is_two_numbers", "2 1\n3 12-5 7", ok("712")},
      {"twelve_ab_ends_the_input", "1 1\n5 12ab", ok("12")},
      {"plus_zero_zero_seven", "+001 +001 -00 +007", ok("7")},
      {"sixty_zeros_then_seven", "1 1 " + zeros(60) + "5 " + zeros(60) + "7", ok("7")},
      {"thousands_of_zeros",
       zeros(5000) + "1 " + zeros(3000) + "1 -" + zeros(4000) + "5 +" + zeros(9000) + "9", ok("9")},
      {"lf_line_ends", "3 2\n1 5\n2 5\n3 9\n", ok("5")},
      {"crlf_line_ends", "3 2\r\n1 5\r\n2 5\r\n3 9\r\n", ok("5")},
      {"all_on_one_line", "3 2 1 5 2 5 3 9", ok("5")},
      {"every_whitespace_byte", "\v3\f2\r1\t5\n\n2  5\r\n\v3\f9\t", ok("5")},
      {"same_record_repeated", "5 2\n4 9\n4 9\n4 9\n1 3\n2 3\n", ok("3")},
      {"one_ip_under_two_words", "2 1\n4 3\n4 8\n", ok("38")},
      {"words_outside_report_never_reported", "4 1\n1 0\n1 111\n1 1009\n1 500\n", ok("")},
      {"ip_zero_negative_and_bounds", "4 4\n0 6\n-1 6\n-2147483648 6\n2147483647 6\n", ok("6")},
      {"words_two_and_five", "3 1\n1 2\n1 5\n1 5\n", ok("25")},
      {"words_one_and_ten", "2 1\n7 1\n7 10\n", ok("110")},
      {"word_one_hundred_ten", "1 1\n7 110\n", ok("110")},
      row{"arguments_ignored", "2 1\n4 3\n4 8\n", ok("38")}.arguments({"--help", "tolvane.in", "x"}),
      row{"output_emptied_when_present", "1 1\n5 7\n", ok("7")}.prefilled(
          "previous contents that are longer\n"),

      // Contract breaches: the report from what the rules give, one line, exit 1.
      {"tar_missing", "5", bad(all_words(), {"byte 1:", ": tar:", "ends"})},
      {"early_end_in_record", "3 1\n5 7\n6",
       bad("7", {"byte 9:", ": record 2 of 3, word:", "ends", "1 record read"})},
      {"early_end_in_trailing_whitespace", "2 1\n5 7\n  \n",
       bad("7", {"byte 11:", ": record 2 of 2, ip:", "ends", "1 record read"})},
      {"junk_in_record", "2 1\n5 x\n6 7\n", bad("", {"byte 6:", ": record 1 of 2, word:", "not a number"})},
      {"junk_in_record_crlf", "2 1\r\n5 x\r\n6 7\r\n",
       bad("", {"byte 7:", ": record 1 of 2, word:", "not a number"})},
      // Every CR before the fault counts: the x is byte 15 of the file on every platform.
      {"junk_lines_into_crlf", "3 1\r\n1 1\r\n2 2\r\nx 3\r\n",
       bad("12", {"byte 15:", ": record 3 of 3, ip:", "not a number", "2 records read"})},
      {"twelve_ab_then_more_due", "2 1 5 12ab 6 7",
       bad("12", {"byte 8:", ": record 2 of 2, ip:", "not a number", "1 record read"})},
      {"lone_sign", "2 1\n5 7\n- 8\n", bad("7", {"byte 8:", ": record 2 of 2, ip:", "not a number"})},
      row{"ctrl_z_in_record",
          "1 1 5 \x1A"
          "7",
          bad("", {"byte 6:", ": record 1 of 1, word:", "not a number"})}
          // On Windows the 0x1A byte ends the input, so the word finds the end, not junk.
          .on_windows(bad("", {"byte 6:", ": record 1 of 1, word:", "ends"})),
      row{"ctrl_z_after_crlf_lines",
          "3 1\r\n5 7\r\n6 8\r\n\x1A"
          "7 9\r\n",
          bad("78", {"byte 15:", ": record 3 of 3, ip:", "not a number", "2 records read"})}
          .on_windows(bad("78", {"byte 15:", ": record 3 of 3, ip:", "ends", "2 records read"})),
      {"ctrl_z_after_last_record",
       "2 1\r\n5 7\r\n6 8\r\n\x1A"
       "7 9\r\n",
       ok("78")},
      {"n_beyond_int32", "2147483648 1\n5 7\n", bad(all_words(), {"byte 0:", ": n:", "32-bit"})},
      {"tar_beyond_int32", "1 99999999999\n5 7\n", bad("", {"byte 2:", ": tar:", "32-bit"})},
      {"tar_beyond_negative_bound", "1 -2147483649\n5 7\n",
       bad(all_words(), {"byte 2:", ": tar:", "32-bit"})},
      {"ip_beyond_int32", "2 1\n2147483648 7\n", bad("", {"byte 4:", ": record 1 of 2, ip:", "32-bit"})},
      {"word_beyond_negative_bound", "2 1\n5 7\n6 -2147483649\n",
       bad("7", {"byte 10:", ": record 2 of 2, word:", "32-bit", "1 record read"})},
      {"negative_tar", "2 -1\n5 7\n6 8\n", bad(all_words(), {"byte 2:", ": tar:", "-1"})},
      {"word_outside_table_skipped", "3 1\n5 7\n6 1010\n7 8\n",
       bad("78", {"byte 10:", ": record 2 of 3, word:", "1010"})},
      {"lowest_word_skipped", "2 1\n5 -2147483648\n7 8\n",
       bad("8", {"byte 6:", ": record 1 of 2, word:", "-2147483648"})},
      {"negative_word_skipped", "2 1\n5 -1\n7 8\n", bad("8", {"byte 6:", ": record 1 of 2, word:", "-1"})},
      {"several_problems_one_line", "3 -2\n5 -1\n6 2000\n7 8\n",
       bad(all_words(), {"byte 2:", ": tar:", "2 more"})},
      {"problems_then_early_end", "3 1\n5 1010\n6 7\n",
       bad("7", {"byte 6:", ": record 1 of 3, word:", "1010", "1 more"})},

      // I/O failures: exit 2, the output left as it was.
      row{"missing_input_keeps_output", "", io({"tolvane.in"})}
          .given(setup::no_input)
          .prefilled(std::string("keep me\r\n\x00\xff", 11)),
      row{"missing_input_creates_nothing", "", io({"tolvane.in"})}.given(setup::no_input),
      row{"input_is_directory", "", io({"mdeout: tolvane.in: cannot read: Is a directory"})}
          .given(setup::input_is_dir)
          .prefilled("keep"),
      row{"input_unreadable", "1 1\n5 7\n", io({"tolvane.in", "cannot open"})}
          .given(setup::input_unreadable)
          .prefilled("keep")
          .as_ordinary_user(),
      row{"input_unreadable_output_write_only", "1 1\n5 7\n", io({"tolvane.in", "cannot open"})}
          .given(setup::input_unreadable)
          .prefilled(std::string("keep\0me\r\n", 9))
          .output_perms(fs::perms::owner_write)
          .as_ordinary_user(),
      // A report that may be written but not read is still the user's to replace.
      row{"output_write_only_is_written", "2 1\n5 7\n6 8\n", ok("78")}
          .prefilled("an earlier, longer report")
          .output_perms(fs::perms::owner_write)
          .as_ordinary_user(),
      row{"output_read_only_kept", "1 1\n5 7\n", io({"tolvane.out", "cannot open"})}
          .prefilled("keep")
          .output_perms(fs::perms::owner_read)
          .as_ordinary_user(),
      // The output probe's file cannot be removed there: the report is written into it.
      row{"directory_append_only_gets_the_report", "2 1\n5 7\n6 8\n", ok("78")}.given(setup::dir_append_only),
      row{"directory_read_only_creates_nothing", "1 1\n5 7\n", io({"tolvane.out", "cannot open"})}
          .given(setup::dir_read_only)
          .as_ordinary_user(),
      row{"output_is_directory", "1 1\n5 7\n", io({"mdeout: tolvane.out: cannot open: Is a directory"})}
          .given(setup::output_is_dir),
      row{"output_to_dev_full", "1 1\n5 7\n", io({"tolvane.out"})}
          .given(setup::output_to_dev_full)
          .not_on_windows(),
      // The link is the user's: the report goes where it points, and the link stays.
      row{"output_link_to_a_new_file", "2 1\n5 7\n6 8\n", ok("78")}
          .given(setup::output_link_to_new)
          .not_on_windows(),

      // Sets in bitmap form, their counts exact to the last value.
      {"bitmap_sets_at_tar_and_one_below", bitmap_records(3000), ok("791012")},
      {"bitmap_sets_at_tar_minus_one", bitmap_records(2999), ok("78910111213")},
  };
}

const std::vector<row>& rows() {
  static const std::vector<row> table = [] {
    std::vector<row> all = fixed_rows();
    for (row& r : ctrl_z_rows()) all.push_back(std::move(r));
    return all;
  }();
  return table;
}

// Names the row in test output instead of dumping its bytes.
void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

class e2e : public testing::TestWithParam<row> {};

TEST_P(e2e, run) {
  const row& r = GetParam();
  const bool windows = on_windows();
  if (windows && r.skip_on_windows) GTEST_SKIP() << "no such file on Windows";
  if (windows && r.ordinary_user && support::must_drop_privileges())
    GTEST_SKIP() << "the Wine prefix is root's: no ordinary user can run the program in it";
  const expect& e = (windows && r.windows) ? *r.windows : r.linux_;

  temp_dir t;
  const fs::path in = t.dir / "tolvane.in";
  const fs::path out = t.dir / "tolvane.out";
  switch (r.how) {
  case setup::input:
    write_bytes(in, r.in);
    break;
  case setup::no_input:
    break;
  case setup::input_is_dir:
    fs::create_directory(in);
    break;
  case setup::input_unreadable:
  case setup::dir_read_only:
  case setup::dir_append_only:
    write_bytes(in, r.in);
    break;
  case setup::output_is_dir:
    write_bytes(in, r.in);
    fs::create_directory(out);
    break;
  case setup::output_to_dev_full:
    write_bytes(in, r.in);
    fs::create_symlink("/dev/full", out);
    break;
  case setup::output_link_to_new:
    write_bytes(in, r.in);
    fs::create_symlink("../linked.out", out);
    break;
  }
  if (r.prefilled_out) write_bytes(out, *r.prefilled_out);
  // Permissions last, once the files are the ordinary user's.
  if (r.ordinary_user) support::hand_to_ordinary_user(t.dir);
  if (r.how == setup::input_unreadable) fs::permissions(in, fs::perms::none);
  if (r.out_perms) fs::permissions(out, *r.out_perms);
  if (r.how == setup::dir_read_only)
    fs::permissions(t.dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  if (r.how == setup::dir_append_only && !support::set_append_only(t.dir, true))
    GTEST_SKIP() << "no append-only directory here (it needs root and a file system such as ext4)";

  launch how;
  how.as_ordinary_user = r.ordinary_user;
  const ran got = run_program(t.dir, t.base, r.args, how);
  if (r.how == setup::dir_append_only) support::set_append_only(t.dir, false);
  EXPECT_EQ(got.status, e.status) << "stderr: " << got.err;
  EXPECT_EQ(got.out, "");

  switch (r.how) {
  case setup::output_is_dir:
    EXPECT_TRUE(fs::is_directory(out));
    break;
  case setup::output_to_dev_full:
    EXPECT_TRUE(fs::is_symlink(out));
    break;
  case setup::output_link_to_new:
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_EQ(read_bytes(t.base / "linked.out"), e.out.value_or("?"));
    break;
  default:
    if (e.out) {
      ASSERT_TRUE(fs::is_regular_file(out));
      EXPECT_EQ(read_bytes(out), *e.out);
    } else if (r.prefilled_out) {
      ASSERT_TRUE(fs::is_regular_file(out));
      EXPECT_EQ(read_bytes(out), *r.prefilled_out) << "tolvane.out was touched";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << "tolvane.out was created";
    }
  }
  // The program leaves nothing else behind.
  for (const fs::directory_entry& entry : fs::directory_iterator(t.dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "tolvane.in" || name == "tolvane.out") << "left behind: " << name;
  }

  if (e.status == 0) {
    EXPECT_EQ(got.err, "");
    return;
  }
  expect_one_line(got.err);
  if (e.status == 1) {
    EXPECT_NE(got.err.find("tolvane.in"), std::string::npos) << got.err;
  }
  for (const std::string& piece : e.err) {
    EXPECT_NE(got.err.find(piece), std::string::npos) << got.err;
  }
}

INSTANTIATE_TEST_SUITE_P(table, e2e, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<row>& p) { return std::string(p.param.name); });

} // namespace
