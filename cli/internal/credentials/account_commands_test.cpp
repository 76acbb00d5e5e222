/*
 * Runs the account commands in-process against a scripted cloud, a temporary data directory and a
 * fake clock, then compares exit status, both output streams and what is left on disk. The fixture
 * points the commands' environment at its own directory and clock, and tests change that
 * environment between runs. One helper runs a command and also checks that no secret was printed,
 * so the canned replies and that helper must use the same secret strings. Table tests script new
 * replies for each row; some also use a new directory per row, and then the fixture's directory
 * helpers do not apply.
 */
#include "cli/internal/credentials/account_commands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/credentials/fake_cloud_testing.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/credentials/test_support.h"
#include "core/base/text.h"
#include "core/cloudsync/state.h"
#include "core/machine/history.h"
#include "core/machine/identity.h"

namespace strovia::credentials {
namespace {

using testing::CannedReply;
using testing::FakeCloud;
using testsupport::FakeClock;

// This is 2026-01-02T10:00:00Z, the instant behind the stored times that the whoami test expects.
const base::Time kNow = base::Time::Unix(1767348000);
// The device code is one of the strings Invoke searches the output for. The interval of 5 seconds
// sets how far each wait moves the fake clock.
const char* kStartReply = R"({"deviceCode":"dev-SECRET-42","userCode":"ABCD-EFGH",
    "verificationUri":"https://cloud.example.test/device","expiresInSeconds":600,
    "intervalSeconds":5})";
// Both tokens are also on Invoke's list of secrets. The lifetime of 3600 seconds gives the expiry
// checked after a login.
const char* kApproved = R"({"status":"approved","token":"tok-ACCESS-1234",
    "refreshToken":"tok-REFRESH-5678","expiresInSeconds":3600,
    "principal":{"userId":"user_1","plan":"pro","organizationId":"org_1"}})";

// The initial -1 is none of the commands' exit statuses, so an outcome that was never filled in
// cannot pass for a real one.
struct AccountOutcome {
  int status = -1;
  std::string out, err;
};

// The environment holds a pointer to the clock, and the sleep hook captures the fixture itself, so
// both are usable only while the fixture lives.
class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest() {
    env_.DefaultDataDir = dir_.path();
    env_.Login.Clock = &clock_;
    // Cleared so that a poll interval set in the environment of the test run cannot change the
    // timings expected here.
    env_.Login.PollIntervalEnv.reset();
    // Waiting moves the fake clock instead of blocking, so polling takes no real time and the
    // stored times can be predicted to the second.
    env_.Login.Sleep = [this](const base::Context&, base::Duration d) {
      clock_.Advance(d);
      return base::Ok();
    };
  }

  using Command = int (*)(const CommandArgs&, std::ostream&, std::ostream&,
                          const AccountCommandEnv&);
  // The secrets are searched for in both streams on each run, failed ones included, so a test gets
  // this check without asking for it.
  AccountOutcome Invoke(Command command, const CommandArgs& args) {
    std::ostringstream out, err;
    AccountOutcome r;
    r.status = command(args, out, err, env_);
    r.out = out.str();
    r.err = err.str();
    for (const char* secret : {"tok-ACCESS-1234", "tok-REFRESH-5678", "dev-SECRET-42"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    return r;
  }

  // Reads the file store directly rather than through the default store. An absent login and an
  // unreadable one both come back as nullopt.
  std::optional<Credentials> Stored() {
    auto got = FileStore(dir_.path()).Load();
    if (!got) return std::nullopt;
    return *got;
  }
  // A state that cannot be loaded returns false but also records a failure, so it cannot pass for
  // sync being off.
  bool SyncEnabled() {
    auto s = cloudsync::Load(dir_.path());
    EXPECT_TRUE(s.has_value());
    return s && s->Enabled;
  }
  // Enable works on an existing state, so a disabled one is created first. The assertions end only
  // this helper, not the test that calls it.
  void EnableSync() {
    auto s = cloudsync::EnsureDisabledMigration(dir_.path(), false);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(cloudsync::Enable(dir_.path(), *s, {}, {"source_artifacts"}).has_value());
  }

  testing::TempDir dir_;
  FakeClock clock_{kNow};
  AccountCommandEnv env_;
};

TEST_F(AccountCommandsTest, LoginStoresTheApprovedLoginAndLeavesSyncOff) {
  FakeCloud cloud;
  cloud.Reply("/v1/auth/device/start", {{200, kStartReply}});
  // The replies are used in order, so the command has to poll twice: once while pending, once
  // approved.
  cloud.Reply("/v1/auth/device/poll", {{200, R"({"status":"pending"})"}, {200, kApproved}});
  // Sync is on beforehand, so finding it off at the end shows that login switched it off.
  EnableSync();

  // The added slash and space must be trimmed; the stored endpoint is compared with the plain URL
  // further down.
  AccountOutcome r = Invoke(runLoginWith, {"--endpoint", cloud.url() + "/ "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "to approve this login, open https://cloud.example.test/device and enter code "
            "ABCD-EFGH\n"
            "waiting for approval...\n"
            "logged in as user_1 (plan pro)\n"
            "credentials stored in file " +
                dir_.path() +
                "/credentials.json\n"
                "cloud sync remains disabled; review and confirm it separately\n");
  EXPECT_FALSE(SyncEnabled());

  // The directory starts without an identity, so login creates one. The expected request body is
  // built from the saved file because the id is not known in advance.
  auto identity = machine::Load(machine::Path(dir_.path()));
  ASSERT_TRUE(identity.has_value());
  auto start = cloud.seen("/v1/auth/device/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"clientName":"strovia-cli on )" + identity->Label +
                               R"(","machineId":")" + identity->ID + R"(","machineLabel":")" +
                               identity->Label + R"("})");

  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Endpoint, cloud.url());
  EXPECT_EQ(stored->Token, "tok-ACCESS-1234");
  // Two polls at an interval of 5 seconds put the approval at kNow plus 10 seconds. The token's
  // 3600 seconds count from there, so it expires at kNow plus 3610 seconds.
  EXPECT_EQ(stored->StoredAt, kNow.Add(10 * base::kSecond));
  EXPECT_EQ(stored->ExpiresAt, kNow.Add(10 * base::kSecond + base::kHour));
  EXPECT_EQ(stored->Principal.OrganizationID, "org_1");
}

TEST_F(AccountCommandsTest, LoginFailuresStoreNothing) {
  // What resolves a revoked machine, naming it and its identity file.
  const std::string kRevoked =
      "login failed: machine {label} ({id}) was revoked in Strovia Cloud, which refuses its "
      "logins; to sign in "
      "from this data directory again, move {path} aside and run strovia login to register it as a "
      "new machine\n";
  // The expected text may hold {label}, {id} and {path}, which are filled in after the run.
  struct Case {
    const char* name;
    std::vector<CannedReply> start, poll;
    std::string want_err;
  };
  // The 503 body repeats the device code, so Invoke also proves that a refused reply is not
  // echoed. An expiry of -1 seconds puts the deadline in the past, so that row times out without
  // needing a poll reply. The two revoked rows carry the code in "code" and in "error" alone, and
  // both must give the same advice, while "forbidden" must stay a plain status error.
  const std::vector<Case> cases = {
      {"start without codes",
       {{200, R"({"deviceCode":"dev-SECRET-42","userCode":""})"}},
       {},
       "login failed: device login start returned no codes\n"},
      {"start refused",
       {{503, "dev-SECRET-42"}},
       {},
       "login failed: /v1/auth/device/start returned status 503\n"},
      {"device code expired",
       {{200, kStartReply}},
       {{200, R"({"status":"expired"})"}},
       "login failed: device code expired before approval\n"},
      {"approved without token",
       {{200, kStartReply}},
       {{200, R"({"status":"approved"})"}},
       "login failed: approval returned no token\n"},
      {"timed out",
       {{200, R"({"deviceCode":"d","userCode":"u","expiresInSeconds":-1})"}},
       {},
       "login failed: approval timed out\n"},
      {"machine revoked",
       {{200, kStartReply}},
       {{403,
         R"({"code":"machine_revoked","error":"machine_revoked","message":"this machine was revoked"})"}},
       kRevoked},
      {"machine revoked, told by an older server",
       {{200, kStartReply}},
       {{403, R"({"error":"machine_revoked"})"}},
       kRevoked},
      {"refused for another reason",
       {{200, kStartReply}},
       {{403, R"({"code":"forbidden"})"}},
       "login failed: /v1/auth/device/poll returned status 403\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Reply("/v1/auth/device/start", c.start);
    // Rows that end before the first poll script no reply for it.
    if (!c.poll.empty()) cloud.Reply("/v1/auth/device/poll", c.poll);
    AccountOutcome r = Invoke(runLoginWith, {"--endpoint", cloud.url()});
    EXPECT_EQ(r.status, 1);
    // All rows share the fixture's directory: the first run creates the identity and later ones
    // reuse it. It is loaded after the run because before the first one there is none.
    auto identity = machine::Load(machine::Path(dir_.path()));
    ASSERT_TRUE(identity.has_value());
    std::string want = base::ReplaceAll(c.want_err, "{label}", base::Quote(identity->Label));
    want = base::ReplaceAll(want, "{id}", identity->ID);
    EXPECT_EQ(r.err, base::ReplaceAll(want, "{path}", machine::Path(dir_.path())));
    EXPECT_FALSE(Stored().has_value());
  }
}

// A copy of the data directory found to back up under another copy's id
// registers an id of its own with its sign-in, and takes it only once the
// login is stored: a sign-in that fails leaves the id and the finding.
TEST_F(AccountCommandsTest, ASecondCopySignsInAsAnIDOfItsOwn) {
  const machine::Identity shared = *machine::LoadOrCreate(dir_.path());
  // Stores the finding that login looks up, which is what makes it register a new id.
  ASSERT_TRUE(machine::RecordSecondCopy(dir_.path(), shared.ID, kNow));

  // A sign-in whose poll answers `poll`; the device-start requests it saw.
  std::vector<http::testing::SeenRequest> started;
  // Each sign-in gets its own cloud, so `started` holds only the requests of the latest one.
  auto sign_in = [&](const char* poll) {
    FakeCloud cloud;
    cloud.Reply("/v1/auth/device/start", {{200, kStartReply}});
    cloud.Reply("/v1/auth/device/poll", {{200, poll}});
    AccountOutcome r = Invoke(runLoginWith, {"--endpoint", cloud.url()});
    started = cloud.seen("/v1/auth/device/start");
    return r;
  };

  // The expired sign-in had already sent a fresh id to the cloud, yet the saved identity must
  // still be the shared one.
  EXPECT_EQ(sign_in(R"({"status":"expired"})").status, 1);
  EXPECT_EQ(machine::Load(machine::Path(dir_.path()))->ID, shared.ID);
  EXPECT_TRUE(machine::SecondCopyFound(dir_.path(), shared.ID).has_value());

  AccountOutcome r = sign_in(kApproved);
  ASSERT_EQ(r.status, 0) << r.err;
  const machine::Identity own = *machine::Load(machine::Path(dir_.path()));
  EXPECT_NE(own.ID, shared.ID);
  EXPECT_EQ(own.Label, shared.Label);
  // The id sent at the start of the flow must equal the one saved at its end. Creating a second id
  // between the two would register one machine and back up as another.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].body.find(R"("machineId":")" + own.ID + "\""), std::string::npos)
      << "the id it registered is the one it took";
  EXPECT_NE(r.out.find("machine identity: this copy of the data directory backs up as " + own.ID +
                       " from now on; the other copy keeps " + shared.ID + "\n"),
            std::string::npos)
      << r.out;
  // The id given up stays on record as a former one, and the finding does not carry over to the
  // new id.
  EXPECT_EQ(machine::FormerIDs(dir_.path()), std::vector<std::string>{shared.ID});
  EXPECT_FALSE(machine::SecondCopyFound(dir_.path(), own.ID).has_value());

  // Signed in again, it keeps the id it has.
  AccountOutcome second = sign_in(kApproved);
  // With no finding for its own id, a repeated sign-in neither changes the id nor prints the
  // identity line.
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(machine::Load(machine::Path(dir_.path()))->ID, own.ID);
  EXPECT_EQ(second.out.find("machine identity:"), std::string::npos);
}

// The empty output shows that the refusal comes before the approval prompt. The message names the
// host so the user can see which endpoint was meant.
TEST_F(AccountCommandsTest, LoginRefusesPlainHttpToAnotherHost) {
  AccountOutcome r = Invoke(runLoginWith, {"--endpoint", "http://cloud.example.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "login failed: insecure Cloud endpoint http://cloud.example.test: https is required "
            "except for loopback hosts\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(AccountCommandsTest, UsageErrorsAndBrokenState) {
  // An unknown flag, a value that is not a boolean and a missing value each give status 2, one per
  // command.
  EXPECT_EQ(Invoke(runLoginWith, {"--nope"}).status, 2);
  EXPECT_EQ(Invoke(runLogoutWith, {"--local-only=maybe"}).status, 2);
  EXPECT_EQ(Invoke(runWhoamiWith, {"--data-dir"}).status, 2);

  // The broken state must stop login and logout before they use the network, so the https endpoint
  // given here is never called. Only the start of each message is compared, as the rest comes from
  // the parser.
  testing::MustWrite(cloudsync::Path(dir_.path()), "{broken");
  const AccountOutcome login = Invoke(runLoginWith, {"--endpoint=https://cloud.example.test"});
  const AccountOutcome logout = Invoke(runLogoutWith, {});
  EXPECT_EQ(login.status, 1);
  EXPECT_TRUE(login.err.starts_with("login failed: cloud sync state: parse cloud sync state: "))
      << login.err;
  EXPECT_EQ(logout.status, 1);
  EXPECT_TRUE(logout.err.starts_with("logout failed: cloud sync state: parse cloud sync state: "))
      << logout.err;
}

TEST_F(AccountCommandsTest, Logout) {
  // `logout_status` is what the cloud would answer, while `want_status` is the exit status of the
  // command.
  struct Case {
    const char* name;
    bool stored;
    bool due;  // the stored login expires within 30 s
    std::vector<std::string> args;
    int logout_status;
    int want_status;
    std::string want_out, want_err;
    bool cleared;
    std::string want_bearer;  // empty: no revocation call
  };
  const std::string kOut =
      "logged out (cleared {store})\n"
      "cloud sync disabled; local capture and search remain available\n";
  const std::string kWarning = "warning: remote Cloud session revocation was not confirmed\n";
  const std::string kRetained =
      "logout failed: remote Cloud session was not revoked; local credentials retained for retry\n"
      "cloud sync is disabled and all local features remain available\n"
      "retry when online, or pass --local-only to clear this device while leaving remote "
      "revocation unconfirmed\n";
  // The 204 row shows that success is not limited to 200. The last row scripts a 500 that must not
  // matter, because --local-only makes no call at all.
  const std::vector<Case> cases = {
      {"nothing stored", false, false, {}, 200, 0, kOut, "", true, ""},
      {"nothing stored, local only",
       false,
       false,
       {"--local-only"},
       200,
       0,
       kOut + kWarning,
       "",
       true,
       ""},
      {"revoked", true, false, {}, 204, 0, kOut, "", true, "Bearer tok-ACCESS-1234"},
      {"revoked after a refresh", true, true, {}, 200, 0, kOut, "", true, "Bearer new-ACCESS"},
      {"revocation refused",
       true,
       false,
       {},
       500,
       1,
       "",
       kRetained,
       false,
       "Bearer tok-ACCESS-1234"},
      {"local only", true, false, {"--local-only"}, 500, 0, kOut + kWarning, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    env_.DefaultDataDir = dir.path();
    FakeCloud cloud;
    cloud.Reply("/v1/auth/logout", {{c.logout_status, ""}});
    // Scripted for each row, but only the row whose login is due should use it; that row shows the
    // new token in its bearer header.
    cloud.Reply("/v1/auth/refresh",
                {{200, R"({"status":"approved","token":"new-ACCESS","refreshToken":"new-R"})"}});
    Credentials login = testing::FullLogin();
    login.Endpoint = cloud.url();
    // Expiring exactly 30 seconds from now is close enough to trigger a refresh. The zero time
    // triggers none, so those rows send the stored token.
    login.ExpiresAt = c.due ? kNow.Add(30 * base::kSecond) : base::Time();
    if (c.stored) {
      ASSERT_TRUE(FileStore(dir.path()).Save(login).has_value());
    }
    {
      // Sync is switched on for each row, so the check below shows it off even where the logout
      // itself fails.
      auto s = cloudsync::EnsureDisabledMigration(dir.path(), false);
      ASSERT_TRUE(cloudsync::Enable(dir.path(), *s, {}, {"source_artifacts"}).has_value());
    }

    AccountOutcome r = Invoke(runLogoutWith, c.args);
    EXPECT_EQ(r.status, c.want_status);
    // Cleared from where it was found; with nothing stored, the default
    // store's first place.
    EXPECT_EQ(r.out, base::ReplaceAll(c.want_out, "{store}",
                                      c.stored ? "file " + FileStore(dir.path()).Path()
                                               : std::string("macOS keychain (strovia-cloud)")));
    EXPECT_EQ(r.err, c.want_err);
    // In the refused row the login must still load, since the user is told it was kept for another
    // try.
    EXPECT_EQ(!FileStore(dir.path()).Load().has_value(), c.cleared);
    auto state = cloudsync::Load(dir.path());
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->Enabled);
    auto calls = cloud.seen("/v1/auth/logout");
    if (c.want_bearer.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].Header("Authorization"), c.want_bearer);
      // The revocation is told apart by its bearer token alone; the request has no body.
      EXPECT_EQ(calls[0].body, "");
    }
  }
}

// No cloud is set up, as whoami only reads the store.
TEST_F(AccountCommandsTest, Whoami) {
  Credentials bare = testing::MinimalLogin();
  bare.Principal = {.UserID = "user_9",
                    .DisplayName = "",
                    .Email = "",
                    .OrganizationID = "",
                    .Plan = "free",
                    .SessionID = "",
                    .MachineID = ""};
  // The same instant as kNow plus 0.9 seconds, in a zone two hours ahead. It must print as
  // 12:00:00+02:00, with the fraction dropped and the offset kept.
  bare.StoredAt = base::Time::Unix(1767348000, 900000000).WithOffset(2 * 3600);
  struct Case {
    const char* name;
    std::optional<Credentials> stored;
    const char* file;  // raw credentials.json instead
    int want_status;
    std::string want_out, want_err;
  };
  const std::vector<Case> cases = {
      {"not logged in", std::nullopt, nullptr, 1, "",
       "whoami failed: not logged in (run strovia login)\n"},
      {"unreadable", std::nullopt, "{", 1, "", "whoami failed: parse credentials: ...\n"},
      {"full", testing::FullLogin(), nullptr, 0,
       "user: user_1\nplan: pro\norganization: org_1\nmachine: machine_1\n"
       "endpoint: https://cloud.example.test\n"
       "stored: 2026-01-02T10:00:00Z in {store}\n",
       ""},
      {"no organization or machine, zone kept", bare, nullptr, 0,
       "user: user_9\nplan: free\nendpoint: https://cloud.example.test\n"
       "stored: 2026-01-02T12:00:00+02:00 in {store}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    env_.DefaultDataDir = dir.path();
    if (c.stored) {
      ASSERT_TRUE(FileStore(dir.path()).Save(*c.stored).has_value());
    }
    // Written straight to the store's path, bypassing Save, so that loading meets JSON that is cut
    // off.
    if (c.file) testing::MustWrite(FileStore(dir.path()).Path(), c.file);
    AccountOutcome r = Invoke(runWhoamiWith, {});
    EXPECT_EQ(r.status, c.want_status);
    // The login is in the file (this system has no keychain), and whoami
    // says so.
    EXPECT_EQ(r.out,
              base::ReplaceAll(c.want_out, "{store}", "file " + FileStore(dir.path()).Path()));
    // A trailing "..." in the expected text stands for any ending. Cutting its four characters,
    // the newline included, leaves the prefix to compare.
    if (c.want_err.ends_with("...\n"))
      EXPECT_TRUE(r.err.starts_with(c.want_err.substr(0, c.want_err.size() - 4))) << r.err;
    else
      EXPECT_EQ(r.err, c.want_err);
  }
}

}  // namespace
}  // namespace strovia::credentials
