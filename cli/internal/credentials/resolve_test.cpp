/*
 * Checks how an endpoint and token are settled from given values and a stored login, then how the
 * cloud sync gate answers for fresh, legacy and damaged data directories. Most credential tests
 * inject an in-memory store and a session client with a fixed clock, so whether a refresh is due
 * follows from the expiry the test sets. Where a refresh must happen, a fake cloud supplies the
 * reply and records the request. The gate tests work on files in temporary directories.
 */
#include "cli/internal/credentials/resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/internal/credentials/cloud_sync_gate.h"
#include "cli/internal/credentials/fake_cloud_testing.h"
#include "cli/internal/credentials/test_support.h"
#include "core/base/path.h"

namespace strovia::credentials {
namespace {

using testing::FakeCloud;
using testing::MemoryStore;
using testsupport::FakeClock;

const base::Time kResolveNow = base::Time::Unix(1767348000);
// The refresh reply: it replaces both the access token and the refresh token, so a test can tell
// whether each new value was used or stored.
const char* kRotated =
    R"({"status":"approved","token":"new-ACCESS","refreshToken":"new-REFRESH","expiresInSeconds":60})";

TEST(ResolveCloudCredentialsTest, GivenValuesAndTheStoredLogin) {
  struct Case {
    const char* name;
    std::string endpoint, token;
    bool stored;
    CloudCredentials want;
  };
  // A blank such as " " counts as not given: with a stored login it is replaced, without one it
  // comes back unchanged. The trailing blank in the given endpoint shows that given values are not
  // trimmed.
  const std::vector<Case> cases = {
      {"nothing given, nothing stored", "", " ", false, {"", " "}},
      {"token given, nothing stored", "", "flag-token", false, {"", "flag-token"}},
      {"nothing given", "", "", true, {"https://cloud.example.test", "tok-ACCESS-1234"}},
      {"token given", " ", "flag-token", true, {"https://cloud.example.test", "flag-token"}},
      {"endpoint given",
       "https://other.example.test/ ",
       "",
       true,
       {"https://other.example.test/ ", "tok-ACCESS-1234"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kResolveNow);
    MemoryStore store;
    if (c.stored) store.stored = testing::FullLogin();  // expires an hour from kResolveNow
    auto got = resolveCloudCredentials(base::Context::Background(), store,
                                       cloudSessionClient{.Clock = &clock}, c.endpoint, c.token);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Endpoint, c.want.Endpoint);
    EXPECT_EQ(got->Token, c.want.Token);
    // With an hour left on the login no refresh is due, so nothing may be written back, even when
    // a given endpoint differs from the stored one.
    EXPECT_EQ(store.saves, 0);
  }
}

TEST(ResolveCloudCredentialsTest, BothGivenReadsNothing) {
  MemoryStore store;
  // A read of the store would turn into this error, so a successful result proves that the store
  // was left alone.
  store.load_error = base::NewError("must not be read");
  auto got = resolveCloudCredentials(base::Context::Background(), store, cloudSessionClient{},
                                     " https://cloud.example.test", "flag-token ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Endpoint, " https://cloud.example.test");
  EXPECT_EQ(got->Token, "flag-token ");
}

TEST(ResolveCloudCredentialsTest, DueRefreshGoesToTheGivenEndpointAndStoresIt) {
  FakeCloud cloud;
  cloud.Reply("/v1/auth/refresh", {{200, kRotated}});
  FakeClock clock(kResolveNow);
  MemoryStore store;
  Credentials login = testing::FullLogin();
  login.Endpoint = "https://stale.example.test";  // never contacted
  // Five seconds before expiry already counts as due, so the refresh runs although the token has
  // not yet expired.
  login.ExpiresAt = kResolveNow.Add(5 * base::kSecond);
  store.stored = login;

  auto got = resolveCloudCredentials(base::Context::Background(), store,
                                     cloudSessionClient{.Clock = &clock}, cloud.url(), "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Endpoint, cloud.url());
  EXPECT_EQ(got->Token, "new-ACCESS");
  EXPECT_EQ(cloud.seen("/v1/auth/refresh").size(), 1u);
  // The saved login carries the endpoint that was refreshed against, so the rotated refresh token
  // stays paired with the server that issued it.
  EXPECT_EQ(store.stored->Endpoint, cloud.url());
  EXPECT_EQ(store.stored->RefreshToken, "new-REFRESH");
}

TEST(ResolveCloudCredentialsTest, Failures) {
  FakeClock clock(kResolveNow);
  {
    SCOPED_TRACE("unreadable login");
    MemoryStore store;
    store.load_error = base::NewError("parse credentials: bad");
    auto got = resolveCloudCredentials(base::Context::Background(), store,
                                       cloudSessionClient{.Clock = &clock}, "", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "load stored Cloud credentials: parse credentials: bad");
    // The added prefix must keep the original error reachable, so callers can still match on the
    // cause.
    EXPECT_TRUE(base::Is(got.error(), *store.load_error));
  }
  {
    SCOPED_TRACE("due without refresh token");
    MemoryStore store;
    Credentials login = testing::MinimalLogin();
    // An expiry equal to the current time is due, and this login has no refresh token to renew
    // with.
    login.ExpiresAt = kResolveNow;
    store.stored = login;
    auto got = resolveCloudCredentials(base::Context::Background(), store,
                                       cloudSessionClient{.Clock = &clock}, "", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "Cloud session expired without a refresh token; run strovia login");
  }
}

TEST(ResolveCloudCredentialsTest, DataDirectoryWithoutLoginGivesBlanks) {
  // This goes through the overload that builds its own store from a directory; the empty directory
  // stands for a user who never logged in.
  testing::TempDir dir;
  auto got = resolveCloudCredentials(base::Context::Background(), dir.path(), "", "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Endpoint, "");
  EXPECT_EQ(got->Token, "");
}

TEST(CloudSyncGateTest, RecordsDisabledStateAndGatesOnIt) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy consent" : "fresh");
    testing::TempDir dir;
    // The consent file has to exist before the first ensureCloudSyncState call, because its
    // presence decides which migration is recorded. Sync starts disabled either way.
    if (legacy) testing::MustWrite(base::filepath::Join(dir.path(), "consent.json"), "{}");
    auto state = ensureCloudSyncState(dir.path());
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_FALSE(state->Enabled);
    EXPECT_EQ(state->Migration,
              legacy ? cloudsync::kMigrationConsentPreserved : cloudsync::kMigrationFresh);

    auto gate = requireCloudSyncEnabled(dir.path());
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(gate.error().message(),
              "cloud sync is disabled: review and confirm with strovia sync enable --confirm");
    EXPECT_TRUE(base::Is(gate.error(), cloudsync::ErrCloudSyncDisabled));

    ASSERT_TRUE(cloudsync::Enable(dir.path(), *state, {}, {"source_artifacts"}).has_value());
    // The same directory that was refused above now passes, so an earlier refusal does not stick.
    EXPECT_TRUE(requireCloudSyncEnabled(dir.path()).has_value());
  }
}

TEST(CloudSyncGateTest, DamagedStateIsNotHiddenBehindTheGate) {
  testing::TempDir dir;
  testing::MustWrite(cloudsync::Path(dir.path()), "{broken");
  auto gate = requireCloudSyncEnabled(dir.path());
  ASSERT_FALSE(gate.has_value());
  // Calling a damaged state "disabled" would send the user to enable sync when the real trouble is
  // a file that cannot be parsed.
  EXPECT_FALSE(base::Is(gate.error(), cloudsync::ErrCloudSyncDisabled));
  EXPECT_TRUE(gate.error().message().starts_with("parse cloud sync state: "))
      << gate.error().message();
}

}  // namespace
}  // namespace strovia::credentials
