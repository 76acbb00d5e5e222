// Helpers shared by this package's tests: temporary directories and scoped
// environment variables.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/env_testing.h"
#include "core/base/files.h"
#include "tests/support/temp_dir.h"

namespace strovia::clibase::testing {

using TempDir = ::strovia::testsupport::TempDir;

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

}  // namespace strovia::clibase::testing
