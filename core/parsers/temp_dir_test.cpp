// Where the parsers' scratch directories are made: the system's temporary
// directory, or the innermost scratch root of the calling thread.
#include "core/parsers/temp_dir.h"

#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/parsers/parsers_testing.h"

namespace strovia::parsers {
namespace {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", system_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // The directory a new ScopedTempDir lies in, checked to be gone once it
  // is destroyed.
  static std::string MadeIn() {
    auto dir = ScopedTempDir::Create("strovia-test-");
    EXPECT_TRUE(dir) << dir.error().message();
    if (!dir) return "";
    const std::string path = dir->path();
    EXPECT_TRUE(base::filepath::Base(path).starts_with("strovia-test-")) << path;
    { const ScopedTempDir gone = std::move(*dir); }
    EXPECT_FALSE(*base::Exists(path)) << path;
    return base::filepath::Dir(path);
  }

  testing::TempDir system_;
  testing::TempDir roots_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(TempDirTest, TheInnermostRootOfTheCallingThreadHoldsIt) {
  const std::string outer_dir = roots_.Path("outer/made/when/needed");
  const std::string inner_dir = roots_.Path("inner");
  EXPECT_EQ(MadeIn(), system_.path());
  {
    const ScratchRoot outer(outer_dir);
    EXPECT_EQ(MadeIn(), outer_dir);
    {
      const ScratchRoot inner(inner_dir);
      EXPECT_EQ(MadeIn(), inner_dir);
      // Another thread keeps to the system's directory.
      std::string elsewhere;
      std::thread([&] { elsewhere = MadeIn(); }).join();
      EXPECT_EQ(elsewhere, system_.path());
    }
    EXPECT_EQ(MadeIn(), outer_dir);
  }
  EXPECT_EQ(MadeIn(), system_.path());
}

}  // namespace
}  // namespace strovia::parsers
