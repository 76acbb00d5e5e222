// For tests: a private temporary directory.
#pragma once

#include <string>
#include <string_view>

namespace strovia::testsupport {

// A directory of its own (mode 0700) under the test's temporary directory
// (TEST_TMPDIR, TMPDIR or /tmp), its path resolved through symbolic links,
// removed with everything in it when the object goes. When it cannot be made
// the constructor throws, which fails the test there and then: a test never
// goes on with a path that is not its own (an empty one would put its files
// in the working directory, the source tree).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "strovia");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below the directory.
  std::string Path(std::string_view relative) const;
  std::string operator/(std::string_view relative) const { return Path(relative); }

  // These make what they name below the directory, with any missing parent
  // directories, and return its full path; a failure fails the test.
  std::string Write(std::string_view relative, std::string_view content = "x") const;
  std::string Mkdir(std::string_view relative) const;
  // A link at `relative` pointing at `target` (taken as given).
  std::string Symlink(std::string_view target, std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace strovia::testsupport
