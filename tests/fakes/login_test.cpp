// The account code against the stand-in: a device login approved in "the
// browser", whoami on what it stored, refreshes that rotate the refresh token
// (a reused one is refused), a machine revoked from another device, and a
// logout that revokes the login remotely.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/internal/credentials/account_commands.h"
#include "cli/internal/credentials/cloud_session.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/credentials/resolve.h"
#include "cli/internal/credentials/session_client.h"
#include "core/artifactsync/client/client.h"
#include "core/base/env_testing.h"
#include "core/base/files_testing.h"
#include "core/base/http/http.h"
#include "core/machine/identity.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::fakes {
namespace {

const base::Context kLoginCtx = base::Context::Background();

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Another process's copy of a login.
class MemoryStore final : public credentials::Store {
 public:
  std::optional<credentials::Credentials> stored;
  base::Status Clear() override {
    stored.reset();
    return base::Ok();
  }
  std::string Description() const override { return "memory"; }
  base::Result<credentials::Credentials> Load() override {
    if (!stored) return base::Fail(credentials::ErrNotLoggedIn);
    return *stored;
  }
  base::Status Save(const credentials::Credentials& c) override {
    stored = c;
    return base::Ok();
  }
};

// Runs the account commands against a cloud of its own and a fresh data directory. Members are
// destroyed in reverse order, so the command environment, whose Sleep callback captures this
// fixture, goes before the cloud and the directory it works with.
class LoginTest : public ::testing::Test {
 protected:
  explicit LoginTest(Options options = {}) : cloud_(std::move(options)) {
    env_.DefaultDataDir = dir_.path();
    env_.Login.PollIntervalEnv.reset();
    // The user approves in the browser while the command waits its second
    // interval; no real time passes.
    env_.Login.Sleep = [this](const base::Context&, base::Duration) {
      // The first wait approves nothing, so the first poll finds the login pending; the second
      // wait approves each pending code before the second poll. The count must equal 2 exactly, so
      // a test that logs in twice has to set sleeps_ back to 0 first.
      if (++sleeps_ == 2) {
        for (const std::string& code : cloud_->PendingUserCodes()) {
          EXPECT_TRUE(cloud_->ApproveDevice(code));
        }
      }
      return base::Ok();
    };
  }

  using Command = int (*)(const credentials::CommandArgs&, std::ostream&, std::ostream&,
                          const credentials::AccountCommandEnv&);
  // Calls the command in process with captured streams, so a test can check the exit status and
  // both outputs of one run separately.
  Outcome Run(Command command, const credentials::CommandArgs& args) {
    std::ostringstream out, err;
    Outcome r;
    r.status = command(args, out, err, env_);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // The trailing slash is deliberate input: the stored endpoint is later compared with the URL
  // without it.
  Outcome Login() { return Run(credentials::runLoginWith, {"--endpoint", cloud_.url() + "/"}); }
  // Reads the login back from disk, not from what a command returned. A failed load marks the test
  // as failed but still returns empty credentials, so the caller runs on.
  credentials::Credentials Stored() {
    auto got = credentials::FileStore(dir_.path()).Load();
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(credentials::Credentials{});
  }
  // Takes the value without checking for an error, so the tests call it after a login has
  // succeeded.
  std::string MachineID() { return machine::Load(machine::Path(dir_.path())).value().ID; }
  // What the artifact control plane makes of a token.
  std::string ArtifactCallWith(const std::string& token) {
    // Asks for an artifact that does not exist, so the error code tells how the token was judged:
    // "not_found" means it was accepted, while "auth_required" or "machine_revoked" means it was
    // turned away before the lookup mattered.
    auto client = artifactsync::NewHTTPClient(cloud_.url(), token);
    auto got = client.Status(kLoginCtx, "no-such-artifact");
    return got ? "ok" : testing::ClientErrorOf(got.error()).Code;
  }

  // Set before anything else in the fixture, so the commands keep credentials in the file store
  // that Stored() reads.
  base::testing::ScopedEnv backend_{"STROVIA_CREDENTIALS_BACKEND", "file"};
  base::testing::TempDir dir_{"fakes-login"};
  testing::Running cloud_;
  credentials::AccountCommandEnv env_;
  int sleeps_ = 0;
};

TEST_F(LoginTest, DeviceLoginStoresWhatTheCloudApprovedAndWhoamiShowsIt) {
  Outcome login = Login();
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(sleeps_, 2);  // one pending poll, then the approved one
  const std::string id = MachineID();
  auto polls = cloud_->Requests(endpoints::kDevicePoll);
  ASSERT_EQ(polls.size(), 2u);
  const std::string start_body = cloud_->Requests(endpoints::kDeviceStart).at(0).body;
  // The login must announce the same machine id that the data directory holds; otherwise the cloud
  // would register a machine this installation does not know as itself.
  EXPECT_NE(start_body.find("\"machineId\":\"" + id + "\""), std::string::npos) << start_body;
  EXPECT_NE(login.out.find("open " + cloud_.url() + "/device and enter code "), std::string::npos)
      << login.out;
  EXPECT_NE(login.out.find("logged in as user_standin (plan pro)\n"), std::string::npos)
      << login.out;

  credentials::Credentials stored = Stored();
  EXPECT_EQ(stored.Endpoint, cloud_.url());
  EXPECT_EQ(stored.Principal.MachineID, id);
  EXPECT_EQ(stored.Principal.OrganizationID, "org_standin");
  EXPECT_FALSE(stored.RefreshToken.empty());
  EXPECT_FALSE(stored.ExpiresAt.IsZero());
  // The device code and the tokens stay out of the output.
  EXPECT_EQ(login.out.find(stored.Token), std::string::npos);
  EXPECT_EQ(login.out.find("sdc_"), std::string::npos);

  Outcome whoami = Run(credentials::runWhoamiWith, {});
  ASSERT_EQ(whoami.status, 0) << whoami.err;
  // Compares only the start, because what follows "stored: " is not pinned down here.
  EXPECT_TRUE(whoami.out.starts_with(
      "user: user_standin\nplan: pro\norganization: org_standin\nmachine: " + id +
      "\nendpoint: " + cloud_.url() + "\nstored: "))
      << whoami.out;

  auto machine = cloud_->Machine(kDefaultAccount, id);
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ(machine->Label, machine::Load(machine::Path(dir_.path())).value().Label);
  EXPECT_EQ(ArtifactCallWith(stored.Token), "not_found");  // authenticated, nothing there
}

// With a 20 s lifetime against the 30 s lead, resolving stored credentials goes to the refresh
// endpoint without the test having to wait or change a clock.
class ShortLivedLoginTest : public LoginTest {
 protected:
  // Shorter than the 30 s lead: every stored login is due at once.
  ShortLivedLoginTest() : LoginTest(Options{.access_token_lifetime = 20 * base::kSecond}) {}
};

TEST_F(ShortLivedLoginTest, RefreshRotatesThePairAndAReusedRefreshTokenIsRefused) {
  ASSERT_EQ(Login().status, 0);
  const credentials::Credentials first = Stored();

  // Spends the first refresh token and writes the new pair to the data directory, which is why
  // Stored() is read again afterwards.
  auto fresh = credentials::resolveCloudCredentials(kLoginCtx, dir_.path(), "", "");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  const credentials::Credentials second = Stored();
  EXPECT_NE(second.Token, first.Token);
  EXPECT_NE(second.RefreshToken, first.RefreshToken);
  EXPECT_EQ(fresh->Token, second.Token);
  EXPECT_EQ(second.Principal, first.Principal);
  EXPECT_EQ(ArtifactCallWith(second.Token), "not_found");
  ASSERT_EQ(cloud_->Requests(endpoints::kRefresh).size(), 1u);
  // The refresh request is expected to carry no Authorization header; the access token plays no
  // part in it.
  EXPECT_FALSE(HasAuthorization(cloud_->Requests(endpoints::kRefresh)[0]));

  // Another process still holding the first pair cannot use its refresh token.
  MemoryStore stale;
  stale.stored = first;
  // Goes to the session client directly with a separate store. Resolving through the data
  // directory would pick up the second pair and never present the spent token.
  auto reused = credentials::cloudSessionClient{}.EnsureFresh(kLoginCtx, stale, first);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().message(),
            "refresh Cloud session: /v1/auth/refresh returned status 401");
  EXPECT_EQ(stale.stored->Token, first.Token);

  // The rotated refresh token works, once more.
  ASSERT_TRUE(credentials::resolveCloudCredentials(kLoginCtx, dir_.path(), "", "").has_value());
  // A further change of token also shows that the refused reuse above did not invalidate the newer
  // pair.
  EXPECT_NE(Stored().RefreshToken, second.RefreshToken);
}

TEST_F(ShortLivedLoginTest, AFailedRefreshLeavesTheStoredLoginAsItWas) {
  ASSERT_EQ(Login().status, 0);
  const credentials::Credentials login = Stored();

  // Two faults, one for each resolve call below. With only one, the second call would refresh
  // successfully and rotate the pair, and the comparison with the stored login would fail.
  cloud_->InjectFault(endpoints::kRefresh, Fault::Status(503), 2);
  auto refresh = credentials::resolveCloudCredentials(kLoginCtx, dir_.path(), "", "");
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error().message(),
            "refresh Cloud session: /v1/auth/refresh returned status 503");
  credentials::LocalAPICloudSession session =
      credentials::resolveLocalAPICloudSession(kLoginCtx, dir_.path());
  EXPECT_EQ(session.State, credentials::kSessionExpired);
  // Compares the whole record, so a failed refresh may neither clear the login nor alter part of
  // it.
  EXPECT_EQ(Stored(), login);

  // The faults are spent and the refresh token was never used: it works.
  auto fresh = credentials::resolveCloudCredentials(kLoginCtx, dir_.path(), "", "");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_NE(Stored().RefreshToken, login.RefreshToken);
}

TEST_F(ShortLivedLoginTest, AMachineRevokedFromAnotherDeviceLosesItsLogin) {
  ASSERT_EQ(Login().status, 0);
  const credentials::Credentials login = Stored();
  const std::string id = MachineID();

  // The user revokes this machine from the web, with a login of their own.
  http::Client web;
  // Sent as a plain HTTP request with a separately issued token, so the local login takes no part
  // in the revocation and its files are not touched by it.
  auto revoked = web.Do(
      kLoginCtx, http::Request{.method = "POST",
                               .url = cloud_.url() + "/v1/machines/" + id + "/revoke",
                               .headers = {{"Authorization",
                                            "Bearer " + cloud_->IssueToken(kDefaultAccount, "")}}});
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
  EXPECT_EQ(revoked->status, 200);
  EXPECT_NE(revoked->body.find("\"status\":\"revoked\""), std::string::npos) << revoked->body;
  EXPECT_EQ(cloud_->Machine(kDefaultAccount, id)->Status, "revoked");

  // The access token names the revoked machine as the reason, whereas the refresh below fails with
  // a bare 401.
  EXPECT_EQ(ArtifactCallWith(login.Token), "machine_revoked");
  auto refresh = credentials::resolveCloudCredentials(kLoginCtx, dir_.path(), "", "");
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error().message(),
            "refresh Cloud session: /v1/auth/refresh returned status 401");
  credentials::LocalAPICloudSession session =
      credentials::resolveLocalAPICloudSession(kLoginCtx, dir_.path());
  EXPECT_EQ(session.State, credentials::kSessionExpired);
  EXPECT_EQ(session.Failure, credentials::kSessionRefreshFailed);

  // Logging in again from the revoked machine is refused once approved.
  sleeps_ = 0;
  Outcome again = Login();
  EXPECT_EQ(again.status, 1);
  // The refusal names the machine and the way back, not the cloud's status.
  EXPECT_EQ(
      again.err,
      "login failed: machine \"vm\" (" + id +
          ") was revoked in Strovia Cloud, which refuses its logins; to sign in from this data "
          "directory again, move " +
          dir_.path() +
          "/machine.json aside and run strovia login to register it as a new machine\n");
}

TEST_F(LoginTest, LogoutRevokesTheLoginInTheCloud) {
  ASSERT_EQ(Login().status, 0);
  const credentials::Credentials login = Stored();
  Outcome logout = Run(credentials::runLogoutWith, {});
  ASSERT_EQ(logout.status, 0) << logout.err;
  ASSERT_EQ(cloud_->Requests(endpoints::kLogout).size(), 1u);
  // Logout has to identify itself with the access token it is about to end.
  EXPECT_TRUE(CarriesBearer(cloud_->Requests(endpoints::kLogout)[0], login.Token));

  // "auth_required" and not "machine_revoked": logging out ends this login but leaves the machine
  // in good standing.
  EXPECT_EQ(ArtifactCallWith(login.Token), "auth_required");
  credentials::Credentials due = login;
  // This fixture uses the default token lifetime, so the copy is backdated to make EnsureFresh
  // attempt a refresh instead of returning it as still fresh.
  due.ExpiresAt = base::Time::Unix(1);
  MemoryStore kept;
  // Keeps the pair from before the logout, to show that the refresh token was revoked in the cloud
  // and not merely removed locally.
  kept.stored = due;
  auto refresh = credentials::cloudSessionClient{}.EnsureFresh(kLoginCtx, kept, due);
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error().message(),
            "refresh Cloud session: /v1/auth/refresh returned status 401");
}

}  // namespace
}  // namespace strovia::fakes
