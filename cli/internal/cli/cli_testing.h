// Helpers shared by this package's tests: temporary directories and scoped
// environment variables.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/env_testing.h"
#include "core/base/files.h"

namespace strovia::cli::testing {

// A fresh directory, its path free of symbolic links, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "cli-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    char* real = ::realpath(tmpl.c_str(), nullptr);
    path_ = real != nullptr ? real : tmpl;
    ::free(real);
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using base::testing::ScopedEnv;

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char* old = ::getcwd(nullptr, 0);
    old_ = old != nullptr ? old : "/";
    ::free(old);
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() { (void)!::chdir(old_.c_str()); }

 private:
  std::string old_;
};

}  // namespace strovia::cli::testing
