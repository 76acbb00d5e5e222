// Test helpers for the capture package: a private temporary directory
// removed at the end of the test, file and link creation, fixed environments
// and a scoped change of one process variable. Header-only, for tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/env_testing.h"
#include "core/base/path.h"
#include "core/capture/source_config.h"
#include "tests/support/temp_dir.h"

namespace strovia::capture::testing {

// Paths below it come out cleaned ("a/../b" is "b"), as these tests expect.
class TempDir : public ::strovia::testsupport::TempDir {
 public:
  std::string Path(std::string_view relative) const {
    return base::filepath::Join(path(), relative);
  }
};

// Sets a file's modification time to `sec` seconds and `nsec` nanoseconds
// after the epoch (negative: before it).
inline bool SetMtime(const std::string& path, int64_t sec, int64_t nsec = 0) {
  decltype(::stat::st_mtim) times[2];
  times[0].tv_sec = sec;
  times[0].tv_nsec = nsec;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// A fixed environment: only the given variables are set.
inline Getenv MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using base::testing::ScopedEnv;

}  // namespace strovia::capture::testing
