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

namespace strovia::capture::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "strovia-capture-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view relative) const { return base::filepath::Join(path_, relative); }

  // Writes `content` under the directory, creating parents; the full path.
  std::string Write(std::string_view relative, std::string_view content = "x") const {
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full.string();
  }
  std::string Mkdir(std::string_view relative) const {
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full);
    return full.string();
  }
  // A link at `relative` pointing at `target` (taken as given).
  std::string Symlink(std::string_view target, std::string_view relative) const {
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::filesystem::create_symlink(target, full);
    return full.string();
  }

 private:
  std::string path_;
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
