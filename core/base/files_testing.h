// For tests: a private temporary directory and whole-file reads and writes
// that fail the test instead of returning errors.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/support/temp_dir.h"

namespace strovia::base::testing {

using TempDir = ::strovia::testsupport::TempDir;

// While alive, no write of this process can grow a file (writes fail with
// "file too large", as a full disk would fail them), for root as well as
// for anyone else. Keep it around the one call under test: it holds for the
// whole process.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = saved_;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ADD_FAILURE() << "setrlimit failed";
  }
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  NoFileGrowth(const NoFileGrowth&) = delete;
  NoFileGrowth& operator=(const NoFileGrowth&) = delete;

 private:
  struct rlimit saved_ = {};
  sighandler_t old_handler_ = SIG_DFL;
};

// While alive, WriteFileAtomic of `path` fails at its write step as a full
// disk would fail it ("write <path>.tmp: no space left on device"); other
// paths are written as usual.
class FailAtomicWrite {
 public:
  explicit FailAtomicWrite(std::string path) {
    SetAtomicWriteFaultForTesting([path = std::move(path)](std::string_view target) -> Status {
      if (target != path) return Ok();
      return Fail(ErrnoError("write", path + ".tmp", ENOSPC));
    });
  }
  ~FailAtomicWrite() { SetAtomicWriteFaultForTesting(nullptr); }
  FailAtomicWrite(const FailAtomicWrite&) = delete;
  FailAtomicWrite& operator=(const FailAtomicWrite&) = delete;
};

inline std::string MustRead(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

inline void MustWrite(const std::string& path, std::string_view text) {
  ASSERT_TRUE(WriteFile(path, text).has_value()) << path;
}

// Whether some process holds a shared flock on the file, read from the
// kernel's lock table. Tests that wait for another thread or process to take
// a shared lock use it: probing with a lock of their own could win the lock
// in the instant before the holder and make the holder fail.
inline bool SharedFlockHeld(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("FLOCK") != std::string::npos && line.find("READ") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace strovia::base::testing
