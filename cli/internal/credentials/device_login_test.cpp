/*
 * Runs the device login against a local FakeCloud and checks its errors, its timing and the login
 * it builds. FakeWait supplies the clock and sleep hooks, so a wait of 15 s takes no real time: a
 * sleep is recorded and moves the clock that the code under test reads. The order in a wait test
 * is fixed: script the replies, point the FakeWait at the cloud, run the wait, then compare what
 * was recorded.
 */
#include "cli/internal/credentials/device_login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/internal/credentials/fake_cloud_testing.h"
#include "cli/internal/credentials/test_support.h"

namespace strovia::credentials {
namespace {

using testing::CannedReply;
using testing::FakeCloud;
using testsupport::FakeClock;

// 10:00:00 UTC on 2026-01-02; the expected StoredAt and ExpiresAt below are counted from it.
const base::Time kLoginNow = base::Time::Unix(1767348000);
constexpr const char* kDeviceCode = "dev-SECRET-42";

deviceLoginStartResponse Start(int64_t expires, int64_t interval) {
  return {.deviceCode = kDeviceCode,
          .userCode = "ABCD-EFGH",
          .verificationUri = "https://cloud.example.test/device",
          .verificationUriComplete = "",
          .expiresInSeconds = expires,
          .intervalSeconds = interval};
}

// A wait whose sleeps move a fake clock and record how long they were and how
// many polls had been made before each.
struct FakeWait {
  FakeClock clock{kLoginNow};
  std::vector<base::Duration> sleeps;
  std::vector<size_t> polls_before_sleep;
  // Must be set before the first sleep, which reads it; not owned, so the cloud has to outlive the
  // wait.
  const FakeCloud* cloud = nullptr;

  // The hooks point into this object, through the clock's address and the captured this, so it
  // must stay in place while they are used. PollIntervalEnv stays nullopt, which lets the start's
  // interval decide whatever the real environment holds.
  DeviceLoginHooks Hooks() {
    DeviceLoginHooks h;
    h.Clock = &clock;
    h.Sleep = [this](const base::Context&, base::Duration d) {
      sleeps.push_back(d);
      polls_before_sleep.push_back(cloud->seen().size());
      // Without this the deadline would never pass, and a login left pending would be polled
      // without end.
      clock.Advance(d);
      return base::Ok();
    };
    return h;
  }
};

TEST(LoginPollIntervalTest, ServerIntervalAndOverride) {
  struct Case {
    int64_t interval_seconds;
    std::optional<std::string_view> env;
    base::Duration want;
  };
  // Values that are not a whole number of at least 1 fall back to the server's interval: 0, -250,
  // 2.5, a unit suffix, an empty string and a number too large for 64 bits. Spaces around the
  // digits are allowed, so " 250 " gives 250 ms in place of 5 s.
  const std::vector<Case> cases = {
      {5, std::nullopt, 5 * base::kSecond},
      {0, std::nullopt, 2 * base::kSecond},
      {-3, std::nullopt, 2 * base::kSecond},
      {5, " 250 ", 250 * base::kMillisecond},
      {0, "1", 1 * base::kMillisecond},
      {5, "0", 5 * base::kSecond},
      {5, "-250", 5 * base::kSecond},
      {5, "2.5", 5 * base::kSecond},
      {5, "250ms", 5 * base::kSecond},
      {5, "", 5 * base::kSecond},
      {5, "99999999999999999999", 5 * base::kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interval_seconds << " " << c.env.value_or("<unset>"));
    EXPECT_EQ(loginPollInterval(c.interval_seconds, c.env), c.want);
  }
}

TEST(WaitForDeviceApprovalTest, PollOutcomes) {
  const std::string kApproved =
      R"({"status":"approved","token":"tok-ACCESS-1234","refreshToken":"tok-REFRESH-5678"})";
  struct Case {
    const char* name;
    int64_t expires, interval;
    std::vector<CannedReply> polls;
    std::string want_error;  // empty: approved
    std::vector<base::Duration> want_sleeps;
  };
  const base::Duration s = base::kSecond;
  // The last reply of a queue is repeated, so one pending reply serves all three polls of the
  // deadline case; the check at 15 s then ends that wait. A lifetime of -1 puts the deadline
  // before the start, so the first check fails ahead of any sleep. The refused poll answers with
  // the device code as its body, which shows whether a reply's text gets into the error.
  const std::vector<Case> cases = {
      {"pending then approved",
       600,
       5,
       {{200, R"({"status":"pending"})"}, {200, kApproved}},
       "",
       {5 * s, 5 * s}},
      {"slow_down twice lengthens 5 s to 7 s",
       600,
       5,
       {{200, R"({"status":"slow_down"})"}, {200, R"({"status":"slow_down"})"}, {200, kApproved}},
       "",
       {5 * s, 6 * s, 7 * s}},
      {"no interval polls every 2 s",
       600,
       0,
       {{200, R"({"status":"pending"})"}, {200, kApproved}},
       "",
       {2 * s, 2 * s}},
      {"expired",
       600,
       5,
       {{200, R"({"status":"expired"})"}},
       "device code expired before approval",
       {5 * s}},
      {"unknown status",
       600,
       5,
       {{200, R"({"status":"denied\n"})"}},
       "unexpected status \"denied\\n\"",
       {5 * s}},
      {"blank token",
       600,
       5,
       {{200, R"({"status":"approved","token":"  "})"}},
       "approval returned no token",
       {5 * s}},
      // Polls at 5, 10 and 15 s; 10 s is not yet after the deadline.
      {"deadline passes",
       10,
       5,
       {{200, R"({"status":"pending"})"}},
       "approval timed out",
       {5 * s, 5 * s, 5 * s}},
      {"negative lifetime never polls", -1, 5, {{200, kApproved}}, "approval timed out", {}},
      {"refused poll ends the login",
       600,
       5,
       {{500, kDeviceCode}},
       "/v1/auth/device/poll returned status 500",
       {5 * s}},
      {"undecodable poll ends the login",
       600,
       5,
       {{200, "[1,"}},
       "parse /v1/auth/device/poll response: ...",
       {5 * s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Reply("/v1/auth/device/poll", c.polls);
    FakeWait wait;
    wait.cloud = &cloud;

    auto got = waitForDeviceApproval(base::Context::Background(), http::Client(), cloud.url(),
                                     Start(c.expires, c.interval), wait.Hooks());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      const std::string& msg = got.error().message();
      // A trailing "..." marks a prefix match, since the rest of the text is the JSON parser's
      // own; the three dots are cut off before comparing.
      if (c.want_error.ends_with("..."))
        EXPECT_TRUE(msg.starts_with(c.want_error.substr(0, c.want_error.size() - 3))) << msg;
      else
        EXPECT_EQ(msg, c.want_error);
      EXPECT_EQ(msg.find(kDeviceCode), std::string::npos);
    }
    EXPECT_EQ(wait.sleeps, c.want_sleeps);
    // Every poll comes one interval after the previous step, never at once.
    auto polls = cloud.seen("/v1/auth/device/poll");
    ASSERT_EQ(polls.size(), c.want_sleeps.size());
    // Before sleep i exactly i polls had been made; a poll ahead of the first sleep would record 1
    // at index 0.
    for (size_t i = 0; i < wait.polls_before_sleep.size(); ++i)
      EXPECT_EQ(wait.polls_before_sleep[i], i);
    for (const auto& p : polls) {
      EXPECT_EQ(p.body, R"({"deviceCode":"dev-SECRET-42"})");
      EXPECT_EQ(p.Header("Content-Type"), "application/json");
      EXPECT_FALSE(p.Has("Authorization"));
    }
  }
}

TEST(WaitForDeviceApprovalTest, ApprovedLoginIsBuiltFromTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    Credentials want;
  };
  // The first poll comes after one 5 s sleep, so approval is at 10:00:05, and 3600 s of lifetime
  // give an expiry of 11:00:05.
  const base::Time approved_at = kLoginNow.Add(5 * base::kSecond);
  Credentials full;
  full.Token = "tok-ACCESS-1234";
  full.RefreshToken = "tok-REFRESH-5678";
  full.ExpiresAt = approved_at.Add(base::kHour);
  full.StoredAt = approved_at;
  full.Principal = {.UserID = "user_1",
                    .DisplayName = "Ada",
                    .Email = "ada@example.test",
                    .OrganizationID = "org_1",
                    .Plan = "pro",
                    .SessionID = "sess_1",
                    .MachineID = "machine_1"};
  // The fields left alone here keep their defaults: an empty refresh token, a zero ExpiresAt and
  // an empty principal, which the reply's null must also yield.
  Credentials bare;
  bare.Token = "tok-ACCESS-1234";
  bare.StoredAt = approved_at;
  const std::vector<Case> cases = {
      {"everything sent",
       R"({"status":"approved","token":"tok-ACCESS-1234","refreshToken":"tok-REFRESH-5678",
           "expiresInSeconds":3600,"principal":{"userId":"user_1","displayName":"Ada",
           "email":"ada@example.test","organizationId":"org_1","plan":"pro",
           "sessionId":"sess_1","machineId":"machine_1"}})",
       full},
      {"no refresh token, expiry or principal",
       R"({"status":"approved","token":"tok-ACCESS-1234","principal":null})", bare},
  };
  // A copy, because Endpoint is filled in per run: the fake's address is known only once it is up.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.Reply("/v1/auth/device/poll", {{200, c.reply}});
    FakeWait wait;
    wait.cloud = &cloud;
    // The spaces and the slash around the URL must be gone from the stored Endpoint, while the
    // poll still has to reach the server.
    auto got = waitForDeviceApproval(base::Context::Background(), http::Client(),
                                     " " + cloud.url() + "/ ", Start(600, 5), wait.Hooks());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    c.want.Endpoint = cloud.url();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->StoredAt.Offset(), 0);
  }
}

TEST(DeviceLoginStartTest, SendsTheMachineAndReadsTheCodes) {
  FakeCloud cloud;
  cloud.Reply("/v1/auth/device/start",
              {{200, R"({"deviceCode":"dev-SECRET-42","userCode":"ABCD-EFGH",
                        "verificationUri":"https://cloud.example.test/device",
                        "verificationUriComplete":"https://cloud.example.test/device?c=1",
                        "expiresInSeconds":600,"intervalSeconds":5})"},
               {201, "{}"}});
  auto got = deviceLoginStart(
      base::Context::Background(), http::Client(), cloud.url(),
      {.clientName = "strovia-cli on box", .machineId = "machine_1", .machineLabel = "box"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->deviceCode, kDeviceCode);
  EXPECT_EQ(got->userCode, "ABCD-EFGH");
  EXPECT_EQ(got->verificationUri, "https://cloud.example.test/device");
  EXPECT_EQ(got->expiresInSeconds, 600);
  EXPECT_EQ(got->intervalSeconds, 5);
  // Taken before the second call, so exactly one request is expected here.
  auto seen = cloud.seen("/v1/auth/device/start");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"clientName":"strovia-cli on box","machineId":"machine_1","machineLabel":"box"})");

  // Only 200 counts as success for the login's calls.
  auto second = deviceLoginStart(base::Context::Background(), http::Client(), cloud.url(), {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "/v1/auth/device/start returned status 201");
}

}  // namespace
}  // namespace strovia::credentials
