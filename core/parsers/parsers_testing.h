// Test helpers for parser packages: a temporary directory removed at the end
// of the test, file reading, and the offsets at which to cut a file in
// truncation tests. Header-only, for *_test.cpp files.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace strovia::parsers::testing {

using TempDir = ::strovia::testsupport::TempDir;

inline std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Where to cut a line-based transcript to test reading it truncated: each
// record boundary with the offsets either side of it (inside the line feed's
// record, before it, after it, and one byte into the next record), the start
// and the end, and every `stride`-th offset between. Cutting at every offset
// costs a parse per byte, and the cuts between boundaries all exercise the
// same partial-line path. Ascending, without repeats.
inline std::vector<size_t> TruncationOffsets(std::string_view content, size_t stride = 13) {
  std::vector<bool> cut(content.size() + 1, false);
  for (size_t at = 0; at <= content.size(); at += stride) cut[at] = true;
  cut[content.size()] = true;
  for (size_t nl = content.find('\n'); nl != std::string_view::npos;
       nl = content.find('\n', nl + 1)) {
    for (size_t at = nl == 0 ? 0 : nl - 1; at <= nl + 2 && at <= content.size(); ++at)
      cut[at] = true;
  }
  std::vector<size_t> offsets;
  for (size_t at = 0; at <= content.size(); ++at) {
    if (cut[at]) offsets.push_back(at);
  }
  return offsets;
}

}  // namespace strovia::parsers::testing
