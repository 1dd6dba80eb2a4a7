// The end-to-end table: the built program run in a fresh temporary directory per case, checking
// the exact bytes of "tolvane.out" (or that it is absent or untouched), the exit status, and
// standard error (empty, or one line naming "tolvane.in", the item and the byte offset).
//
// The program to run comes from the environment:
//   MDEOUT_EXE       path of the program (CTest sets it to the built mdeout). Required.
//   MDEOUT_LAUNCHER  optional program to run it under, e.g. a Wine loader ("wine"); words
//                    separated by spaces become separate arguments. Set WINEDEBUG=-all so that
//                    Wine's own notes stay off standard error.
//   MDEOUT_FAILING_FS  path of tests/fuse/failing_fs, for the cases of reads failing part-way
//                    through a real file; the build's own by default, where it had libfuse3.
//   MDEOUT_PLATFORM  "windows" when MDEOUT_EXE is a Windows build: there a 0x1A byte ends the
//                    input, as on Windows text files, so rows that differ by nature use their
//                    Windows expectation, and rows that need /dev/full or a symbolic link are
//                    skipped. Byte offsets are true file offsets on both.
// The test itself runs on Linux only (fork and exec).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/data.hpp"
#include "support/model.hpp"
#include "support/problem_names.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string all_words() {
  std::string s;
  for (int w = 1; w <= 110; ++w) s += std::to_string(w);
  return s;
}

bool on_windows() {
  const char* p = std::getenv("MDEOUT_PLATFORM");
  return p != nullptr && std::string(p) == "windows";
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

using support::read_bytes;
using support::temp_dir;
using support::write_bytes;

// Narrows this process's affinity to the first CPU it may run on; the program counts the CPUs
// in its affinity mask.
bool keep_to_one_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

struct ran {
  int status = -1;   // exit status, or -signal
  std::string err;   // standard error
  std::string out;   // standard output (the program binds it to the file: stays empty)
  long peak_kib = 0; // the program's peak resident memory (ru_maxrss), in KiB
};

// How the program is started, beyond its directory and arguments.
struct launch {
  std::uint64_t address_space = 0; // nonzero: caps the program's memory (RLIMIT_AS), in bytes
  bool as_ordinary_user = false;   // as the ordinary user when the test runs as root (scratch_dir.hpp)
  bool one_cpu = false;            // on one CPU of those allowed, so that it takes its one-thread road
  unsigned time_limit = 0;         // nonzero: seconds after which a run that hangs is ended (SIGALRM)
};

// Runs the program with the working directory `dir`; standard error and output go to files
// beside it, so that the case directory holds only what the program made.
ran run_program(const fs::path& dir, const fs::path& scratch, const std::vector<std::string>& args,
                const launch& how = {}) {
  ran r;
  const char* exe = std::getenv("MDEOUT_EXE");
  if (exe == nullptr || *exe == '\0') {
    ADD_FAILURE() << "MDEOUT_EXE is not set: give the path of the program to test";
    return r;
  }
  std::vector<std::string> argv;
  if (const char* launcher = std::getenv("MDEOUT_LAUNCHER")) argv = split_words(launcher);
  argv.push_back(fs::absolute(exe).string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const std::string err_path = (scratch / "stderr").string();
  const std::string out_path = (scratch / "stdout").string();
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_in < 0 || err < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(126);
    if (how.address_space != 0) {
      const rlimit limit{static_cast<rlim_t>(how.address_space), static_cast<rlim_t>(how.address_space)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (how.one_cpu && !keep_to_one_cpu()) _exit(126);
    if (how.as_ordinary_user && !support::drop_to_ordinary_user()) _exit(125);
    // The timer outlives exec, and its signal ends the program.
    if (how.time_limit != 0) alarm(how.time_limit);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.peak_kib = usage.ru_maxrss;
  r.err = read_bytes(err_path);
  r.out = read_bytes(out_path);
  return r;
}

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

struct expect {
  int status = 0;
  std::optional<std::string> out; // the bytes of tolvane.out; nullopt: absent (or, when
                                  // pre-filled, exactly as it was)
  std::vector<std::string> err;   // pieces the one line on standard error must hold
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

// The model's first problem as the line words it: where, which item, what went wrong, and for a
// read that failed, how many records were read before.
std::string model_problem_text(const support::model_outcome& m) {
  const support::model_problem& p = m.problems.front();
  std::string text = "byte " + std::to_string(p.offset) + ": ";
  if (p.record != 0) text += "record " + std::to_string(p.record) + " of " + std::to_string(m.n) + ", ";
  text += std::string(support::name(p.item)) + ": ";
  bool read_failed = true;
  switch (p.kind) {
  case mdeout::problem_kind::input_ends:
    text += "the file ends where a number is due";
    break;
  case mdeout::problem_kind::not_a_number:
    text += "not a number";
    break;
  case mdeout::problem_kind::out_of_range:
    text += "number beyond the 32-bit range";
    break;
  case mdeout::problem_kind::negative_tar:
    text += "negative threshold " + std::to_string(p.value);
    read_failed = false;
    break;
  case mdeout::problem_kind::word_outside_table:
    text += "word " + std::to_string(p.value) + " outside 0..1009";
    read_failed = false;
    break;
  case mdeout::problem_kind::none: // the model notes none of these
    read_failed = false;
    break;
  }
  if (read_failed)
    text += "; " + std::to_string(m.records) + (m.records == 1 ? " record read" : " records read");
  return text;
}

// What the model says of these bytes: the report, the status, and the first problem as the line
// words it, with how many more there are.
expect modelled(const std::string& bytes) {
  const support::model_outcome m = support::run_model(bytes);
  expect e{m.status(), m.out, {}};
  if (!m.problems.empty()) e.err.push_back(model_problem_text(m));
  if (m.problems.size() > 1) e.err.push_back("(and " + std::to_string(m.problems.size() - 1) + " more");
  return e;
}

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
      row{"input_is_directory", "", io({"tolvane.in"})}.given(setup::input_is_dir).prefilled("keep"),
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
      row{"output_is_directory", "1 1\n5 7\n", io({"tolvane.out"})}.given(setup::output_is_dir),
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

// Standard error holds exactly one line (CR LF on Windows).
void expect_one_line(const std::string& err) {
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n') << err;
  std::string body = err.substr(0, err.size() - 1);
  if (!body.empty() && body.back() == '\r') body.pop_back();
  EXPECT_EQ(body.find('\n'), std::string::npos) << "more than one line:\n" << err;
}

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

// A run over several blocks, so that the program's many-thread road is taken; the model decides,
// offsets included, on every platform.
struct generated {
  std::string bytes;
  std::string name;
};

std::string generate_large(std::uint64_t seed, bool with_problems, int n = 700000) {
  std::mt19937_64 rng(seed);
  std::string text = std::to_string(n) + "\r\n2000\n";
  text.reserve(8u << 20);
  for (int k = 1; k <= n; ++k) {
    const int word = static_cast<int>(rng() % 125);
    // Word w draws its ip values from w * 40 possibilities, so about half the words reach tar.
    const std::int64_t range = std::max<std::int64_t>(1, std::int64_t{word} * 40);
    std::int64_t ip = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(range)) - range / 2;
    text += std::to_string(ip);
    text += (rng() % 4 == 0) ? "\t" : " ";
    if (with_problems && (k == n / 3 || k == n / 2)) {
      text += std::to_string(1010 + k);
    } else {
      text += std::to_string(word);
    }
    text += (rng() % 8 == 0) ? "\r\n" : "\n";
  }
  if (with_problems) text.resize(text.size() - 20); // ends early, inside the last records
  return text;
}

// Every pair of a reported word appears once, at a spot of its own spread over the whole file,
// and each word ends at tar - 1, tar or tar + 1; the blocks are filled out with records of the
// words never reported, and one in every 997 records has a word outside the table. A block lost,
// routed twice or routed in another's place changes the report or the count of problems.
std::string near_tar_records() {
  std::mt19937_64 rng(13);
  const int tar = 40;
  std::vector<std::pair<int, int>> pairs; // word, ip
  for (int w = 1; w <= 110; ++w) {
    for (int j = 0; j < tar - 1 + w % 3; ++j) pairs.emplace_back(w, w * 1000 + j * 7 - 300);
  }
  std::shuffle(pairs.begin(), pairs.end(), rng);
  const std::size_t n = 600000;
  const std::size_t every = n / pairs.size();
  std::string text = std::to_string(n) + " " + std::to_string(tar) + "\n";
  text.reserve(8u << 20);
  std::size_t placed = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t ip = static_cast<std::int64_t>(rng() % 200000) - 100000;
    std::int64_t word = rng() % 2 == 0 ? 0 : 111 + static_cast<std::int64_t>(rng() % 899);
    if (k % every == every / 2 && placed < pairs.size()) {
      word = pairs[placed].first;
      ip = pairs[placed].second;
      ++placed;
    } else if (k % 997 == 5) {
      word = rng() % 2 == 0 ? -1 : 1010;
    }
    text += std::to_string(ip) + " " + std::to_string(word) + (k % 5 == 0 ? "\r\n" : "\n");
  }
  return text;
}

// Large enough for the program to start several threads on a machine that has the CPUs (a few
// MiB a thread), the same size on every machine.
int many_thread_records() {
  return static_cast<int>((std::size_t{24} << 20) / 9); // a record takes some 9 bytes
}

TEST(e2e_large, many_blocks_match_the_model) {
  enum class variant { well_formed, with_problems, ctrl_z, near_tar, many_threads };
  for (const variant v : {variant::well_formed, variant::with_problems, variant::ctrl_z, variant::near_tar,
                          variant::many_threads}) {
    const bool with_problems = v == variant::with_problems;
    SCOPED_TRACE(with_problems                ? "with problems"
                 : v == variant::ctrl_z       ? "0x1A inside"
                 : v == variant::near_tar     ? "every pair once, words near tar"
                 : v == variant::many_threads ? "large enough to start several threads"
                                              : "well-formed");
    std::string bytes = v == variant::near_tar       ? near_tar_records()
                        : v == variant::many_threads ? generate_large(11, false, many_thread_records())
                                                     : generate_large(with_problems ? 7 : 3, with_problems);
    ASSERT_GT(bytes.size(), std::size_t{5} << 20);
    // Far past the first blocks, which are read on one thread: on Windows the input ends there,
    // elsewhere it is a byte that can start no number.
    std::string modelled = bytes;
    if (v == variant::ctrl_z) {
      const std::size_t at = bytes.find('\n', bytes.size() * 3 / 5) + 1;
      bytes.insert(at, "\x1A");
      modelled = on_windows() ? bytes.substr(0, at) : bytes;
    }
    const support::model_outcome m = support::run_model(modelled);
    ASSERT_NE(m.out, "");
    ASSERT_NE(m.out, all_words());

    temp_dir t;
    write_bytes(t.dir / "tolvane.in", bytes);
    const ran got = run_program(t.dir, t.base, {});
    EXPECT_EQ(got.status, m.status()) << got.err;
    EXPECT_EQ(read_bytes(t.dir / "tolvane.out"), m.out);
    if (m.problems.empty()) {
      EXPECT_EQ(got.err, "");
    } else {
      expect_one_line(got.err);
      const std::string at = "byte " + std::to_string(m.problems.front().offset) + ":";
      EXPECT_NE(got.err.find(at), std::string::npos) << got.err << " wants " << at;
      if (m.problems.size() > 1) {
        const std::string more = "(and " + std::to_string(m.problems.size() - 1) + " more";
        EXPECT_NE(got.err.find(more), std::string::npos) << got.err;
      } else {
        EXPECT_EQ(got.err.find("(and"), std::string::npos) << got.err;
      }
    }
  }
}

// Running out of memory anywhere, in the table or in any thread's buffers, ends the run with
// status 2 and one line, never with an abort. The input keeps every pair (no word reaches tar)
// and is large enough for the many-thread road. The caps run from 16 MiB, well above what
// loading the program takes, to 96 MiB; under most of them some threads cannot even start.
TEST(e2e_limits, out_of_memory_ends_with_a_message_not_a_crash) {
#ifdef MDEOUT_E2E_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than any cap here";
#endif
  if (on_windows()) GTEST_SKIP() << "address-space caps are a Linux test";
  std::mt19937_64 rng(11);
  const int n = 1200000;
  std::string text = std::to_string(n) + " " + std::to_string(n) + "\n";
  text.reserve(20u << 20);
  for (int k = 0; k < n; ++k) {
    text += std::to_string(static_cast<std::int32_t>(rng()));
    text += ' ';
    text += std::to_string(1 + rng() % 110);
    text += '\n';
  }
  temp_dir t;
  write_bytes(t.dir / "tolvane.in", text);
  const ran free_run = run_program(t.dir, t.base, {});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  ASSERT_EQ(read_bytes(t.dir / "tolvane.out"), "");

  // Each capped run finds a report of its own there: a run that ends with status 2 leaves it
  // byte for byte, also one that the ordinary user may write but not read.
  const fs::path out = t.dir / "tolvane.out";
  const std::string before = std::string("the report before\r\n\0", 20);
  int ran_out = 0;
  for (std::uint64_t mib = 4; mib <= 96; mib += 4) {
    for (const bool write_only : {false, true}) {
      SCOPED_TRACE("address space capped at " + std::to_string(mib) + " MiB" +
                   (write_only ? ", a write-only report before, as an ordinary user" : ""));
      fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
      write_bytes(out, before);
      if (write_only) {
        support::hand_to_ordinary_user(t.dir);
        fs::permissions(out, fs::perms::owner_write);
      }
      const ran got = run_program(t.dir, t.base, {}, launch{mib << 20, write_only});
      if (got.status == 0) {
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_bytes(out), "");
        continue;
      }
      // A program linked to shared libraries may not even load under the tightest caps: the
      // cap tests nothing of it then.
      if (got.status == 127 && got.err.find("error while loading shared libraries") != std::string::npos) {
        EXPECT_EQ(read_bytes(out), before) << "tolvane.out was touched";
        continue;
      }
      ++ran_out;
      EXPECT_EQ(got.status, 2) << got.err;
      expect_one_line(got.err);
      EXPECT_NE(got.err.find("out of memory"), std::string::npos) << got.err;
      ASSERT_TRUE(fs::is_regular_file(out)) << "tolvane.out is gone";
      EXPECT_EQ(read_bytes(out), before) << "tolvane.out was touched";
    }
  }
  EXPECT_GT(ran_out, 0) << "no cap was tight enough to test anything";
}

// The file system of tests/fuse/failing_fs.cpp mounted on mount_point for the life of this
// object, serving source as "tolvane.in" with reads that fail or end at byte at, as the mode
// (one of its own, such as "eio" or "short_once:10") says.
struct failing_mount {
  pid_t pid = -1;
  fs::path mount_point;
  bool mounted = false;

  failing_mount(const char* helper, const fs::path& source, std::uint64_t at, const std::string& mode,
                const fs::path& where)
      : mount_point(where) {
    fs::create_directory(mount_point);
    int ready[2];
    if (pipe(ready) != 0) return;
    std::string at_text = std::to_string(at);
    std::vector<std::string> argv = {helper, source.string(), at_text, mode, mount_point.string()};
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      dup2(ready[1], 1);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(ready[1]);
    // One byte once it is mounted; end of file if it gave up.
    char byte = 0;
    ssize_t got = 0;
    while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    mounted = got == 1;
  }
  ~failing_mount() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    umount2(mount_point.c_str(), MNT_DETACH); // should the helper have died mounted; harmless otherwise
  }
  failing_mount(const failing_mount&) = delete;
  failing_mount& operator=(const failing_mount&) = delete;
};

// The failing file system's program, or why these cases cannot run here (then helper is null).
std::string failing_fs_missing(const char*& helper) {
  helper = std::getenv("MDEOUT_FAILING_FS");
#ifdef MDEOUT_FAILING_FS
  if (helper == nullptr || *helper == '\0') helper = MDEOUT_FAILING_FS;
#endif
  std::string why;
  if (helper == nullptr || *helper == '\0') {
    why = "no failing file system: built without libfuse3 (Debian libfuse3-dev, fuse3)";
  } else if (on_windows()) {
    why = "the failing file system is for the Linux program";
  } else if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why = "no /dev/fuse to mount a file system with";
  }
  if (!why.empty()) helper = nullptr;
  return why;
}

const char* const no_mount = "mounting the failing file system failed here (as root? /dev/fuse?)";

// A read that fails, or a file that ends, part-way through a real file, on the shipped program:
// at N in the first block, at a block boundary (the program reads 256 KiB blocks) and deep in a
// file large enough for many threads. A failed read gives status 2 and leaves the last report
// byte for byte; a file that ends early gives the report of the file cut at N. The rows run
// on one CPU too, where the program reads alone and maps a file after its first block where
// the system lets it. In direct I/O mode the system will not map the file shared, so the
// program reads it: a file that ends early giving the cut file's report shows it (a map would
// fail the run there, below). Through the page cache, on one CPU, the program maps it and the
// failure comes in a page of the map: the same status 2 and line, at a boundary or deep; there
// a file that ends early is a mapped file that shrank, and fails the same way.
TEST(e2e_failing_fs, a_read_that_fails_or_ends_part_way) {
  const char* helper = nullptr;
  const std::string missing = failing_fs_missing(helper);
  if (helper == nullptr) GTEST_SKIP() << missing;
  const std::string text = generate_large(3, false);
  const std::uint64_t block = 262144;
  const std::uint64_t deep = 19 * block + 1000;
  ASSERT_GT(text.size(), deep + block);
  struct failing_case {
    const char* name;
    bool eio;
    std::uint64_t at;
    bool cached;
  };
  const std::string before = "the report before\r\n";
  for (const failing_case& c : {failing_case{"fails in the first block", true, 1000, false},
                                failing_case{"fails at a block boundary", true, block, false},
                                failing_case{"fails deep in the file", true, deep, false},
                                failing_case{"ends in the first block", false, 1000, false},
                                failing_case{"ends at a block boundary", false, block, false},
                                failing_case{"ends deep in the file", false, deep, false},
                                failing_case{"cached, fails at a block boundary", true, block, true},
                                failing_case{"cached, fails deep in the file", true, deep, true},
                                failing_case{"cached, ends deep in the file", false, deep, true}}) {
    for (const bool one_cpu : {false, true}) {
      if (c.cached && !one_cpu) continue; // read on many threads: as the rows above
      SCOPED_TRACE(std::string(c.name) + ", at byte " + std::to_string(c.at) +
                   (one_cpu ? ", on one CPU" : ""));
      temp_dir t;
      write_bytes(t.base / "source", text);
      const failing_mount mount(helper, t.base / "source", c.at,
                                std::string(c.eio ? "eio" : "short") + (c.cached ? "-cached" : ""),
                                t.base / "mnt");
      if (!mount.mounted) GTEST_SKIP() << no_mount;
      fs::create_symlink(t.base / "mnt" / "tolvane.in", t.dir / "tolvane.in");
      write_bytes(t.dir / "tolvane.out", before);

      launch how;
      how.one_cpu = one_cpu;
      const ran got = run_program(t.dir, t.base, {}, how);
      if (c.eio || c.cached) {
        EXPECT_EQ(got.status, 2) << got.err;
        expect_one_line(got.err);
        const std::string want = std::string("tolvane.in: cannot read: ") + std::strerror(EIO);
        EXPECT_NE(got.err.find(want), std::string::npos) << got.err;
        EXPECT_EQ(read_bytes(t.dir / "tolvane.out"), before) << "tolvane.out was touched";
        continue;
      }
      const expect e = modelled(text.substr(0, static_cast<std::size_t>(c.at)));
      EXPECT_EQ(got.status, e.status) << got.err;
      EXPECT_EQ(read_bytes(t.dir / "tolvane.out"), e.out);
      if (e.status == 0) {
        EXPECT_EQ(got.err, "");
      } else {
        expect_one_line(got.err);
        for (const std::string& piece : e.err) EXPECT_NE(got.err.find(piece), std::string::npos) << got.err;
      }
    }
  }
}

// The exact standard error of a run whose input broke its format as e says (a single problem).
std::string problem_line(const expect& e) { return "mdeout: tolvane.in: " + e.err.front() + "\n"; }

// A file that ends at byte N for one slow reading only (failing_fs short_once): the thread that
// reads the block holding N waits M ms there and then finds the end, while another thread,
// seeing that block held up, reads it again and gets it whole. Both are true views of the file,
// and whichever copy is taken decides: every run gives the whole file's report with status 0, or
// exactly the report and the line of the file cut at N with status 1, and nothing in between
// (an end somewhere else, a block lost or routed twice). N lies inside a block, at a block
// boundary (the program reads 256 KiB blocks) and deep in a file large enough for a thread per
// CPU; each case runs a few times, since the race may go either way.
TEST(e2e_failing_fs, a_slow_read_that_finds_the_end_ends_there_or_nowhere) {
  const char* helper = nullptr;
  const std::string missing = failing_fs_missing(helper);
  if (helper == nullptr) GTEST_SKIP() << missing;
  const std::string text = generate_large(17, false, many_thread_records());
  const support::model_outcome whole = support::run_model(text);
  ASSERT_EQ(whole.status(), 0);
  const std::uint64_t block = 262144;
  const std::uint64_t deep = text.size() / 2 / block * block + 100003;
  struct cut {
    const char* name;
    std::uint64_t at;
  };
  const cut cuts[] = {
      {"inside a block", 5 * block + 77777}, {"at a block boundary", 12 * block}, {"deep", deep}};
  const int holds_ms[] = {2, 10, 30};
  // A sanitized or emulated program is many times slower than the holds, so the race takes
  // another course there anyway: each case runs once.
  bool slow_program = std::getenv("MDEOUT_LAUNCHER") != nullptr;
#ifdef MDEOUT_E2E_SANITIZED
  slow_program = true;
#endif
  const int runs = slow_program ? 1 : 3;
  temp_dir t;
  write_bytes(t.base / "source", text);
  fs::create_symlink(t.base / "mnt" / "tolvane.in", t.dir / "tolvane.in");
  const fs::path out = t.dir / "tolvane.out";
  for (const cut& c : cuts) {
    ASSERT_LT(c.at, text.size());
    const expect ended = modelled(text.substr(0, static_cast<std::size_t>(c.at)));
    ASSERT_EQ(ended.status, 1);
    ASSERT_EQ(ended.err.size(), 1u);
    for (const int hold : holds_ms) {
      const failing_mount mount(helper, t.base / "source", c.at, "short_once:" + std::to_string(hold),
                                t.base / "mnt");
      if (!mount.mounted) GTEST_SKIP() << no_mount;
      for (int run = 1; run <= runs; ++run) {
        SCOPED_TRACE(std::string("ends ") + c.name + ", at byte " + std::to_string(c.at) +
                     ", for a read held " + std::to_string(hold) + " ms; run " + std::to_string(run));
        std::error_code ec;
        fs::remove(out, ec);
        launch how;
        how.time_limit = 60;
        const ran got = run_program(t.dir, t.base, {}, how);
        const std::string report = read_bytes(out);
        const bool whole_file = got.status == 0 && got.err.empty() && report == whole.out;
        const bool cut_at_n = got.status == 1 && got.err == problem_line(ended) && report == *ended.out;
        EXPECT_TRUE(whole_file || cut_at_n)
            << "status " << got.status << ", stderr: " << got.err << "tolvane.out: \"" << report << "\"\n"
            << "wanted either status 0, no line and \"" << whole.out << "\"\n"
            << "or status 1, " << problem_line(ended) << "and \"" << *ended.out << "\"";
      }
    }
  }
}

// A close that fails (failing_fs writable, while "closes-fail" is in the directory), as NFS
// reports at close a write it had deferred: the report may never reach the disk, so the run ends
// with status 2 and one line naming tolvane.out and the reason, never with status 0. The program
// runs in the mounted directory, beside tolvane.in, on an input large enough for threads; with
// closes that succeed, the same directory takes the report with status 0, which shows that the
// failing close alone makes the difference. Each way with tolvane.out there before and without.
TEST(e2e_failing_fs, a_close_that_fails_is_a_failed_write) {
  const char* helper = nullptr;
  const std::string missing = failing_fs_missing(helper);
  if (helper == nullptr) GTEST_SKIP() << missing;
  const std::string text = generate_large(3, false);
  const support::model_outcome m = support::run_model(text);
  ASSERT_EQ(m.status(), 0);
  ASSERT_NE(m.out, "");
  temp_dir t;
  write_bytes(t.base / "source", text);
  const failing_mount mount(helper, t.base / "source", 0, "writable", t.base / "mnt");
  if (!mount.mounted) GTEST_SKIP() << no_mount;
  const fs::path dir = t.base / "mnt";
  const fs::path out = dir / "tolvane.out";
  const fs::path closes_fail = dir / "closes-fail";
  struct step {
    bool close_fails;
    bool out_before;
  };
  for (const step s : {step{false, false}, step{true, true}, step{true, false}, step{false, true}}) {
    SCOPED_TRACE(std::string(s.close_fails ? "a close that fails" : "a close that succeeds") +
                 (s.out_before ? ", tolvane.out there before" : ", no tolvane.out before"));
    std::error_code ec;
    fs::remove(closes_fail, ec);
    if (s.out_before) {
      write_bytes(out, "the report before\r\n");
    } else {
      fs::remove(out, ec);
    }
    if (s.close_fails) write_bytes(closes_fail, "");
    ASSERT_EQ(fs::exists(out), s.out_before);
    launch how;
    how.time_limit = 60;
    const ran got = run_program(dir, t.base, {}, how);
    if (!s.close_fails) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(read_bytes(out), m.out);
      continue;
    }
    EXPECT_EQ(got.status, 2) << got.err;
    expect_one_line(got.err);
    const std::string want = std::string("tolvane.out: cannot write: ") + std::strerror(EIO);
    EXPECT_NE(got.err.find(want), std::string::npos) << got.err;
  }
}

// An input shaped like one of the benchmark's sets (bench/data.hpp), at a test's size: tar at the
// median distinct count of the words 1..110, as bench/generate.cpp sets it, and the report that
// follows from the distinct counts.
struct shaped_input {
  std::string text;
  std::string report;
};

shaped_input shaped_like(char set, std::uint64_t records) {
  bench::shape shape;
  if (!bench::find_shape(set, shape)) ADD_FAILURE() << "no set " << set;
  std::vector<std::vector<std::int32_t>> ips(111);
  std::string body(records * bench::max_record_bytes, '\0');
  char* end = bench::put_records(body.data(), shape, 1, 0, records);
  body.resize(static_cast<std::size_t>(end - body.data()));
  for (std::uint64_t i = 0; i < records; ++i) {
    const bench::record r = bench::record_at(shape, 1, i);
    if (r.word >= 1 && r.word <= 110) ips[static_cast<std::size_t>(r.word)].push_back(r.ip);
  }
  std::vector<std::size_t> counts(111, 0);
  for (std::size_t w = 1; w <= 110; ++w) {
    std::sort(ips[w].begin(), ips[w].end());
    counts[w] = static_cast<std::size_t>(std::unique(ips[w].begin(), ips[w].end()) - ips[w].begin());
  }
  std::vector<std::size_t> sorted(counts.begin() + 1, counts.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t tar = sorted[sorted.size() / 2];
  shaped_input made;
  made.text = std::to_string(records) + " " + std::to_string(tar) + "\n" + body;
  for (std::size_t w = 1; w <= 110; ++w) {
    if (counts[w] >= tar) made.report += std::to_string(w);
  }
  return made;
}

// Threads are for speed: under an address-space cap, the program on every CPU gives the report
// wherever the same program on one CPU (its one-thread road) gives it, whatever the threads
// cannot have costing time, not the run. Inputs shaped like the benchmark's sets A (dense ips,
// only reported words), C (sparse ips, every word of the table) and E (sparse ips, only reported
// words, the most pairs to hold), each of some 28 MB, a thread per 2 MiB. A capped run that fails,
// on either road, ends with status 2 and the out-of-memory line, and leaves the report before
// byte for byte.
TEST(e2e_limits, every_cpu_manages_wherever_one_cpu_does) {
#ifdef MDEOUT_E2E_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than any cap here";
#endif
  if (on_windows()) GTEST_SKIP() << "address-space caps are a Linux test";
  struct set_case {
    char name;
    std::uint64_t records;
  };
  const std::string before = std::string("the report before\r\n\0", 20);
  const std::uint64_t caps_mib[] = {16, 24, 32, 48, 64, 80, 96, 128, 192, 256};
  int one_cpu_fits = 0;
  for (const set_case c : {set_case{'A', 2800000}, set_case{'C', 2000000}, set_case{'E', 2000000}}) {
    SCOPED_TRACE(std::string("shaped like set ") + c.name);
    const shaped_input input = shaped_like(c.name, c.records);
    ASSERT_NE(input.report, "");
    temp_dir t;
    write_bytes(t.dir / "tolvane.in", input.text);
    const fs::path out = t.dir / "tolvane.out";
    const ran free_run = run_program(t.dir, t.base, {});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    ASSERT_EQ(read_bytes(out), input.report);
    // A run gives the report, or fails as it should: whether it gave the report.
    const auto capped_run = [&](std::uint64_t mib, bool one_cpu) {
      write_bytes(out, before);
      launch how;
      how.address_space = mib << 20;
      how.one_cpu = one_cpu;
      const ran got = run_program(t.dir, t.base, {}, how);
      if (got.status == 0) {
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_bytes(out), input.report);
        return true;
      }
      EXPECT_EQ(got.status, 2) << got.err;
      expect_one_line(got.err);
      EXPECT_NE(got.err.find("out of memory"), std::string::npos) << got.err;
      EXPECT_EQ(read_bytes(out), before) << "tolvane.out was touched";
      return false;
    };
    // More room never hurts: once a cap gives the report, every larger one does, on either road.
    bool one_cpu_fitted = false;
    bool every_cpu_fitted = false;
    for (const std::uint64_t mib : caps_mib) {
      SCOPED_TRACE("address space capped at " + std::to_string(mib) + " MiB");
      const bool one_cpu = capped_run(mib, true);
      const bool every_cpu = capped_run(mib, false);
      if (one_cpu) {
        ++one_cpu_fits;
        EXPECT_TRUE(every_cpu) << "one CPU gave the report, every CPU did not";
      }
      EXPECT_TRUE(one_cpu || !one_cpu_fitted) << "one CPU gave the report under a smaller cap";
      EXPECT_TRUE(every_cpu || !every_cpu_fitted) << "every CPU gave the report under a smaller cap";
      one_cpu_fitted = one_cpu_fitted || one_cpu;
      every_cpu_fitted = every_cpu_fitted || every_cpu;
    }
  }
  EXPECT_GT(one_cpu_fits, 0) << "no cap was wide enough to test anything";
}

// A file cut by another thread while the program reads it. On one CPU the program maps it, and
// the run fails as on a failed read (status 2, one line, the report before left byte for byte);
// on a thread per CPU it reads it, and the first short read ends the input. Never a crash, a
// hang, or a report of what was not read. The cut may also come before the program maps the
// file, or after it is done: those runs give the report of the file as it then was. The cut
// comes a little later each time, until some have landed inside a mapped run.
TEST(e2e_map, a_file_cut_while_it_is_read_fails_the_run) {
  std::mt19937_64 rng(23);
  const int n = 3000000; // some 24 MB: enough to start threads where there are CPUs for them
  std::string text = std::to_string(n) + " 40\n";
  text.reserve(32u << 20);
  for (int k = 0; k < n; ++k) {
    text += std::to_string(static_cast<std::int32_t>(rng() % 5000));
    text += ' ';
    text += std::to_string(rng() % 120);
    text += '\n';
  }
  const std::size_t cut = text.size() / 3 + 4097; // inside a page, likely inside a number
  temp_dir t;
  const fs::path in = t.dir / "tolvane.in";
  const fs::path out = t.dir / "tolvane.out";
  const std::string before = "the report before\n";
  struct outcome {
    int status;
    std::string err;
    std::string out;
  };
  const auto run_on = [&](const std::string& bytes) {
    write_bytes(in, bytes);
    fs::remove(out);
    const ran r = run_program(t.dir, t.base, {});
    return outcome{r.status, r.err, read_bytes(out)};
  };
  const outcome whole = run_on(text);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const outcome cut_short = run_on(text.substr(0, cut));
  ASSERT_EQ(cut_short.status, 1) << cut_short.err;

  for (const bool one_core : {true, false}) {
    int landed = 0;
    for (int micros = 0; micros <= 200000 && landed < 3 && (one_core || micros < 20000);
         micros = micros * 23 / 20 + 200) {
      SCOPED_TRACE(std::string(one_core ? "one core" : "every CPU") + ", cut after " +
                   std::to_string(micros) + " us");
      write_bytes(in, text);
      write_bytes(out, before);
      std::thread cutter([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
        fs::resize_file(in, cut);
      });
      // The cutter was started before: the one CPU binds the program alone.
      launch how;
      how.one_cpu = one_core;
      const ran got = run_program(t.dir, t.base, {}, how);
      cutter.join();
      const std::string now = read_bytes(out);
      if (got.status == 2 && one_core) {
        ++landed;
        expect_one_line(got.err);
        EXPECT_NE(got.err.find(std::string("mdeout: tolvane.in: cannot read: ") + std::strerror(EIO)),
                  std::string::npos)
            << got.err;
        EXPECT_EQ(now, before) << "tolvane.out was touched";
        continue;
      }
      const bool as_whole = got.status == whole.status && got.err == whole.err && now == whole.out;
      const bool as_cut = got.status == cut_short.status && got.err == cut_short.err && now == cut_short.out;
      // Read, not mapped: blocks read before the cut hold their bytes, the first short read
      // ends the input past the cut, and a read racing the cut may see the zeros it leaves in
      // its last page: a report of what was read, with its one line.
      const bool read_as_cut_then =
          !one_core && got.status == 1 && now != before && got.err.rfind("mdeout: tolvane.in: byte ", 0) == 0;
      if (read_as_cut_then) expect_one_line(got.err);
      EXPECT_TRUE(as_whole || as_cut || read_as_cut_then) << "status " << got.status << ": " << got.err;
    }
    if (one_core) {
      EXPECT_GT(landed, 0) << "no cut came while the program was reading";
    }
  }
}

// A file read through the map on one CPU holds only the last 64 MiB or so of it resident: the
// pages behind the block being read are let go as the run goes on, or a long file would count
// whole in the program's memory. On a file of three times that, of the cheapest records (word 0,
// never reported), the program's peak resident memory stays under twice that.
TEST(e2e_map, a_long_mapped_file_is_not_held_resident_whole) {
  // Windows can only be asked to take a view's pages out of the working set, and Wine keeps
  // them in the process either way.
  if (on_windows()) GTEST_SKIP() << "the Windows program cannot let go of a view's pages";
#ifdef MDEOUT_E2E_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the resident size";
#endif
  // An emulator (qemu-user) counts its own memory in the size, and may take a madvise as a
  // mere hint that it ignores.
  const char* launcher = std::getenv("MDEOUT_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0') GTEST_SKIP() << "run under " << launcher;
  const std::uint64_t let_go_after = std::uint64_t{64} << 20;
  const std::uint64_t records = 3 * let_go_after / 4; // "0 0\n", 4 bytes each
  temp_dir t;
  {
    std::ofstream w(t.dir / "tolvane.in", std::ios::binary);
    w << records << " 1\n";
    std::string chunk;
    for (int k = 0; k < 1 << 18; ++k) chunk += "0 0\n";
    for (std::uint64_t k = 0; k < records; k += 1 << 18)
      w.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    ASSERT_TRUE(w.good());
  }
  launch how;
  how.one_cpu = true;
  const ran got = run_program(t.dir, t.base, {}, how);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(read_bytes(t.dir / "tolvane.out"), "");
  EXPECT_LT(static_cast<std::uint64_t>(got.peak_kib), 2 * let_go_after / 1024)
      << "KiB resident at the peak, on a file of " << fs::file_size(t.dir / "tolvane.in") / 1024 << " KiB";
}

} // namespace
