// A token written on the command line never comes back in a command's
// output, however it is misplaced: over every command that takes --token
// (and the share preview beside them), as a user runs them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/credentials/redacted_args.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

constexpr char kEchoSecret[] = "tok-SECRET-7f3a";

// The ways a token ends up where a command does not take it.
std::vector<Args> Misplacements(const Args& command, const Args& valid) {
  const std::string s = kEchoSecret;
  auto with = [&](const Args& before, const Args& after) {
    Args out = command;
    out.insert(out.end(), before.begin(), before.end());
    out.insert(out.end(), valid.begin(), valid.end());
    out.insert(out.end(), after.begin(), after.end());
    return out;
  };
  return {
      with({}, {"--token=" + s}),
      with({}, {"-token=" + s}),
      with({"--token=" + s}, {}),
      with({}, {"STROVIA_CLOUD_TOKEN=" + s}),
      // The token flag swallowed as another flag's value leaves the token
      // standing alone.
      with({}, {"--data-dir", "--token", s}),
      with({}, {"--token", s, "extra"}),
      with({}, {"-token", s}),
      // Taken as the token: it goes to the cloud, not to the terminal.
      with({}, {"--token", s}),
  };
}

TEST(TokenEcho, NoCommandShowsAMisplacedToken) {
  clibase::testing::TempDir tmp;
  clibase::testing::ScopedEnv home("HOME", tmp / "home");
  clibase::testing::ScopedEnv data("STROVIA_DATA_DIR", tmp / "data");
  clibase::testing::ScopedEnv backend("STROVIA_CREDENTIALS_BACKEND", "file");
  clibase::testing::ScopedEnv token("STROVIA_CLOUD_TOKEN", std::nullopt);
  // Where a command goes on to call the cloud, it finds nobody listening.
  clibase::testing::ScopedEnv endpoint("STROVIA_CLOUD_ENDPOINT", "http://127.0.0.1:1");
  // A data directory swallowed as "--token" lands in the scratch directory.
  clibase::testing::ScopedCwd cwd(tmp.path());

  const std::vector<std::pair<Args, Args>> commands = {
      {{"machines", "list"}, {}},
      {{"machines", "rename"}, {"m1", "--label", "laptop"}},
      {{"machines", "revoke"}, {"m1"}},
      {{"pull"}, {"s1"}},
      {{"share", "publish"}, {"s1"}},
      {{"share", "revoke"}, {"slug1"}},
      {{"share", "preview"}, {"s1", "--out", tmp / "preview"}},
      {{"restore"}, {"--preview"}},
      {{"sync", "run"}, {}},
      {{"setup-backup", "list"}, {}},
      {{"setup-backup", "preview"}, {"--root", tmp / "home"}},
  };
  for (const auto& [command, valid] : commands) {
    for (const Args& args : Misplacements(command, valid)) {
      SCOPED_TRACE(::testing::PrintToString(args));
      testsupport::Captured got = testsupport::RunCaptured(
          [&](std::ostream& out, std::ostream& err) { return cli::Run(args, out, err); });
      EXPECT_EQ(got.out.find("SECRET"), std::string::npos) << got.out;
      EXPECT_EQ(got.err.find("SECRET"), std::string::npos) << got.err;
    }
  }
}

// The hand-parsed commands name the argument they refuse, with the token's
// value replaced.
TEST(TokenEcho, RefusedArgumentsAreNamedRedacted) {
  clibase::testing::TempDir tmp;
  clibase::testing::ScopedEnv data("STROVIA_DATA_DIR", tmp / "data");
  const std::string s = kEchoSecret;
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"machines", "list", "--token=" + s},
       "machines list failed: unknown flag \"--token=<redacted>\"\n"},
      {{"pull", "s1", "-token=" + s}, "pull failed: unknown flag \"-token=<redacted>\"\n"},
      {{"pull", "s1", "--data-dir", "--token", s},
       "pull failed: unexpected argument \"<redacted>\"\n"},
      {{"share", "publish", "s1", "--token=" + s},
       "share publish failed: unexpected argument \"--token=<redacted>\"\n"},
      {{"share", "publish", "--token=" + s},
       "share publish failed: unexpected argument \"--token=<redacted>\"\n"},
      {{"share", "publish", "-token", s, "s1"},
       "share publish failed: unexpected argument \"<redacted>\"\n"},
      {{"share", "revoke", "slug1", "-token=" + s},
       "share revoke failed: unexpected argument \"-token=<redacted>\"\n"},
      {{"share", "preview", "s1", "--out", tmp / "p", "--token=" + s},
       "share preview failed: unexpected argument \"--token=<redacted>\"\n"},
      // Other arguments are named as written.
      {{"share", "publish", "s1", "--tokens", "x"},
       "share publish failed: unexpected argument \"--tokens\"\n"},
      {{"pull", "s1", "--token-file=x"}, "pull failed: unknown flag \"--token-file=x\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testsupport::Captured got = testsupport::RunCaptured(
        [&](std::ostream& out, std::ostream& err) { return cli::Run(c.args, out, err); });
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(TokenEcho, QuotedArgument) {
  struct Case {
    Args args;
    size_t i;
    std::string want;
  } cases[] = {
      {{"--token=abc"}, 0, "\"--token=<redacted>\""},
      {{"---Token=abc"}, 0, "\"---Token=<redacted>\""},
      {{"cloud_token=a=b"}, 0, "\"cloud_token=<redacted>\""},
      {{"--token", "abc"}, 1, "\"<redacted>\""},
      {{"-access-token", "abc"}, 1, "\"<redacted>\""},
      {{"--token=x", "abc"}, 1, "\"abc\""},  // the flag held its own value
      {{"token", "abc"}, 1, "\"abc\""},      // a word, not a flag
      {{"--tokens=abc"}, 0, "\"--tokens=abc\""},
      {{"--label=a\tb"}, 0, "\"--label=a\\tb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(credentials::quotedArgument(c.args, c.i), c.want);
  }
}

}  // namespace
}  // namespace strovia::cli
