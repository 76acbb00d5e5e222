#include "tests/support/temp_dir.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "core/base/files.h"

namespace strovia::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = ::testing::TempDir();
  if (!tmpl.empty() && !tmpl.ends_with('/')) tmpl += '/';
  tmpl += std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " +
                             ::strerror(errno));
  }
  char* real = ::realpath(tmpl.c_str(), nullptr);
  path_ = real != nullptr ? real : tmpl;
  ::free(real);
}

// Cleanup only: a leftover is harmless. A test that uses the directory as an
// archive's data directory also leaves the archive's lifecycle lock file,
// which lives beside the data directory, not in it.
TempDir::~TempDir() {
  (void)base::RemoveAll(path_);
  (void)base::RemoveAll(path_ + ".lifecycle.lock");
}

// Joined as given, not cleaned: tests hand unclean paths to the code under test.
std::string TempDir::Path(std::string_view relative) const {
  if (relative.empty()) return path_;
  return path_ + "/" + std::string(relative);
}

std::string TempDir::Write(std::string_view relative, std::string_view content) const {
  const std::string full = Path(relative);
  std::error_code ec;
  fs::create_directories(fs::path(full).parent_path(), ec);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << full;
  return full;
}

std::string TempDir::Mkdir(std::string_view relative) const {
  const std::string full = Path(relative);
  std::error_code ec;
  fs::create_directories(full, ec);
  EXPECT_FALSE(ec) << "cannot make " << full << ": " << ec.message();
  return full;
}

std::string TempDir::Symlink(std::string_view target, std::string_view relative) const {
  const std::string full = Path(relative);
  std::error_code ec;
  fs::create_directories(fs::path(full).parent_path(), ec);
  fs::create_symlink(target, full, ec);
  EXPECT_FALSE(ec) << "cannot link " << full << ": " << ec.message();
  return full;
}

}  // namespace strovia::testsupport
