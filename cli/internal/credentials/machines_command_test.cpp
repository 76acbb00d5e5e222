/*
 * Checks the machines command in two layers: first the argument parser by itself, on accepted and
 * refused argument lists, then the whole command for its status and both output streams. The
 * command cases all stop at help, a usage error or a missing login, so none of them gets as far as
 * a cloud call. Environment variables are set for each test through scoped objects, because the
 * parser reads its defaults from them.
 */
#include "cli/internal/credentials/machines_command.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/credentials/test_support.h"
#include "core/base/env_testing.h"
#include "tests/support/command.h"

namespace strovia::credentials {
namespace {

using base::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseMachineCommandArgsTest, ReadsFlagsAndPositionalsByHand) {
  // Known values for both variables let the cases tell a default from a flag: "tok-env" in a
  // result means that no --token was taken.
  ScopedEnv endpoint("STROVIA_CLOUD_ENDPOINT", "https://env.example.test");
  ScopedEnv token("STROVIA_CLOUD_TOKEN", "tok-env");
  // `want` lists its fields in the order of MachineCommand: data dir, endpoint, token, machine id,
  // label. In the third case --label swallows "--token" as its value, so " m1 " is left as the
  // positional and the token still comes from the environment. Only the id and label are trimmed;
  // the other flag values keep their blanks.
  struct Case {
    std::string name, sub;
    CommandArgs args;
    MachineCommand want;
  } cases[] = {
      {"the environment and the default data dir",
       "list",
       {},
       {"/d", "https://env.example.test", "tok-env", "", ""}},
      {"flags win and keep their values as given",
       "list",
       {"--endpoint", " https://x.test/ ", "--token", " t ", "--data-dir", " /e "},
       {" /e ", " https://x.test/ ", " t ", "", ""}},
      {"a flag takes the next argument whatever it looks like",
       "rename",
       {"--label", "--token", " m1 "},
       {"/d", "https://env.example.test", "tok-env", "m1", "--token"}},
      {"the label is trimmed",
       "rename",
       {"m1", "--label", "  Work laptop "},
       {"/d", "https://env.example.test", "tok-env", "m1", "Work laptop"}},
      {"revoke needs no label",
       "revoke",
       {"a/b c"},
       {"/d", "https://env.example.test", "tok-env", "a/b c", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMachineCommandArgs(c.sub, c.args, "/d");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->DataDir, c.want.DataDir);
    EXPECT_EQ(got->Endpoint, c.want.Endpoint);
    EXPECT_EQ(got->Token, c.want.Token);
    EXPECT_EQ(got->MachineID, c.want.MachineID);
    EXPECT_EQ(got->Label, c.want.Label);
  }
}

// Each list breaks one rule, and the message shows which check caught it. Mistakes found while
// reading arguments come first: "m1 --token" fails on the missing value although its machine id is
// fine. The two "=" cases with a token make sure the message hides what follows the sign.
TEST(ParseMachineCommandArgsTest, Refusals) {
  struct Case {
    std::string sub;
    CommandArgs args;
    std::string error;
  } cases[] = {
      {"list", {"--help"}, "usage requested"},
      {"list", {"-h"}, "usage requested"},
      {"list", {"m1"}, "list does not accept a machine id"},
      {"rename", {"a", "b", "--label", "x"}, "machine id is required"},
      {"revoke", {}, "machine id is required"},
      {"revoke", {"  "}, "machine id is required"},
      {"rename", {"m1", "--label", "   "}, "--label is required"},
      {"rename", {"m1"}, "--label is required"},
      {"revoke", {"m1", "--token"}, "--token requires a value"},
      {"list", {"--endpoint"}, "--endpoint requires a value"},
      {"list", {"--data-dir"}, "--data-dir requires a value"},
      {"rename", {"m1", "--label"}, "--label requires a value"},
      {"rename", {"m1", "--label=x"}, "unknown flag \"--label=x\""},
      {"list", {"-endpoint", "x"}, "unknown flag \"-endpoint\""},
      // A token typed in the "=" form is not echoed back.
      {"list", {"--token=tok-SECRET"}, "unknown flag \"--token=<redacted>\""},
      {"list", {"-token=tok-SECRET"}, "unknown flag \"-token=<redacted>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parseMachineCommandArgs(c.sub, c.args, "/d");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

using Outcome = testsupport::Captured;

// Runs the command with its streams captured. The default data dir does not exist, so a case that
// gets as far as resolving a login passes its own --data-dir.
Outcome Machines(const CommandArgs& args) {
  return testsupport::RunCaptured([&](std::ostream& out, std::ostream& err) {
    return runMachinesWith(args, out, err, {.DefaultDataDir = "/nonexistent"});
  });
}

TEST(RunMachinesTest, HelpUsageAndTheMissingLogin) {
  // The environment is fixed first, so that an endpoint or token from the developer's shell cannot
  // satisfy the cases that expect a missing login.
  ScopedEnv endpoint("STROVIA_CLOUD_ENDPOINT", std::nullopt);
  ScopedEnv token("STROVIA_CLOUD_TOKEN", std::nullopt);
  ScopedEnv backend("STROVIA_CREDENTIALS_BACKEND", "file");
  std::ostringstream help;
  printMachinesHelp(help);
  EXPECT_EQ(help.str(),
            "Strovia Cloud machines are independently named and revocable.\n\n"
            "Usage:\n"
            "  strovia machines list [--endpoint <url>] [--token <token>] [--data-dir <path>]\n"
            "  strovia machines rename <machine-id> --label <label> [cloud flags]\n"
            "  strovia machines revoke <machine-id> [cloud flags]\n");

  testing::TempDir tmp;
  // "--help" as the first argument is a request, with status 0 and the text on `out`; after a
  // subcommand it is a usage error with status 2 and no help text. The last two cases each give
  // half of a login, one the token and the other the endpoint, and both end with status 1.
  struct Case {
    CommandArgs args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 0, help.str(), ""},
      {{"help"}, 0, help.str(), ""},
      {{"--help"}, 0, help.str(), ""},
      {{"lst"}, 2, "", "machines failed: unknown subcommand \"lst\"\n" + help.str()},
      {{"list", "--help"}, 2, "", "machines list failed: usage requested\n"},
      {{"rename", "m1", "--label", " "}, 2, "", "machines rename failed: --label is required\n"},
      // A token alone, with no endpoint anywhere, is no login.
      {{"list", "--token", "tok-SECRET", "--data-dir", tmp.path()},
       1,
       "",
       "machines list failed: login required (run strovia login or provide --endpoint and "
       "--token)\n"},
      {{"revoke", "m1", "--endpoint", "https://x.test", "--data-dir", tmp.path()},
       1,
       "",
       "machines revoke failed: login required (run strovia login or provide --endpoint and "
       "--token)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = Machines(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    // Matters for the case that passes a token on the command line: the failure message must not
    // repeat it.
    EXPECT_THAT(got.err, Not(HasSubstr("tok-SECRET")));
  }
}

}  // namespace
}  // namespace strovia::credentials
