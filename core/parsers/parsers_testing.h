// Test helpers for parser packages: a temporary directory removed at the end
// of the test, and file writing. Header-only, for *_test.cpp files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace strovia::parsers::testing {

using TempDir = ::strovia::testsupport::TempDir;

inline std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace strovia::parsers::testing
