// The mapped road against the model in tests/support/model.hpp, with blocks of four pages: a
// regular file is mapped, its blocks lent from the map with the file's next bytes as their
// padding, its last block copied out. The road's every rule is one of the block size, and the
// model's cost is one of the file's: at the program's own block size (256 KiB) the model of
// files of a few blocks took most of an input's time, and the range populated ahead of a block
// (blocks_populated_ahead) always passed the file's end. The file is made from the input: the
// first four bytes choose its size and what happens to it, the rest is its text, repeated
// until the file has that size (after "2147483647 " when the first byte says so, so that
// records are due to its end). The sizes put the file's end where the map's edges are: on a
// page edge or one byte either side, where the last lent block's padding just fits or just
// does not, on a block edge, or anywhere past the first block.
//
// Some runs cut the file while it is mapped (mapped_hook truncates it once a chosen block's
// pages are in): the cut then comes under a block being parsed, and its pages read as zeros
// from the fault on (the SIGBUS handler's zero pages), or under blocks still to come, whose
// load or copy finds the fault. A cut run must fail as a failed read does (EIO) and still come
// to its end; a run not cut must match the model exactly. On one thread, mapped after the first
// block (as the program reads a file on one CPU) or from block 0 on, and on two threads from
// block 0 on.
//
// A finding replays as it stands (map_fuzz_replay), not as a "tolvane.in": the file is made
// from it.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "fuzz_runs.hpp"
#include "support/model.hpp"
#include "support/run_summary.hpp"

namespace {

constexpr std::size_t page = 4096; // the map's edges are at multiples of this where pages are larger too
constexpr std::size_t block = 4 * page;
constexpr std::size_t control_bytes = 4;

// The text beyond this is never repeated: a longer one only makes fewer copies.
constexpr std::size_t max_text = 4096;

// One file for the whole process, rewritten for every input and removed at its end.
struct scratch_file {
  std::filesystem::path path;
  scratch_file() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() / ("mdeout-map-fuzz-" + std::to_string(random()) + ".in");
  }
  ~scratch_file() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

scratch_file& scratch() {
  static scratch_file file;
  return file;
}

// The cut the hook makes: once the block starting at cut_block * block is lent, the file is
// truncated to cut_at bytes, once (two threads may lend blocks at once).
std::uint64_t cut_block = UINT64_MAX;
std::uint64_t cut_at = 0;
std::atomic<bool> cut_done{false};

void cut_while_mapped(std::uint64_t offset, std::size_t) {
  if (offset / block != cut_block || cut_done.exchange(true)) return;
  std::error_code error;
  std::filesystem::resize_file(scratch().path, cut_at, error);
  if (error) {
    std::fprintf(stderr, "map_fuzz: cannot cut the file: %s\n", error.message().c_str());
    std::abort();
  }
}

// The file's size, from the first two control bytes: from one byte below the least a map is
// made for (a block and its padding) on.
std::size_t file_size(std::uint8_t c0, std::uint8_t c1) {
  const std::size_t either_side =
      static_cast<std::size_t>((c0 >> 2) % 3); // 0, 1 or 2: one below, at, one above
  const std::size_t blocks = 1 + (c1 & 1);
  std::size_t size = 0;
  switch (c0 & 3) {
  case 0: // a page edge past the first block and its padding
    size = block + page * (1 + c1 % 16);
    break;
  case 1: // where the last lent block's padding ends
    size = blocks * block + mdeout::read_padding;
    break;
  case 2: // a block edge, past the first
    size = (blocks + 1) * block;
    break;
  default: // anywhere past the first block's padding
    return block + mdeout::read_padding + std::size_t{c1} * 257;
  }
  return size + either_side - 1;
}

std::string file_text(const std::uint8_t* text, std::size_t length, bool long_head, std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  if (long_head) bytes = "2147483647 ";
  if (length == 0) {
    bytes.resize(size, ' ');
    return bytes;
  }
  while (bytes.size() < size)
    bytes.append(reinterpret_cast<const char*>(text), std::min(length, size - bytes.size()));
  return bytes;
}

void fail(const char* what, const support::run_config& c, std::size_t size, const std::string& want,
          const std::string& got) {
  std::fprintf(
      stderr, "map_fuzz: %s: %u thread%s, mapped %s, a file of %zu bytes%s\n  model: %s\n  run:   %s\n", what,
      c.threads, c.threads == 1 ? "" : "s", c.map == mdeout::map_use::always ? "from block 0" : "alone", size,
      cut_done.load()
          ? (", cut to " + std::to_string(cut_at) + " while block " + std::to_string(cut_block) + " was lent")
                .c_str()
          : "",
      want.c_str(), got.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < control_bytes) return 0;
  const std::uint8_t c0 = data[0];
  const std::uint8_t c1 = data[1];
  const std::uint8_t c2 = data[2];
  const std::uint8_t c3 = data[3];
  const std::size_t text_length = std::min(size - control_bytes, max_text);
  const std::size_t bytes_in_file = file_size(c0, c1);
  const std::string bytes = file_text(data + control_bytes, text_length, (c0 & 0x80) != 0, bytes_in_file);

  // How it is read: on one thread mapped after block 0, as the program does, or from block 0
  // on, on one thread or two.
  support::run_config c{1, block, false, false};
  c.map = (c2 & 0x40) != 0 ? mdeout::map_use::always : mdeout::map_use::alone;
  if (c.map == mdeout::map_use::always && (c2 & 0x20) != 0) c.threads = 2;
  c.mapped_hook = cut_while_mapped;
  // Whether and where it is cut: while block 0, 1 or 2 is lent, to a page edge or inside a
  // page of that block or the next, or to nothing at all.
  cut_done = false;
  cut_block = (c2 & 3) == 3 ? UINT64_MAX : (c2 & 3);
  if (cut_block != UINT64_MAX) {
    const std::uint64_t into = (c3 & 1) != 0 ? std::uint64_t{c3} * 127 : std::uint64_t{c3} / 2 % 8 * page;
    cut_at = c3 == 0 ? 0 : cut_block * block + into;
    if (cut_at >= bytes.size()) cut_at = bytes.size() - 1 - (c3 % 64); // shorter, whatever the size
  }

  std::FILE* file = std::fopen(scratch().path.string().c_str(), "w+b");
  if (file == nullptr) return 0; // nothing to test without a file
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    std::fclose(file);
    return 0;
  }
  const support::run_outcome o = fuzz::run_on_file(file, c);
  std::fclose(file);
  const std::string got = support::summary(o.out, o.result);
  if (cut_done.load()) {
    // The report is never written after a failed read: only the failure is the program's.
    if (o.result.read_error != EIO || o.result.unfinished || o.result.out_of_memory)
      fail("a file cut while mapped did not fail the run as a failed read", c, bytes.size(), "read error 5",
           got);
    return 0;
  }
  const std::string want = support::summary(support::run_model(bytes));
  if (got != want || o.first_block_error != 0)
    fail("the run differs from the model", c, bytes.size(), want, got);
  return 0;
}
