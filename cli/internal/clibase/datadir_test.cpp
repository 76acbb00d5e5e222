/*
 * Checks the data directory helpers against scratch directories, with HOME, STROVIA_DATA_DIR and
 * the working directory changed only for a scope. The link tests build real symbolic links on
 * disk, while the alias test also reads the host's own /tmp and /var and derives its expectation
 * from them, so it holds on macOS and elsewhere.
 */
#include "cli/internal/clibase/datadir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"

namespace strovia::clibase {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DefaultDataDirTest, EnvironmentThenHomeThenWorkingDirectory) {
  struct Case {
    // std::nullopt leaves the variable unset and "" sets it to an empty text; the rows expect the
    // same result from both.
    std::optional<std::string> env, home;
    std::string want;
  } cases[] = {
      {"/srv/strovia", "/home/u", "/srv/strovia"},
      {"  ~/x/../y  ", "/home/u", "~/x/../y"},  // trimmed, otherwise as typed
      {"   ", "/home/u", "/home/u/.strovia"},
      {"", "/home/u/", "/home/u/.strovia"},
      {std::nullopt, "/home/u", "/home/u/.strovia"},
      {std::nullopt, "", ".local/strovia"},
      {std::nullopt, std::nullopt, ".local/strovia"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.home.value_or("<unset>"));
    ScopedEnv env("STROVIA_DATA_DIR", c.env);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(defaultDataDir(), c.want);
  }
}

TEST(ResolveServicePathTest, TrimExpandAbsoluteClean) {
  TempDir tmp;
  // Relative inputs resolve against the scratch directory, so the expected texts can be built from
  // tmp.path(); "~other/x" is among them, since a tilde followed by a name is not expanded.
  ScopedCwd cwd(tmp.path());
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {" ~/x ", "/home/u/x"},
      {"~/a/../b//c/.", "/home/u/b/c"},
      {"~other/x", tmp.path() + "/~other/x"},
      {"rel/dir/", tmp.path() + "/rel/dir"},
      {"/abs/./d/", "/abs/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = resolveServicePath(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (const char* blank : {"", "  \t\n"}) {
    auto got = resolveServicePath(blank);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "path is required");
  }
}

TEST(ResolveServicePathTest, UnknownHomeKeepsTheTilde) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  // With HOME unset the tilde stays as an ordinary directory name, which makes the path relative
  // to the working directory.
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(*resolveServicePath("~/x"), tmp.path() + "/~/x");
}

TEST(RejectSymlinkPathComponentsTest, RefusesLinksInThePath) {
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "real/sub").has_value());
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("private/tmp", (tmp / "tmp").c_str()), 0);  // an alias only at "/tmp"
  // The walk starts at the root, so the accepted rows also need the directories above tmp to hold
  // no link but a trusted alias. An error names the link itself, not the whole path: link/sub/data
  // reports link.
  struct Case {
    std::string path;
    std::string error;  // "" when accepted
  } cases[] = {
      {tmp / "real/sub/data", ""},
      {tmp / "missing/link/data", ""},  // stops at the first missing component
      {tmp / "real/sub", ""},
      {tmp / "link", "data directory path contains symbolic link " + (tmp / "link")},
      {tmp / "link/sub/data", "data directory path contains symbolic link " + (tmp / "link")},
      {tmp / "tmp/data", "data directory path contains symbolic link " + (tmp / "tmp")},
      {"/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = rejectSymlinkPathComponents(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(TrustedDarwinSystemPathAliasTest, OnlyTheTwoSystemAliases) {
  TempDir tmp;
  ASSERT_EQ(::symlink("private/var", (tmp / "var").c_str()), 0);
  EXPECT_FALSE(trustedDarwinSystemPathAlias(tmp / "var"));  // right target, wrong place
  EXPECT_FALSE(trustedDarwinSystemPathAlias("/etc"));
  // On this system "/tmp" and "/var" are what they are; only a link with the
  // exact target would be trusted.
  for (const char* path : {"/tmp", "/var"}) {
    char buf[64];
    const ssize_t n = ::readlink(path, buf, sizeof buf);
    // readlink writes no terminating zero, so the length comes from n. A path that is missing or
    // is no link gives -1 and thus "", which never equals "private/tmp", so the expected answer is
    // false.
    const std::string target = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    EXPECT_EQ(trustedDarwinSystemPathAlias(path), target == std::string("private") + path) << path;
  }
}

}  // namespace
}  // namespace strovia::clibase
