/*
 * Tests loading, creating and inspecting the token file against real directories, modes and
 * threads. Each test builds its own paths below the fixture's temporary root, puts the file or
 * directory into a chosen state, calls the function and then looks at both the result and what is
 * left on disk. The second look matters as much as the first, because loading must not alter an
 * existing file and inspection must not create one.
 */
#include "cli/internal/apiserve/token.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "tests/support/temp_dir.h"

namespace strovia::apiserve {
namespace {

namespace fs = std::filesystem;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }

  mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits, so that the result compares directly with literals such as 0600.
    return st.st_mode & 0777;
  }
  void WriteToken(const std::string& dir, std::string_view content, mode_t mode) {
    ASSERT_TRUE(base::MkdirAll(dir).has_value());
    const std::string path = TokenPath(dir);
    ASSERT_TRUE(base::WriteFile(path, content).has_value());
    // The mode is set after the write: chmod is not subject to the umask, and a file already at
    // 0400 could not be opened for writing by an ordinary owner.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  testsupport::TempDir tmp_;
  std::string root_;
};

// The path has three missing levels, so the first load must create the ancestors as well as the
// data directory and the file.
TEST_F(TokenTest, CreatesPrivateDirectoryAndFileOnceThenReadsTheSameToken) {
  const std::string dir = root_ + "/a/b/data";
  auto token = LoadOrCreateToken(dir);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(ModeOf(root_ + "/a"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(TokenPath(dir)), 0600u);
  EXPECT_EQ(base::ReadFile(TokenPath(dir)).value(), *token + "\n");

  // An equal token alone would also pass if the file were written again with the same text; the
  // unchanged modification time shows that the second load only read it.
  const auto before = fs::last_write_time(TokenPath(dir));
  auto again = LoadOrCreateToken(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(fs::last_write_time(TokenPath(dir)), before);

  // A token that was constant or shared between directories would fail here.
  auto other = LoadOrCreateToken(root_ + "/other");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *token);
}

TEST_F(TokenTest, ReadsExistingFilesByTheirContentAndMode) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string want_token;  // empty: a failure is expected
    // Null when the load must succeed. Otherwise the sentinel, compared by identity and by
    // message, so that added context around it would fail the test.
    const base::Error* want_error;
  };
  // The 0620 row lets nobody else read the token and must still fail: one bit under 077 is enough.
  // The 0400 row shows that the owner needs no write permission.
  const std::vector<Case> cases = {
      {"blanks and blank lines around", "\n  \t tok-en \n\n", 0600, "tok-en", nullptr},
      {"any text is accepted", "short", 0600, "short", nullptr},
      {"read-only owner", "ro-token\n", 0400, "ro-token", nullptr},
      {"group readable", "good-token\n", 0640, "", &ErrTokenFilePermissions},
      {"other readable", "good-token\n", 0604, "", &ErrTokenFilePermissions},
      {"group writable only", "good-token\n", 0620, "", &ErrTokenFilePermissions},
      {"white space only", " \n\t\n", 0600, "", &ErrTokenFileEmpty},
      {"nothing", "", 0600, "", &ErrTokenFileEmpty},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps one row's file from being found by the next.
    const std::string dir = root_ + "/case" + std::to_string(i++);
    WriteToken(dir, c.content, c.mode);
    auto got = LoadOrCreateToken(dir);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want_token);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.want_error)) << got.error().message();
      EXPECT_EQ(got.error().message(), c.want_error->message());
    }
    // Never repaired nor rewritten.
    EXPECT_EQ(ModeOf(TokenPath(dir)), c.mode);
    EXPECT_EQ(base::ReadFile(TokenPath(dir)).value(), c.content);
  }
}

// Provokes a failure at three different steps, making the directory, reading and creating the
// file, and tells them apart by the prefix of the message.
TEST_F(TokenTest, ReportsCreationAndReadFailuresWithTheirContext) {
  // A data directory below a regular file cannot be made.
  ASSERT_TRUE(base::WriteFile(root_ + "/file", "x").has_value());
  auto under_file = LoadOrCreateToken(root_ + "/file/data");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_TRUE(base::HasPrefix(under_file.error().message(), "create token parent: "))
      << under_file.error().message();

  // A directory named api-token passes the status query but cannot be read.
  ASSERT_TRUE(base::MkdirAll(root_ + "/dirtoken/api-token").has_value());
  // Mode 0700 has no group or other bit, so the permission test passes and the failure comes from
  // the read.
  ASSERT_EQ(::chmod((root_ + "/dirtoken/api-token").c_str(), 0700), 0);
  auto dir_token = LoadOrCreateToken(root_ + "/dirtoken");
  ASSERT_FALSE(dir_token.has_value());
  EXPECT_TRUE(base::HasPrefix(dir_token.error().message(), "read token file: "))
      << dir_token.error().message();

  if (::geteuid() != 0) {  // root writes anywhere
    ASSERT_TRUE(base::MkdirAll(root_ + "/locked").has_value());
    // With 0500 the owner can look up the missing file but cannot add one, so the load gets past
    // the read and the directory step and fails at the exclusive open.
    ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0500), 0);
    auto locked = LoadOrCreateToken(root_ + "/locked");
    ASSERT_FALSE(locked.has_value());
    EXPECT_TRUE(base::HasPrefix(locked.error().message(), "create token file: "))
        << locked.error().message();
    EXPECT_TRUE(base::Is(locked.error(), base::ErrPermission));
    ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0700), 0);
  }
}

TEST_F(TokenTest, RacingCreatorsAgreeOnOneToken) {
  const std::string dir = root_ + "/race";
  // Each slot starts with an error that is not ErrTokenFileEmpty, so a slot left unfilled by its
  // thread fails the check at the end.
  std::vector<base::Result<std::string>> results(8, base::Fail(base::NewError("unset")));
  std::vector<std::thread> threads;
  // Each thread assigns only its own element and the vector is not resized meanwhile, so the
  // results need no lock; they are read after the joins.
  for (auto& r : results) threads.emplace_back([&r, &dir] { r = LoadOrCreateToken(dir); });
  for (auto& t : threads) t.join();

  const std::string stored(base::TrimSpace(base::ReadFile(TokenPath(dir)).value()));
  ASSERT_EQ(stored.size(), 43u);
  for (const auto& r : results) {
    if (r.has_value()) {
      EXPECT_EQ(*r, stored);
    } else {
      // A loser may read the winner's file before its content is written.
      EXPECT_TRUE(base::Is(r.error(), ErrTokenFileEmpty)) << r.error().message();
    }
  }
}

TEST_F(TokenTest, InspectionReportsTheFileWithoutCreatingIt) {
  const std::string missing_dir = root_ + "/missing";
  TokenFileInspection missing = InspectTokenFile(missing_dir);
  EXPECT_EQ(missing.path, missing_dir + "/api-token");
  EXPECT_FALSE(missing.exists);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(base::Is(*missing.error, base::ErrNotExist));
  // Looking must not create the data directory either.
  EXPECT_FALSE(fs::exists(missing_dir));

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool is_private;
    bool empty;
  };
  // The rows vary privacy and content separately, to show that a file with loose permissions still
  // has its content examined.
  const std::vector<Case> cases = {
      {"good", "token\n", 0600, true, false},
      {"insecure but fine content", "token\n", 0640, false, false},
      {"other bits", "token\n", 0604, false, false},
      {"blank", "  \n", 0600, true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/inspect" + std::to_string(i++);
    WriteToken(dir, c.content, c.mode);
    TokenFileInspection got = InspectTokenFile(dir);
    EXPECT_TRUE(got.exists);
    EXPECT_EQ(got.is_private, c.is_private);
    EXPECT_EQ(got.empty, c.empty);
    EXPECT_FALSE(got.error.has_value());
  }

  // A directory in the file's place passes the status query but fails the read, so exists, empty
  // and error are all set together.
  ASSERT_TRUE(base::MkdirAll(root_ + "/unreadable/api-token").has_value());
  TokenFileInspection unreadable = InspectTokenFile(root_ + "/unreadable");
  EXPECT_TRUE(unreadable.exists);
  EXPECT_TRUE(unreadable.empty);
  EXPECT_TRUE(unreadable.error.has_value());

  // An empty directory must give a relative name; a leading slash would point at the root of the
  // file system.
  EXPECT_EQ(TokenPath(""), "api-token");
}

}  // namespace
}  // namespace strovia::apiserve
