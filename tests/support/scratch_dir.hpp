// Files for tests that run the program: a fresh directory per case, removed afterwards, whole
// files read and written as bytes, and an ordinary user for the cases about permissions.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace support {

namespace fs = std::filesystem;

// Reads a file the test may have made unreadable: its owner may read it again first.
inline std::string read_bytes(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(p, ec) && (fs::status(p, ec).permissions() & fs::perms::owner_read) == fs::perms::none)
    fs::permissions(p, fs::perms::owner_read, fs::perm_options::add, ec);
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets or clears the append-only flag of a directory (chattr +a): files can be made in it but
// not removed. Needs root and a file system that keeps the flag (ext4 does); false otherwise.
inline bool set_append_only(const fs::path& dir, bool on) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0; // an int, whatever the ioctl's name says: the kernel reads and writes 32 bits
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// base holds dir, where the program runs, and room for what the test keeps beside it (its
// standard streams), so that dir holds only what the program made.
struct temp_dir {
  fs::path base;
  fs::path dir;
  temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "mdeout-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    base = pattern;
    dir = base / "run";
    fs::create_directory(dir);
  }
  ~temp_dir() {
    set_append_only(dir, false);
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::permissions(dir / "tolvane.in", fs::perms::owner_all, ec);
    fs::remove_all(base, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

// Root may read and write any file, so a case about permissions means nothing as root: there
// the child that runs the program becomes this user first, in a directory handed to it.
constexpr uid_t ordinary_user = 65534; // "nobody"
constexpr gid_t ordinary_group = 65534;

inline bool must_drop_privileges() { return geteuid() == 0; }

// Gives dir and everything in it to the ordinary user (as root; a no-op otherwise), so that the
// permissions the case sets are the ones that hold for the program.
inline void hand_to_ordinary_user(const fs::path& dir) {
  if (!must_drop_privileges()) return;
  const auto give = [](const fs::path& p) {
    if (lchown(p.c_str(), ordinary_user, ordinary_group) != 0)
      ADD_FAILURE() << "chown " << p << ": " << std::strerror(errno);
  };
  give(dir);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) give(entry.path());
}

// In a child about to run the program: becomes the ordinary user, groups first, since after
// setuid it may no longer change them. False when any step fails.
inline bool drop_to_ordinary_user() {
  if (!must_drop_privileges()) return true;
  return setgroups(0, nullptr) == 0 && setgid(ordinary_group) == 0 && setuid(ordinary_user) == 0 &&
         geteuid() == ordinary_user;
}

} // namespace support
