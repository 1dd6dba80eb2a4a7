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
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/tuning.hpp"
#include "platform/map.hpp"

namespace mdeout {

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

// The file's own reads: at the offset where the file allows positional reads, else in turn.
std::size_t read_file(std::FILE* file, bool positional, char* into, std::size_t size, std::uint64_t offset,
                      int& error);

// How blocks are read, as read_file does; tests put in one that fails or truncates the file on
// the way. For a stream the offset is where the stream stands, and reads come in block order.
using read_function = std::size_t (*)(std::FILE* file, bool positional, char* into, std::size_t size,
                                      std::uint64_t offset, int& error);

// What tests and fuzzers change in how blocks are read; the program leaves both empty.
struct input_hooks {
  // nullptr: read_file. Called for every block that is read, not for those lent from a map: a
  // run whose every block must go through it maps nothing (run_settings' map_use::never).
  read_function read = nullptr;
  // Called for each block lent from the map once its pages are in: tests change the file there.
  void (*mapped)(std::uint64_t offset, std::size_t size) = nullptr;
};

// The map of the input, unmapped with it; blocks lent from it must be gone by then.
struct input_map {
  file_map map;
  // The map's pages below this offset have been let go (forget_mapped); mutable state of an
  // input that readers otherwise share read-only, so atomic.
  mutable std::atomic<std::uint64_t> forgotten{0};
  std::uint64_t ahead = 0; // bytes brought in past each block lent (load_mapped), set by map_input
  input_map() = default;
  input_map(const input_map&) = delete;
  input_map& operator=(const input_map&) = delete;
  ~input_map() { unmap_file(map); }
};

// What a run holds of its input while it runs, set up as the run starts (run/plan/plan.hpp's
// start_input) and never changed after: how it reads (block size, the 0x1A rule, the hooks) and
// the state of its reading.
struct input {
  std::size_t block_bytes = default_block_bytes; // block k holds the bytes from k * block_bytes on
  bool ctrl_z_ends_input = ctrl_z_ends_input_here;
  input_hooks hooks;
  std::FILE* file = nullptr;
  bool positional = false;         // blocks are read at their offsets, else in turn as a stream
  std::uint64_t size = UINT64_MAX; // bytes in the file when it started, if known
  input_map map;                   // made by map_input
  raw_block block0;                // read ahead as the run starts, so that an unreadable input is known first
};

// From now on the blocks of a file read at offsets are lent from a map, where the system gives
// one; the run's road says whether and when (run/plan/plan.hpp), and whether one reader lends them
// in turn (`in_turn`: the pages then come in some blocks ahead, blocks_populated_ahead).
void map_input(input& in, bool in_turn);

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
