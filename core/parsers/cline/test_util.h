// Temporary directories and small files for the Cline tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace strovia::parsers::cline::testing {

using TempDir = ::strovia::testsupport::TempDir;

inline std::string TestData(const std::string& rel) {
  return std::string(STROVIA_TESTDATA_DIR) + "/" + rel;
}

}  // namespace strovia::parsers::cline::testing
