#include "app/program.hpp"

#include "app/messages.hpp"
#include "app/report.hpp"
#include "input/input.hpp"
#include "platform/file.hpp"
#include "run/plan/plan.hpp"
#include "run/plan/tally.hpp"
#include "sets/table.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

namespace mdeout {
namespace {

int report_failure(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 2;
}

// Whether "tolvane.out" can be opened for writing, found before a long read and without
// changing it: opening to append writes nothing, and a file that was not there is removed again
// (but never a symbolic link: the new file is where it points, and the report goes there too).
// This sees a directory, a missing permission or a path that cannot be created; not a disk that
// fills up later, nor a file changed meanwhile. A file that was made and could not be removed
// (a directory that takes new files but gives none up, or on Windows a scanner still holding the
// new file) sets left_behind: the run goes on, since a report will be written there.
bool output_can_be_opened(int& error, bool& left_behind) {
  errno = 0;
  std::FILE* existing = std::fopen(output_name, "rb");
  const bool absent = existing == nullptr && errno == ENOENT;
  if (existing != nullptr) std::fclose(existing);
  errno = 0;
  std::FILE* probe = std::fopen(output_name, "ab");
  if (probe == nullptr) {
    error = open_failure_reason(output_name, errno != 0 ? errno : -1);
    return false;
  }
  std::fclose(probe);
  std::error_code ec;
  if (absent && !std::filesystem::is_symlink(std::filesystem::symlink_status(output_name, ec)))
    left_behind = std::remove(output_name) != 0;
  return true;
}

// A run that ends before its report must leave no "tolvane.out" that was not there: the probe's
// empty file is removed once more, and if it still cannot be, the line says so.
int fail_without_report(std::string line, bool probe_left_file) {
  if (probe_left_file && std::remove(output_name) != 0)
    line += std::string("; ") + output_name +
            ", not there before, is left empty: cannot remove: " + std::strerror(errno);
  return report_failure(line);
}

// fwrite, fflush and fclose can each be where a full disk shows up.
bool write_output(const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const bool flushed = std::fflush(stdout) == 0;
  const bool closed = std::fclose(stdout) == 0;
  return written && flushed && closed;
}

} // namespace

run_settings program_settings() { return run_settings{}; }

int run(const run_settings& settings, const input_hooks& hooks) {
  // Bytes, not text mode: offsets in messages are true file offsets on every platform. The one
  // rule of Windows text mode that can change a value, 0x1A ending the input, is the block
  // reader's (input.hpp); CR is whitespace, so CR LF reads as before.
  if (std::freopen(input_name, "rb", stdin) == nullptr) {
    // A directory is refused at its first read where the system opens one to read (POSIX),
    // at the open where it does not: the read is what cannot be made either way.
    const int error = open_failure_reason(input_name, errno);
    return report_failure(
        describe_io_failure(input_name, error == EISDIR ? "cannot read" : "cannot open", error));
  }
  input in;
  run_plan plan = start_input(in, stdin, settings, hooks); // a directory fails only on its first read
  // The process ends with this run: what the threads used is left to its end.
  plan.memory_left_to_exit = true;
  if (in.block0.error != 0)
    return report_failure(describe_io_failure(input_name, "cannot read", in.block0.error));
  int error = 0;
  bool left_behind = false;
  if (!output_can_be_opened(error, left_behind))
    return report_failure(describe_io_failure(output_name, "cannot open", error));

  // The table of distinct ip values per word (some 15 KiB). Static, not on this frame: with
  // the plan's memory_left_to_exit its sets' memory is left to the end of the process, and is held, not
  // lost, until then (a leak checker that runs at exit sees it through the table). run() is
  // once per process.
  static table s;
  const tally_result result = tally_input(in, s, plan);
  if (result.read_error != 0)
    return fail_without_report(describe_io_failure(input_name, "cannot read", result.read_error),
                               left_behind);
  if (result.out_of_memory) return fail_without_report(out_of_memory_text, left_behind);
  if (result.unfinished) return fail_without_report(unfinished_text, left_behind);
  std::string text;
  std::string problems_line;
  try {
    text = report(s);
    if (result.problems != 0) problems_line = describe_problems(result);
  } catch (const std::bad_alloc&) {
    return fail_without_report(report_out_of_memory_text, left_behind);
  }

  // Emptied only now, when the whole input is read and the report made: a read that fails late,
  // or memory that runs out, leaves the last report as it was. As bytes, like the input: the
  // report has no line break, but text mode on Windows is one more thing that could differ.
  if (std::freopen(output_name, "wb", stdout) == nullptr)
    return report_failure(
        describe_io_failure(output_name, "cannot open", open_failure_reason(output_name, errno)));
  if (!write_output(text)) return report_failure(describe_io_failure(output_name, "cannot write", errno));
  if (result.problems == 0) return 0;
  std::fprintf(stderr, "%s\n", problems_line.c_str());
  return 1;
}

} // namespace mdeout
