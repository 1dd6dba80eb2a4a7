// The input as numbered blocks of raw bytes, block k holding the bytes from k * block_bytes on.
// A regular file is read at each block's offset, from any thread and without a lock; where the
// system maps it (platform/map.hpp), a block is lent straight from the map instead, with no
// copy; anything else (a pipe, a device) is read as a stream, one block after the other, by
// callers that take turns. Numbers cut by a block end are put together again in input order by
// the sequencer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/buffer.hpp"
#include "core/text.hpp"
#include "platform/map.hpp"

namespace mdeout {

constexpr std::size_t default_block_bytes = std::size_t{1} << 18;

// Windows text files may end at a 0x1A byte (Ctrl-Z), as text mode reads them there; the input
// is read as bytes everywhere, so that rule is kept here instead. The build says whether the
// platform has the rule (MDEOUT_CTRL_Z_ENDS_INPUT, 1 on Windows), as it chooses the platform's
// files.
constexpr bool ctrl_z_ends_input_here = MDEOUT_CTRL_Z_ENDS_INPUT != 0;

struct raw_block {
  // The text, then read_padding bytes that may be loaded, never interpreted: zeros, or where
  // the block is lent from the map the file's next bytes (such a block ends the input only at
  // a 0x1A, which then follows its text). Not a vector: zero-filling a whole block up front
  // would touch pages that a small input never reaches.
  block_buffer<char> bytes;
  std::size_t room = 0; // of the block's own buffer
  bool mapped = false;  // bytes points into the map; own keeps the block's buffer meanwhile
  block_buffer<char> own;
  std::size_t size = 0;     // bytes of text
  std::uint64_t number = 0; // k: the text starts at file offset k * block_bytes
  std::uint64_t offset = 0; // file offset of bytes[0]
  bool last = false;        // the input ends with this block's text
  int error = 0;            // the read failed: errno, or -1 when none was given
};

// How blocks are read; tests put in one that fails or truncates the file on the way. For a
// stream the offset is where the stream stands, and reads come in block order.
using read_function = std::size_t (*)(std::FILE* file, bool positional, char* into, std::size_t size,
                                      std::uint64_t offset, int& error);

std::size_t read_file(std::FILE* file, bool positional, char* into, std::size_t size, std::uint64_t offset,
                      int& error);

// When a regular file's blocks are lent from a map. alone: only once the run knows that it reads
// the file on one thread (map_for_one_thread). Unmapping is a teardown of every page mapped, on
// one thread at the end of the run: one thread gains more from the copies it saves, many
// threads less than that (bench/README.md, "Mapped input"). always: from the first block on,
// on any number of threads (tests and benchmarks).
enum class map_use : std::uint8_t { never, alone, always };

// The map of the input, unmapped with it; blocks lent from it must be gone by then.
struct input_map {
  file_map map;
  // The map's pages below this offset have been let go (forget_mapped); mutable state of an
  // input that readers otherwise share read-only, so atomic.
  mutable std::atomic<std::uint64_t> forgotten{0};
  input_map() = default;
  input_map(const input_map&) = delete;
  input_map& operator=(const input_map&) = delete;
  ~input_map() { unmap_file(map); }
};

struct input {
  std::FILE* file = nullptr;
  bool allow_positional = true;    // false reads even a regular file as a stream (tests)
  bool positional = false;         // set by start_input
  std::uint64_t size = UINT64_MAX; // bytes in the file when it started, if known
  std::size_t block_bytes = default_block_bytes;
  bool ctrl_z_ends_input = ctrl_z_ends_input_here; // nothing at or after a 0x1A byte is read
  read_function read = read_file;
  // When blocks of a regular file come from a map, where the system gives one and read is
  // read_file (another read function is always called). Tests may change the file in
  // mapped_hook, which sees each block lent from the map once its pages are in.
  map_use map_when = map_use::alone;
  void (*mapped_hook)(std::uint64_t offset, std::size_t size) = nullptr;
  input_map map;   // made by start_input (always) or map_for_one_thread (alone)
  raw_block first; // block 0, read ahead by start_input
};

// Reads block 0 at once, so that an unreadable input is known before anything else (see
// in.first.error).
void start_input(input& in, std::FILE* file, std::size_t block_bytes = default_block_bytes);

// Maps the file for the blocks still to come, where in.map_when is alone; for the run's one
// thread, before it reads them.
void map_for_one_thread(input& in);

// Reads block `number` into b. On a stream, numbers must come one after the other from 1, and
// only one caller at a time.
void read_block(const input& in, std::uint64_t number, raw_block& b);

// Whether the input, once read, may not have been the file's bytes: a mapped file that shrank
// or failed while it was read (its blocks then read as zeros from there on). The run then
// fails as on a failed read, with this error (EIO); 0 otherwise.
int input_failure(const input& in);

// The offset of the first 0x1A byte in bytes[0, size), or size: where the input ends when
// ctrl_z_ends_input holds.
std::size_t text_end(const char* bytes, std::size_t size);

} // namespace mdeout
