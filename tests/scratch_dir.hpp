// Files for tests that run the program: a fresh directory per case, removed afterwards, and
// whole files read and written as bytes.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace scratch {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
    std::error_code ec;
    fs::permissions(dir / "tolvane.in", fs::perms::owner_all, ec);
    fs::remove_all(base, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

} // namespace scratch
