// A file system of one read-only file, "tolvane.in", for the end-to-end tests: a read that fails
// or ends early in the middle of a real file, without a failing disk.
//
//   failing_fs SOURCE N eio|short|eio-cached|short-cached MOUNTPOINT
//
// The file holds the bytes of SOURCE and says so in its size. "eio": every read that reaches
// byte N fails with EIO; "short": reads end at byte N, as if the file ended there. Plain, the
// file is in direct I/O mode, which the system will not map shared: the program reads it.
// "-cached": through the page cache, as most files are, so that the program maps it and meets
// the failure in a page of the map. Once mounted it writes one byte to standard output; it
// serves until SIGTERM, then unmounts.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string bytes;
std::size_t failing_at = 0;
bool fails_with_eio = true;
bool cached = false;
const char* const file_path = "/tolvane.in";

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, file_path) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(bytes.size());
  } else {
    return -ENOENT;
  }
  return 0;
}

int read_directory(const char* path, void* into, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(into, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(into, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(into, file_path + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int open_file(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, file_path) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  // Past the page cache, each read of the program arrives here as it was made (split only at
  // the kernel's request size), so the first read that reaches N is the one that fails. Cached,
  // the pages are read here as the map needs them (and read ahead); every page that reaches N
  // fails, the pages before it do not.
  fi->direct_io = cached ? 0 : 1;
  return 0;
}

int read_file(const char* path, char* into, std::size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, file_path) != 0) return -ENOENT;
  const auto from = static_cast<std::size_t>(offset);
  if (fails_with_eio && from + size > failing_at) return -EIO;
  const std::size_t end = std::min({from + size, failing_at, bytes.size()});
  if (from >= end) return 0;
  std::memcpy(into, bytes.data() + from, end - from);
  return static_cast<int>(end - from);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: failing_fs SOURCE N eio|short|eio-cached|short-cached MOUNTPOINT\n");
    return 2;
  }
  std::ifstream source(argv[1], std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>());
  failing_at = std::strtoull(argv[2], nullptr, 10);
  std::string mode = argv[3];
  cached = mode.size() > 7 && mode.compare(mode.size() - 7, 7, "-cached") == 0;
  if (cached) mode.resize(mode.size() - 7);
  fails_with_eio = mode == "eio";
  if (!source || (!fails_with_eio && mode != "short")) {
    std::fprintf(stderr, "failing_fs: bad source or mode\n");
    return 2;
  }

  fuse_operations ops{};
  ops.getattr = get_attributes;
  ops.readdir = read_directory;
  ops.open = open_file;
  ops.read = read_file;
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
  if (status == 0 && write(1, "m", 1) == 1) fuse_loop(fs);
  fuse_remove_signal_handlers(fuse_get_session(fs));
  fuse_unmount(fs);
  fuse_destroy(fs);
  return status == 0 ? 0 : 1;
}
