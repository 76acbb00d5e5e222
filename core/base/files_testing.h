// For tests: a private temporary directory and whole-file reads and writes
// that fail the test instead of returning errors.
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/files.h"

namespace strovia::base::testing {

// A directory made under the test's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "strovia") {
    std::string tmpl = ::testing::TempDir() + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() { (void)RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string MustRead(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

inline void MustWrite(const std::string& path, std::string_view text) {
  ASSERT_TRUE(WriteFile(path, text).has_value()) << path;
}

}  // namespace strovia::base::testing
