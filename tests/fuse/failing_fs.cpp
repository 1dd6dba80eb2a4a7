// A file system of one directory for the end-to-end tests: "tolvane.in", whose reads fail or end
// early in the middle of a real file, without a failing disk; and, in one mode, files the program
// may make and write beside it, whose close fails.
//
//   failing_fs SOURCE N MODE MOUNTPOINT
//
// "tolvane.in" holds the bytes of SOURCE and says so in its size. MODE:
//   eio           every read that reaches byte N fails with EIO;
//   short         reads end at byte N, as if the file ended there;
//   short_once:M  the file ends at N for one slow reading only: the first read that covers byte N
//                 waits M ms and returns the bytes before N; once it has returned, the next read
//                 that starts at N finds the end; every other read, also one made meanwhile, gets
//                 all it asks for. Each open of the file starts afresh.
//   writable      reads are whole, and files can be made, written, truncated and removed in the
//                 directory; while it holds a file named "closes-fail", the close of a file that
//                 was written since it was opened fails with EIO, as NFS reports a write it had
//                 deferred. N is not used.
// "eio", "short" and "short_once:M" serve the input in direct I/O mode, which the system will not
// map shared: the program reads it. With "-cached" after them ("eio-cached"), through the page
// cache, as most files are, so that the program maps it and meets the failure in a page of the
// map.
// Once mounted it writes one byte to standard output; it serves until SIGTERM, then unmounts.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class mode { eio, short_end, short_once, writable };

const char* const input_name = "tolvane.in";
const char* const switch_name = "closes-fail";

mode how = mode::eio;
bool cached = false; // the input through the page cache
std::size_t failing_at = 0;
std::chrono::milliseconds hold{0};

// The loop runs many threads, as the program reads from many: all below is under `lock`, except
// the bytes of the input, which never change.
std::mutex lock;
std::string input_bytes;
std::map<std::string, std::string> files; // the files made in the directory, by name
std::vector<bool> written;                // by handle: written since it was opened
enum class stage { fresh, held, ended, whole };
stage once = stage::fresh; // short_once: where this open of the input stands

// The name under "/", or nullptr for the root or a deeper path.
const char* name_of(const char* path) {
  if (path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/') != nullptr) return nullptr;
  return path + 1;
}

bool is_input(const char* path) {
  const char* name = name_of(path);
  return name != nullptr && std::strcmp(name, input_name) == 0;
}

std::uint64_t new_handle() {
  written.push_back(false);
  return written.size() - 1;
}

void* start(fuse_conn_info*, fuse_config* config) {
  // The files change under the kernel's eyes only through this file system, yet a size cached
  // for a second would still cut a read of a file just written.
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | (how == mode::writable ? 0755 : 0555);
    st->st_nlink = 2;
    return 0;
  }
  st->st_nlink = 1;
  if (is_input(path)) {
    st->st_mode = S_IFREG | 0444;
    st->st_size = static_cast<off_t>(input_bytes.size());
    return 0;
  }
  const std::lock_guard<std::mutex> held(lock);
  const char* name = name_of(path);
  const auto file = name != nullptr ? files.find(name) : files.end();
  if (file == files.end()) return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_size = static_cast<off_t>(file->second.size());
  return 0;
}

int read_directory(const char* path, void* into, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  const auto flags = static_cast<fuse_fill_dir_flags>(0);
  fill(into, ".", nullptr, 0, flags);
  fill(into, "..", nullptr, 0, flags);
  fill(into, input_name, nullptr, 0, flags);
  const std::lock_guard<std::mutex> held(lock);
  for (const auto& file : files) fill(into, file.first.c_str(), nullptr, 0, flags);
  return 0;
}

int open_file(const char* path, fuse_file_info* fi) {
  const bool for_writing = (fi->flags & O_ACCMODE) != O_RDONLY;
  // Past the page cache, each read of the program arrives here as it was made (split only at
  // the kernel's request size), so the first read that reaches N is the one that fails. Cached,
  // the pages are read here as the map needs them (and read ahead); every page that reaches N
  // fails, the pages before it do not.
  fi->direct_io = cached && is_input(path) ? 0 : 1;
  const std::lock_guard<std::mutex> held(lock);
  if (is_input(path)) {
    if (for_writing) return -EACCES;
    once = stage::fresh;
  } else {
    const char* name = name_of(path);
    const auto file = name != nullptr ? files.find(name) : files.end();
    if (file == files.end()) return -ENOENT;
    if ((fi->flags & O_TRUNC) != 0) file->second.clear();
  }
  fi->fh = new_handle();
  return 0;
}

int create_file(const char* path, mode_t, fuse_file_info* fi) {
  if (how != mode::writable) return -EROFS;
  const char* name = name_of(path);
  if (name == nullptr || std::strcmp(name, input_name) == 0) return -EACCES;
  fi->direct_io = 1;
  const std::lock_guard<std::mutex> held(lock);
  files[name].clear();
  fi->fh = new_handle();
  return 0;
}

// A read of the input that finds the end at N for one slow reading (short_once): how many bytes
// it gets, or -1 for all it asks.
long once_short(std::size_t from, std::size_t size) {
  std::unique_lock<std::mutex> held(lock);
  if (once == stage::fresh && from <= failing_at && failing_at < from + size) {
    once = stage::held;
    held.unlock();
    std::this_thread::sleep_for(hold);
    held.lock();
    once = stage::ended;
    return static_cast<long>(failing_at - from);
  }
  if (once == stage::ended && from == failing_at) {
    once = stage::whole;
    return 0;
  }
  return -1;
}

int read_file(const char* path, char* into, std::size_t size, off_t offset, fuse_file_info*) {
  const auto from = static_cast<std::size_t>(offset);
  if (!is_input(path)) {
    const std::lock_guard<std::mutex> held(lock);
    const char* name = name_of(path);
    const auto file = name != nullptr ? files.find(name) : files.end();
    if (file == files.end()) return -ENOENT;
    const std::string& bytes = file->second;
    if (from >= bytes.size()) return 0;
    return static_cast<int>(bytes.copy(into, size, from));
  }
  std::size_t end = std::min(from + size, input_bytes.size());
  if (how == mode::eio && from + size > failing_at) return -EIO;
  if (how == mode::short_end) end = std::min(end, failing_at);
  if (how == mode::short_once) {
    const long got = once_short(from, size);
    if (got >= 0) end = std::min(end, from + static_cast<std::size_t>(got));
  }
  if (from >= end) return 0;
  std::memcpy(into, input_bytes.data() + from, end - from);
  return static_cast<int>(end - from);
}

int write_file(const char* path, const char* from, std::size_t size, off_t offset, fuse_file_info* fi) {
  const std::lock_guard<std::mutex> held(lock);
  const char* name = name_of(path);
  const auto file = name != nullptr ? files.find(name) : files.end();
  if (file == files.end()) return -EACCES;
  std::string& bytes = file->second;
  const auto at = static_cast<std::size_t>(offset);
  if (bytes.size() < at + size) bytes.resize(at + size);
  std::memcpy(&bytes[at], from, size);
  if (fi->fh < written.size()) written[fi->fh] = true;
  return static_cast<int>(size);
}

int truncate_file(const char* path, off_t size, fuse_file_info*) {
  const std::lock_guard<std::mutex> held(lock);
  const char* name = name_of(path);
  const auto file = name != nullptr ? files.find(name) : files.end();
  if (file == files.end()) return is_input(path) ? -EACCES : -ENOENT;
  file->second.resize(static_cast<std::size_t>(size));
  return 0;
}

int remove_file(const char* path) {
  const std::lock_guard<std::mutex> held(lock);
  const char* name = name_of(path);
  if (name == nullptr || files.erase(name) == 0) return is_input(path) ? -EACCES : -ENOENT;
  return 0;
}

// The kernel hands close() the result of the flush, not of the release, which comes later and
// is heard by nobody: the deferred write error is the flush's. Each close reports it once.
int flush_file(const char*, fuse_file_info* fi) {
  const std::lock_guard<std::mutex> held(lock);
  if (how != mode::writable || files.count(switch_name) == 0 || fi->fh >= written.size() || !written[fi->fh])
    return 0;
  written[fi->fh] = false;
  return -EIO;
}

bool parse_mode(const char* given) {
  std::string text_of_mode = given;
  const std::string suffix = "-cached";
  cached = text_of_mode.size() > suffix.size() &&
           text_of_mode.compare(text_of_mode.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (cached) text_of_mode.resize(text_of_mode.size() - suffix.size());
  const char* text = text_of_mode.c_str();
  const char* const once_prefix = "short_once:";
  if (std::strcmp(text, "eio") == 0) {
    how = mode::eio;
  } else if (std::strcmp(text, "short") == 0) {
    how = mode::short_end;
  } else if (std::strcmp(text, "writable") == 0) {
    how = mode::writable;
  } else if (std::strncmp(text, once_prefix, std::strlen(once_prefix)) == 0) {
    how = mode::short_once;
    char* end = nullptr;
    hold = std::chrono::milliseconds(std::strtoul(text + std::strlen(once_prefix), &end, 10));
    return *end == '\0';
  } else {
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: failing_fs SOURCE N eio|short|short_once:M[-cached]|writable MOUNTPOINT\n");
    return 2;
  }
  // In one read: a byte at a time, tens of megabytes take seconds in a sanitized build.
  std::ifstream source(argv[1], std::ios::binary | std::ios::ate);
  const std::streamoff size = source.tellg();
  input_bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  source.seekg(0);
  source.read(&input_bytes[0], static_cast<std::streamsize>(input_bytes.size()));
  failing_at = std::strtoull(argv[2], nullptr, 10);
  if (!source || !parse_mode(argv[3])) {
    std::fprintf(stderr, "failing_fs: bad source or mode\n");
    return 2;
  }

  fuse_operations ops{};
  ops.init = start;
  ops.getattr = get_attributes;
  ops.readdir = read_directory;
  ops.open = open_file;
  ops.create = create_file;
  ops.read = read_file;
  ops.write = write_file;
  ops.truncate = truncate_file;
  ops.unlink = remove_file;
  ops.flush = flush_file;
  char name[] = "failing_fs";
  char* args_v[] = {name, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, args_v);
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) return 1;
  if (fuse_mount(fs, argv[4]) != 0) {
    fuse_destroy(fs);
    return 1;
  }
  const int status = fuse_set_signal_handlers(fuse_get_session(fs));
  // Many threads: a read held back (short_once) must not hold back the others.
  if (status == 0 && write(1, "m", 1) == 1) fuse_loop_mt(fs, 0);
  fuse_remove_signal_handlers(fuse_get_session(fs));
  fuse_unmount(fs);
  fuse_destroy(fs);
  return status == 0 ? 0 : 1;
}
