// `machines` as a user runs it against the cloud: the account's machines
// listed with their last contact, renamed and revoked, and what the command
// says when the cloud refuses.
#include <httplib.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/cloud_e2e.h"

namespace strovia::e2e {
namespace {

using ::testing::MatchesRegex;

// The whole of stderr after the command's own prefix, final newline included, so the test can
// compare for equality instead of searching for a phrase.
const std::string kLoginRequired =
    "login required (run strovia login or provide --endpoint and --token)\n";

// The machine reports in as the daemon's heartbeat does.
void Heartbeat(const CloudStandinProcess& cloud, const std::string& token,
               const std::string& machine_id) {
  // Speaks to the cloud directly, not through the program, so a machine with no data directory of
  // its own can report in.
  httplib::Client client(cloud.url());
  // The id is pasted into the JSON unescaped, so it must hold no quote or backslash.
  auto res = client.Post("/v1/agents/heartbeat", {{"Authorization", "Bearer " + token}},
                         R"({"machineId":")" + machine_id + R"("})", "application/json");
  // `res` is empty when no answer came at all, so it is tested before its status is read. A failed
  // ASSERT returns only from this helper; the calling test goes on.
  ASSERT_TRUE(res && res->status == 204);
}

TEST(MachinesE2E, ListRenameAndRevokeTheAccountsMachines) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine laptop("laptop");

  Result none = laptop.Run({"machines", "list"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "machines list failed: " + kLoginRequired);

  laptop.Login(cloud);
  const std::string me = laptop.MachineID();
  // A second machine of the account that has reported in.
  const std::string desk = "machine_zz-desk";
  const std::string desk_token = cloud.Token(desk);
  Heartbeat(cloud, desk_token, desk);

  Result listed = laptop.Run({"machines", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  const std::string seconds = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
  // MatchesRegex must cover the whole output, so this also proves that no third machine is listed.
  // The laptop shows `never` although it has logged in and is asking right now: neither counts as
  // contact, while the desk's heartbeat does. The laptop's label is left open because this test
  // has not set it yet.
  EXPECT_THAT(listed.out, MatchesRegex(me + "\t[^\t]+\tactive\tlast_seen=never\n" + desk + "\t" +
                                       desk + "\tactive\tlast_seen=" + seconds + "\n"));

  Result renamed = laptop.Run({"machines", "rename", me, "--label", "  Work laptop  "});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  // The spaces around the label are trimmed and the inner one stays: "  Work laptop  " becomes
  // "Work laptop", here and in the later listing.
  EXPECT_EQ(renamed.out, "renamed " + me + " to Work laptop\n");

  Result revoked = laptop.Run({"machines", "revoke", desk});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked " + desk + " (" + desk + ")\n");

  Result after = laptop.Run({"machines", "list"});
  EXPECT_EQ(after.status, 0) << after.err;
  // A revoked machine is not dropped from the list: its state changes and its last contact is
  // kept.
  EXPECT_THAT(after.out, MatchesRegex(me + "\tWork laptop\tactive\tlast_seen=never\n" + desk +
                                      "\t" + desk + "\trevoked\tlast_seen=.*Z\n"));
  // The revoked machine's own credential is refused from then on.
  Result from_desk = RunStrovia({"machines", "list", "--endpoint", cloud.url(), "--token",
                                 desk_token, "--data-dir", laptop.path("desk-data")},
                                laptop.env());
  // That run had the desk's token from the flags and a data directory apart from the laptop's, so
  // the refusal is for the desk's credential and not for the laptop's stored login.
  EXPECT_EQ(from_desk.status, 1);
  EXPECT_EQ(from_desk.err,
            "machines list failed: /v1/machines returned status 401: this machine was revoked\n");
  ExpectNotShown(from_desk, desk_token);
}

TEST(MachinesE2E, ARevokedMachineIsToldWhatLetsItSignInAgain) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine laptop("laptop"), desk("desk");
  // Both machines sign in to the same account, which is what lets the laptop revoke the desk.
  laptop.Login(cloud);
  desk.Login(cloud);
  const std::string desk_id = desk.MachineID();
  ASSERT_EQ(laptop.Run({"machines", "revoke", desk_id}).status, 0);

  Result refused = desk.Run({"login", "--endpoint", cloud.url()});
  EXPECT_EQ(refused.status, 1);
  const std::string identity = desk.data() + "/machine.json";
  // The parentheses around the id are escaped to stand for themselves. The message has to name the
  // exact id and the full path of the file to move, because the next step does just what it says.
  EXPECT_THAT(
      refused.err,
      MatchesRegex("login failed: machine \"[^\"]+\" \\(" + desk_id +
                   "\\) was revoked in Strovia Cloud, which refuses its logins; to sign in "
                   "from this data directory again, move " +
                   identity + " aside and run strovia login to register it as a new machine\n"));

  // Doing what it says works; and with the default store on this system the
  // login lands in the file, which login and whoami name.
  ASSERT_EQ(::rename(identity.c_str(), (identity + ".revoked").c_str()), 0);
  desk.env().Unset("STROVIA_CREDENTIALS_BACKEND");
  Result again = desk.Run({"login", "--endpoint", cloud.url()});
  EXPECT_EQ(again.status, 0) << again.err;
  // With machine.json moved away, the login registers a new id; the old one is not brought back to
  // life.
  EXPECT_NE(desk.MachineID(), desk_id);
  const std::string file = "file " + desk.data() + "/credentials.json";
  // The newline in front pins the message to the start of a line.
  EXPECT_THAT(again.out, ::testing::HasSubstr("\ncredentials stored in " + file + "\n"));
  Result who = desk.Run({"whoami"});
  EXPECT_EQ(who.status, 0) << who.err;
  // The group at the front takes up the lines before it, so the `stored:` line has to be the last
  // one whoami prints.
  EXPECT_THAT(who.out, MatchesRegex("(.*\n)*stored: [^ ]+ in " + file + "\n"));
}

TEST(MachinesE2E, RefusalsOfTheCloudAreReported) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine laptop("laptop");
  laptop.Login(cloud);

  // One row is a command and the whole of its stderr. `fault_status` is read only when `fault`
  // names an endpoint. In the first row " a/b c " loses its outer spaces and becomes a%2Fb%20c; an
  // unescaped slash would split the id into two path segments.
  struct Case {
    std::vector<std::string> args;
    std::string fault;  // injected into this endpoint first, when set
    int fault_status;
    std::string err;
  } cases[] = {
      // The id travels as one escaped path segment, as the error shows.
      {{"machines", "revoke", " a/b c "},
       "",
       0,
       "machines revoke failed: /v1/machines/a%2Fb%20c/revoke returned status 404: machine not "
       "found\n"},
      {{"machines", "rename", "machine_gone", "--label", "x"},
       "",
       0,
       "machines rename failed: /v1/machines/machine_gone returned status 404: machine not "
       "found\n"},
      {{"machines", "list"},
       "machines.list",
       500,
       "machines list failed: /v1/machines returned status 500: injected fault\n"},
      {{"machines", "list"},
       "machines.list",
       429,
       "machines list failed: /v1/machines returned status 429: injected fault\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (!c.fault.empty()) cloud.Fault(c.fault, "status", c.fault_status);
    Result r = laptop.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(MachinesE2E, TheEnvironmentsTokenServesWithoutALoginAndIsNeverShown) {
  // Started without --auto-approve, since no login takes place in this test.
  CloudStandinProcess cloud;
  ScratchMachine ci("ci");
  const std::string token = cloud.Token("machine_ci");
  // The endpoint ends in a slash, and the requests must still reach the cloud's paths.
  ci.env().Set("STROVIA_CLOUD_ENDPOINT", cloud.url() + "/").Set("STROVIA_CLOUD_TOKEN", token);

  Result listed = ci.Run({"machines", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The one machine is the one the token was made for. Its label is its id, and using the token
  // does not count as contact.
  EXPECT_EQ(listed.out, "machine_ci\tmachine_ci\tactive\tlast_seen=never\n");
  ExpectNotShown(listed, token);

  // Mistyped token flags and refusals never echo it either.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"machines", "list", "--token=" + token},
        std::vector<std::string>{"machines", "revoke", "nope", "--token", token}}) {
    Result r = ci.Run(args);
    // Only failure is asked for, not a certain status, as one command fails on its flag and the
    // other on an id the cloud does not know.
    EXPECT_NE(r.status, 0);
    // Some error text must be there, or the check for the token would pass on silence.
    EXPECT_NE(r.err, "");
    ExpectNotShown(r, token);
  }
}

}  // namespace
}  // namespace strovia::e2e
