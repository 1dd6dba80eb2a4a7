#include "platform/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mdeout {

bool supports_positional_reads(std::FILE* file) {
  struct stat st {};
  return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t file_size(std::FILE* file) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t read_at(std::FILE* file, char* into, std::size_t size, std::uint64_t offset, int& error) {
  const int fd = fileno(file);
  std::size_t got = 0;
  while (got < size) {
    // A short read resumes where it stopped: 100 of 300 bytes leave 200 at offset + 100.
    const ssize_t r = pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      break; // the end of the file, as it is now
    } else if (errno != EINTR) {
      // Success, end of file and EINTR leave error untouched, so the caller initializes it.
      error = errno != 0 ? errno : -1;
      break;
    }
  }
  return got;
}

// POSIX says EISDIR for a directory opened to write, and opens one to read.
int open_failure_reason(const char*, int error) { return error; }

} // namespace mdeout
