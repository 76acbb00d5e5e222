/*
 * Checks TempDir on the real file system, and RunCaptured as well. One test keeps a copy of the
 * directory's path past the object's life, to see it filled and then gone; another points
 * TEST_TMPDIR at places where mkdtemp must fail. The last runs a function that writes to two
 * streams and returns a status.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/base/env_testing.h"
#include "tests/support/command.h"

namespace strovia::testsupport {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TempDirTest, APrivateDirectoryGoneWithEverythingInIt) {
  std::string kept;
  {
    TempDir dir("support");
    kept = dir.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(fs::path(kept).is_absolute());
    // rfind from position 0 can match only at the start, so 0 means the name begins with the
    // prefix; mkdtemp picks the characters after it.
    EXPECT_EQ(fs::path(kept).filename().string().rfind("support-", 0), 0u) << kept;
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(dir.Path("a/./b"), kept + "/a/./b");  // as given, not cleaned
    EXPECT_EQ(dir / "c", kept + "/c");
    EXPECT_EQ(dir.Path(""), kept);
    const std::string file = dir.Write("deep/er/f.txt", "text");
    EXPECT_EQ(file, kept + "/deep/er/f.txt");
    EXPECT_EQ(Slurp(file), "text");
    EXPECT_TRUE(fs::is_directory(dir.Mkdir("m/n")));
    const std::string link = dir.Symlink(file, "l/link");
    EXPECT_EQ(fs::read_symlink(link), file);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, NoDirectoryFailsTheTestInsteadOfGivingAnotherPath) {
  struct Case {
    const char* name;
    std::string tmpdir;
  } cases[] = {
      {"missing parent", "/nonexistent/strovia-tmp/"},
      {"a file as parent", std::string(STROVIA_SOURCE_DIR) + "/CMakeLists.txt/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before TempDir is constructed, since its constructor asks for the test directory; the
    // second value has a file where a directory is needed.
    base::testing::ScopedEnv test_tmpdir("TEST_TMPDIR", c.tmpdir);
    EXPECT_THROW(TempDir dir, std::runtime_error);
  }
}

TEST(RunCapturedTest, StatusAndEachStreamApart) {
  const Captured got = RunCaptured([](std::ostream& out, std::ostream& err) {
    out << "to out";
    err << "to err";
    return 3;
  });
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.out, "to out");
  EXPECT_EQ(got.err, "to err");
}

}  // namespace
}  // namespace strovia::testsupport
