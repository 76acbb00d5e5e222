/*
 * Checks the refresh of a login and the JSON POST beneath it, from the due-or-not decision to the
 * URL, headers and error text. Most refresh tests pair a canned cloud reply with a fixed clock and
 * an in-memory store, then compare the returned login, the saved one and the requests the cloud
 * saw. The POST tests call the client directly, and the endpoint table swaps in a fake transport
 * so that no name has to resolve. Secrets are planted in replies and tokens to show that error
 * texts leave them out.
 */
#include "cli/internal/credentials/session_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/credentials/auth_wire.h"
#include "cli/internal/credentials/fake_cloud_testing.h"
#include "cli/internal/credentials/test_support.h"
#include "core/base/http/transport_testing.h"

namespace strovia::credentials {
namespace {

using testing::CannedReply;
using testing::FakeCloud;
using testing::MemoryStore;
using testsupport::FakeClock;

// A fixed instant lets the tests compare StoredAt and ExpiresAt exactly instead of within a
// tolerance.
const base::Time kClientNow = base::Time::Unix(1767348000);  // 2026-01-02T10:00:00Z

// Ten seconds to expiry lies inside the 30 s leeway, so EnsureFresh tries to refresh this login
// unless a test changes the expiry. The other fields, tokens included, come from FullLogin.
Credentials DueLogin(const std::string& endpoint) {
  Credentials c = testing::FullLogin();
  c.Endpoint = endpoint;
  c.ExpiresAt = kClientNow.Add(10 * base::kSecond);
  return c;
}

void ExpectNoSecrets(const std::string& text) {
  // Both the old pair and the pair the fake cloud issues are looked for, since an error can arise
  // before or after the rotation.
  for (const char* secret : {"tok-ACCESS-1234", "tok-REFRESH-5678", "new-ACCESS", "new-REFRESH"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(EnsureFreshTest, RefreshesOnlyWithinThirtySecondsOfExpiry) {
  struct Case {
    const char* name;
    base::Time expires;
    bool refreshes;
  };
  // The two middle rows pin the boundary: at 10:00:00 an expiry of 10:00:31 is left alone and one
  // of 10:00:30 is refreshed. A zero expiry must be tested before any comparison, because as a
  // plain time it would look long past.
  const std::vector<Case> cases = {
      {"no expiry", base::Time(), false},
      {"31 s away", kClientNow.Add(31 * base::kSecond), false},
      {"30 s away", kClientNow.Add(30 * base::kSecond), true},
      {"already past", kClientNow.Add(-base::kHour), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    // The reply is set up for the rows that must not refresh too, so an unwanted request would
    // succeed and show up in the counts below rather than as an error.
    cloud.Reply(
        "/v1/auth/refresh",
        {{200, R"({"status":"approved","token":"new-ACCESS","refreshToken":"new-REFRESH"})"}});
    FakeClock clock(kClientNow);
    MemoryStore store;
    Credentials login = DueLogin(cloud.url());
    login.ExpiresAt = c.expires;
    // Only the clock is set; with HTTPClient left null the call makes its own client and talks to
    // the fake cloud over its URL.
    auto got =
        cloudSessionClient{.Clock = &clock}.EnsureFresh(base::Context::Background(), store, login);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(cloud.seen().size(), c.refreshes ? 1u : 0u);
    EXPECT_EQ(got->Token, c.refreshes ? "new-ACCESS" : "tok-ACCESS-1234");
    // A login that is still good must not be written back, so the save count moves together with
    // the request count.
    EXPECT_EQ(store.saves, c.refreshes ? 1 : 0);
  }
}

TEST(EnsureFreshTest, RotatesThePairAndSavesItBeforeReturning) {
  FakeCloud cloud;
  // The reply carries a field the record does not know, which decoding has to ignore for the
  // refresh to succeed.
  cloud.Reply("/v1/auth/refresh",
              {{200, R"({"status":"approved","token":"new-ACCESS","refreshToken":"new-REFRESH",
                       "expiresInSeconds":3600,"unknown":1})"}});
  FakeClock clock(kClientNow);
  MemoryStore store;
  // The slash and space must be trimmed for the request to reach the path, yet the login keeps its
  // endpoint text as given: the expected record below is a copy of this one.
  const Credentials old = DueLogin(cloud.url() + "/ ");

  auto got =
      cloudSessionClient{.Clock = &clock}.EnsureFresh(base::Context::Background(), store, old);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  Credentials want = old;
  want.Token = "new-ACCESS";
  want.RefreshToken = "new-REFRESH";
  want.StoredAt = kClientNow;
  // The reply's 3600 seconds counted from the fixed clock, that is 11:00:00.
  want.ExpiresAt = kClientNow.Add(base::kHour);
  EXPECT_EQ(*got, want);  // endpoint and principal unchanged
  ASSERT_TRUE(store.stored.has_value());
  // The saved record must equal the returned one; otherwise the next command would load a
  // different token pair from the one in use now.
  EXPECT_EQ(*store.stored, want);

  // The refresh token in the body is the only credential sent.
  auto seen = cloud.seen("/v1/auth/refresh");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Has("Authorization"));
  // An exact match shows that the request holds the refresh token and nothing else, not even the
  // old access token.
  EXPECT_EQ(seen[0].body, R"({"refreshToken":"tok-REFRESH-5678"})");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST(EnsureFreshTest, PrincipalAndExpiryFollowTheReply) {
  struct Case {
    const char* name;
    // Starts with a comma because it is spliced in before the closing brace: the first row ends
    // the reply as "refreshToken":"new-REFRESH","expiresInSeconds":60}.
    std::string reply_tail;  // after the token pair
    Principal principal;
    base::Time expires;
  };
  const Principal kept = testing::FullLogin().Principal;
  // Rows without expiresInSeconds expect the zero time, the same result as the row with -5. The
  // principal is replaced as a whole, not merged: a reply with only userId and plan blanks the
  // other five fields, while a missing or null principal keeps the old one.
  const std::vector<Case> cases = {
      {"no principal keeps the stored one", R"(,"expiresInSeconds":60)", kept,
       kClientNow.Add(60 * base::kSecond)},
      {"null principal keeps the stored one", R"(,"principal":null)", kept, base::Time()},
      {"a principal replaces all seven fields", R"(,"principal":{"userId":"user_2","plan":"team"})",
       Principal{.UserID = "user_2",
                 .DisplayName = "",
                 .Email = "",
                 .OrganizationID = "",
                 .Plan = "team",
                 .SessionID = "",
                 .MachineID = ""},
       base::Time()},
      {"negative expiry makes a login that never expires", R"(,"expiresInSeconds":-5)", kept,
       base::Time()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Reply("/v1/auth/refresh", {{200, R"({"status":"approved","token":"new-ACCESS",)"
                                           R"("refreshToken":"new-REFRESH")" +
                                               c.reply_tail + "}"}});
    FakeClock clock(kClientNow);
    MemoryStore store;
    auto got = cloudSessionClient{.Clock = &clock}.EnsureFresh(base::Context::Background(), store,
                                                               DueLogin(cloud.url()));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Principal, c.principal);
    EXPECT_EQ(got->ExpiresAt, c.expires);
    // Checked on the saved copy as well, since the principal has to be settled before Save runs.
    EXPECT_EQ(store.stored->Principal, c.principal);
  }
}

// Feeds the result of one refresh into the next call, to show that a zero expiry sent by the cloud
// turns later calls into plain returns.
TEST(EnsureFreshTest, ExpiryZeroStopsLaterRefreshes) {
  FakeCloud cloud;
  cloud.Reply("/v1/auth/refresh",
              {{200, R"({"status":"approved","token":"new-ACCESS","refreshToken":"new-REFRESH",
                       "expiresInSeconds":0})"}});
  FakeClock clock(kClientNow);
  MemoryStore store;
  cloudSessionClient client{.Clock = &clock};
  auto first = client.EnsureFresh(base::Context::Background(), store, DueLogin(cloud.url()));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ExpiresAt.IsZero());
  // Far beyond the leeway and any ordinary lifetime, so only the zero-expiry rule can explain why
  // the second call sends nothing.
  clock.Advance(1000 * base::kHour);
  auto second = client.EnsureFresh(base::Context::Background(), store, *first);
  ASSERT_TRUE(second.has_value());
  // Counts both calls together: one request from the first, none from the second.
  EXPECT_EQ(cloud.seen().size(), 1u);
}

// Walks the failure points in the order EnsureFresh meets them: no refresh token, a refused call,
// an unusable reply, then a refused save. Each row must give its own error and leave the stored
// record as it was.
TEST(EnsureFreshTest, FailuresLeaveTheStoredLoginAlone) {
  struct Case {
    const char* name;
    std::vector<CannedReply> replies;
    std::string refresh_token;
    bool refuse_saves;
    std::string want;  // the error text, or its prefix when it ends in "..."
    // Requests the cloud should see. It is 0 just for the blank refresh token, which is caught
    // before anything is sent.
    size_t calls;
  };
  const std::string kIncomplete =
      "refresh Cloud session: provider returned an incomplete rotated token pair";
  // The 401 body repeats the refresh token, so that row also proves the body stays out of the
  // message. The empty 200 reply counts as incomplete, not as a parse error, because postJSON
  // skips decoding an empty body. The undecodable row lacks its closing brace.
  const std::vector<Case> cases = {
      {"no refresh token",
       {},
       "  ",
       false,
       "Cloud session expired without a refresh token; run strovia login",
       0},
      {"revoked refresh token",
       {{401, R"({"error":"tok-REFRESH-5678 revoked"})"}},
       "tok-REFRESH-5678",
       false,
       "refresh Cloud session: /v1/auth/refresh returned status 401",
       1},
      {"empty refresh token",
       {{200, R"({"status":"approved","token":"new-ACCESS","refreshToken":""})"}},
       "tok-REFRESH-5678",
       false,
       kIncomplete,
       1},
      {"blank token",
       {{200, R"({"status":"approved","token":" ","refreshToken":"new-REFRESH"})"}},
       "tok-REFRESH-5678",
       false,
       kIncomplete,
       1},
      {"not approved",
       {{200, R"({"status":"pending","token":"new-ACCESS","refreshToken":"new-REFRESH"})"}},
       "tok-REFRESH-5678",
       false,
       kIncomplete,
       1},
      {"empty 2xx reply", {{200, ""}}, "tok-REFRESH-5678", false, kIncomplete, 1},
      {"undecodable reply",
       {{200, R"({"status":"approved","token":"new-ACCESS")"}},
       "tok-REFRESH-5678",
       false,
       "refresh Cloud session: parse /v1/auth/refresh response: ...",
       1},
      {"save refused",
       {{200, R"({"status":"approved","token":"new-ACCESS","refreshToken":"new-REFRESH"})"}},
       "tok-REFRESH-5678",
       true,
       "commit rotated Cloud credentials: disk full",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    if (!c.replies.empty()) cloud.Reply("/v1/auth/refresh", c.replies);
    FakeClock clock(kClientNow);
    MemoryStore store;
    Credentials login = DueLogin(cloud.url());
    login.RefreshToken = c.refresh_token;
    // Seeded directly instead of through Save, so there is an old record to compare with at the
    // end even when the store refuses saves.
    store.stored = login;
    store.refuse_saves = c.refuse_saves;

    auto got =
        cloudSessionClient{.Clock = &clock}.EnsureFresh(base::Context::Background(), store, login);
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().message();
    // The three dots are a marker in the table, not part of the message, so they are cut off
    // before the prefix is compared. This keeps the JSON parser's own wording out of the test.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    ExpectNoSecrets(msg);
    EXPECT_EQ(cloud.seen().size(), c.calls);
    // Compares the whole record, so a partial change such as a new token with the old expiry would
    // be caught.
    EXPECT_EQ(*store.stored, login);
  }
}

struct Echo {
  std::string ok;
};
// The unnamed pointer only selects the overload for Echo by its type; its value is not used.
constexpr auto JsonFields(const Echo*) { return std::tuple{json::Field{"ok", &Echo::ok}}; }

TEST(PostJSONTest, SendsTheBearerOnlyWhenGivenAndAcceptsAny2xx) {
  FakeCloud cloud;
  // Replies are used in order: the first call gets the empty 204 and the second gets the 202 with
  // a body.
  cloud.Reply("/v1/auth/logout", {{204, ""}, {202, R"({"ok":"yes"})"}});
  cloudSessionClient client;

  // A recognisable starting value, so that "left as it was" can be told from "reset to empty".
  Echo reply{"untouched"};
  // The template arguments are spelled out because Request cannot be deduced from nullptr. A null
  // body sends an empty one, and the doubled slash on the endpoint must be trimmed.
  auto first = client.postJSON<Echo, Echo>(base::Context::Background(), cloud.url() + "//",
                                           "/v1/auth/logout", nullptr, "tok-ACCESS-1234", &reply);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reply.ok, "untouched");  // an empty body leaves the reply as it was
  // A token of only a space and a tab counts as blank, so no Authorization header may be sent.
  auto second = client.postJSON<Echo, Echo>(base::Context::Background(), cloud.url(),
                                            "/v1/auth/logout", nullptr, " \t", &reply);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(reply.ok, "yes");

  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-ACCESS-1234");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[1].Has("Authorization"));
}

TEST(PostJSONTest, ReadsAtMostOneMebibyteOfTheReply) {
  FakeCloud cloud;
  // 100 bytes over the limit. The filler is not JSON, which is why the test calls post, where
  // nothing is decoded.
  cloud.Reply("/v1/auth/logout", {{200, std::string(kMaxCloudReplyBytes + 100, 'x')}});
  auto got = cloudSessionClient{}.post(base::Context::Background(), cloud.url(), "/v1/auth/logout",
                                       std::nullopt, "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // An oversized reply is cut at the limit and still succeeds; it is not turned into an error.
  EXPECT_EQ(got->size(), static_cast<size_t>(kMaxCloudReplyBytes));
}

TEST(PostJSONTest, RefusedStatusNamesThePathNotTheBody) {
  FakeCloud cloud;
  // The body holds the token that was sent, so the exact message check below fails if any of the
  // reply leaks into the error.
  cloud.Reply("/v1/auth/logout", {{500, "tok-ACCESS-1234 internal"}});
  auto got = cloudSessionClient{}.post(base::Context::Background(), cloud.url(), "/v1/auth/logout",
                                       std::nullopt, "tok-ACCESS-1234");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "/v1/auth/logout returned status 500");
}

TEST(PostJSONTest, PlainHttpToAnotherHostSendsNothing) {
  // A listener on a routable name would never be reached: the refusal comes
  // before any connection, so no server is needed to show it.
  auto got = cloudSessionClient{}.post(base::Context::Background(),
                                       "http://user:pw@cloud.example.test:8080/base/",
                                       "/v1/auth/logout", std::nullopt, "tok-ACCESS-1234");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrInsecureEndpoint));
  // The message names scheme, host and port only: the user:pw part and the /base/ path of the
  // endpoint are dropped.
  EXPECT_EQ(got.error().message(),
            "insecure Cloud endpoint http://cloud.example.test:8080: https is required except "
            "for loopback hosts");
}

TEST(PostJSONTest, TrimsTheEndpointAndAllowsHttpOnlyToLoopback) {
  struct Case {
    std::string endpoint;
    std::string want;  // the URL sent; empty: refused as insecure
  };
  const std::vector<Case> cases = {
      {" https://cloud.example.test/// ", "https://cloud.example.test/v1/x"},
      {"https://cloud.example.test/api/", "https://cloud.example.test/api/v1/x"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/x"},
      {"http://127.4.5.6", "http://127.4.5.6/v1/x"},
      {"HTTP://LocalHost:9/", "HTTP://LocalHost:9/v1/x"},
      {"http://[::1]:9", "http://[::1]:9/v1/x"},
      {"http://cloud.example.test", ""},
      {"http://127.0.0.1.example.test", ""},
      {"http://localhost.example.test", ""},
      {"http://128.0.0.1", ""},
      {"http://127.0.0.1@cloud.example.test", ""},
      {"http://[::2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Answers each request with an empty 204 and records it, so the exact URL can be read without
    // a server or DNS.
    auto transport = std::make_shared<http::testing::FakeTransport>(
        [](const http::Request&) { return http::testing::Reply(204, ""); });
    const http::Client client({.transport = transport});
    auto got = cloudSessionClient{.HTTPClient = &client}.post(
        base::Context::Background(), c.endpoint, "/v1/x", std::nullopt, "tok-ACCESS-1234");
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrInsecureEndpoint));
      // The refusal has to come before the transport is used, or the bearer token would already
      // have left in plain text.
      EXPECT_TRUE(transport->calls().empty());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(transport->calls().size(), 1u);
      EXPECT_EQ(transport->calls()[0].request.url, c.want);
    }
  }
}

}  // namespace
}  // namespace strovia::credentials
