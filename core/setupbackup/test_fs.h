// Small file-system fixtures for this package's tests: a temporary
// directory removed afterwards, and one-line helpers that fail the test on
// error. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/files.h"
#include "core/base/path.h"
#include "tests/support/temp_dir.h"

namespace strovia::setupbackup::testing {

using TempDir = ::strovia::testsupport::TempDir;

// Writes `data` at dir/rel with its parents, then sets `mode` exactly.
inline void Put(const TempDir& dir, std::string_view rel, std::string_view data,
                mode_t mode = 0644) {
  const std::string full = dir / rel;
  ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(full), 0755)) << full;
  ASSERT_TRUE(base::WriteFile(full, data)) << full;
  ASSERT_EQ(::chmod(full.c_str(), mode), 0) << full;
}

inline void Mkdir(const TempDir& dir, std::string_view rel) {
  ASSERT_TRUE(base::MkdirAll(dir / rel, 0755)) << rel;
}

inline void Symlink(const TempDir& dir, std::string_view rel, const std::string& target) {
  const std::string full = dir / rel;
  ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(full), 0755)) << full;
  ASSERT_EQ(::symlink(target.c_str(), full.c_str()), 0) << full;
}

inline void Fifo(const TempDir& dir, std::string_view rel) {
  const std::string full = dir / rel;
  ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(full), 0755)) << full;
  ASSERT_EQ(::mkfifo(full.c_str(), 0644), 0) << full;
}

inline std::string Read(const TempDir& dir, std::string_view rel) {
  auto text = base::ReadFile(dir / rel);
  EXPECT_TRUE(text.has_value()) << rel;
  return text.value_or("<unreadable>");
}

inline mode_t PermBits(const TempDir& dir, std::string_view rel) {
  auto info = base::Lstat(dir / rel);
  EXPECT_TRUE(info.has_value()) << rel;
  return info ? (info->mode & 07777) : 0;
}

}  // namespace strovia::setupbackup::testing
