/*
 * Checks Send, EndpointAllowed and DecodeFirstValue against tables of endpoints, tokens, headers,
 * failures and limits. Most calls go to a FakeCloud, whose transport records the requests and
 * options it receives, so a test can assert both what was sent and that nothing was. Recording
 * wraps a policy so that the Failure kind survives in the returned error, where KindOf reads it.
 * Two tests use a real loopback server, one for redirects and one for the default time limit.
 */
#include "core/cloudcall/cloudcall.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/http/http_testing.h"
#include "core/base/http/transport_testing.h"

namespace strovia::cloudcall {
namespace {

using http::testing::FakeTransport;
using http::testing::Outcome;

const base::Context kCtx = base::Context::Background();

// A cloud stand-in behind the transport: it answers every call with `reply`.
struct FakeCloud {
  // The transport's lambda captures `this` and reads the member `reply` at the time of the call,
  // so a test may assign a new reply between calls. For the same reason the object must stay where
  // it was built: a copy's transport would still answer from the original.
  explicit FakeCloud(Outcome reply = http::testing::Reply(200, "{}"))
      : transport(
            std::make_shared<FakeTransport>([this](const http::Request&) { return this->reply; })),
        client({.timeout = 5 * base::kSecond, .transport = transport}),
        reply(std::move(reply)) {}
  // Declared before the client because members are initialised in this order, and the client's
  // options take the finished transport.
  std::shared_ptr<FakeTransport> transport;
  http::Client client;
  Outcome reply;

  // The target borrows the endpoint, the token and the client, so the strings passed in and this
  // object must outlive the call.
  Target At(std::string_view endpoint, std::string_view token = "tok-secret") const {
    return Target{.Endpoint = endpoint, .Token = token, .HTTP = &client};
  }
  size_t sent() const { return transport->calls().size(); }
  // Needs at least one recorded call, as back() on an empty list is undefined.
  http::Request last() const { return transport->calls().back().request; }
};

// The failure kind a policy's error mapper was given, kept in the error.
struct SeenFault {
  // Holds the endpoint as a string, because the Fault's view is good only as long as the target it
  // points into.
  Failure kind;
  std::string endpoint;
};
Policy Recording(Policy p) {
  // The original cause is attached as well as the payload, so base::Is still finds sentinels such
  // as ErrInsecureEndpoint beneath the mapped error.
  p.Error = [](const Fault& f) {
    return base::WithPayload("fault: " + f.Cause.message(),
                             SeenFault{f.Kind, std::string(f.Endpoint)}, f.Cause);
  };
  return p;
}
// Empty when the error carries no SeenFault, as with an error from the status rule, which bypasses
// the mapper.
std::optional<Failure> KindOf(const base::Error& e) {
  const auto* f = base::As<SeenFault>(e);
  return f ? std::optional<Failure>(f->kind) : std::nullopt;
}

std::string AllText(const base::Error& err) {
  // Walks down through the causes, so a token that appears only in a wrapped error is found too.
  std::string out = err.message();
  for (const base::Error& cause : err.causes()) out += "\n" + AllText(cause);
  return out;
}

TEST(EndpointRuleTest, TheTokenGoesOnlyWhereTheRuleAllowsAndNothingLeavesOtherwise) {
  // An empty expectation stands for a call that goes through; the other three name the kind of
  // refusal.
  const std::optional<Failure> kSent = std::nullopt;
  const Failure kInsecure = Failure::kEndpointInsecure;
  const Failure kInvalid = Failure::kEndpointInvalid;
  const Failure kBlank = Failure::kEndpointBlank;
  struct Case {
    std::string endpoint;
    std::optional<Failure> cloud_api, control_plane, account;
  };
  const Case cases[] = {
      {"https://cloud.example", kSent, kSent, kSent},
      {"HTTPS://cloud.example:8443/api/", kSent, kSent, kSent},
      {"http://127.0.0.1:9", kSent, kSent, kSent},
      {"http://localhost:9", kSent, kSent, kSent},
      {"http://[::1]:9", kSent, kSent, kSent},
      {"http://[::ffff:127.0.0.1]:9", kSent, kSent, kInsecure},
      {"http://127.0.0.2:9", kInsecure, kInsecure, kSent},
      {"http://10.0.0.5:9", kInsecure, kInsecure, kInsecure},
      {"http://cloud.example", kInsecure, kInsecure, kInsecure},
      {"http://127.0.0.1@cloud.example", kInsecure, kInsecure, kInsecure},
      {"https://user:pw@cloud.example", kSent, kInsecure, kSent},
      {"http://127.0.0.1:9/#frag", kSent, kInsecure, kSent},
      {"ftp://127.0.0.1", kInvalid, kInvalid, kInvalid},
      {"cloud.example", kInvalid, kInvalid, kInvalid},
      {"not a url", kInvalid, kInvalid, kInvalid},
      {" https://cloud.example", kInvalid, kInvalid, kInvalid},
      {"", kBlank, kBlank, kBlank},
      {" \t", kBlank, kBlank, kBlank},
  };
  for (const Case& c : cases) {
    for (auto [rule, want] : {std::pair{EndpointRule::kCloudAPI, c.cloud_api},
                              std::pair{EndpointRule::kControlPlane, c.control_plane},
                              std::pair{EndpointRule::kAccount, c.account}}) {
      SCOPED_TRACE("\"" + c.endpoint + "\" rule " + std::to_string(static_cast<int>(rule)));
      // A new cloud for every rule keeps sent() at the count of this one call.
      FakeCloud cloud;
      auto got = Send(kCtx, Recording({.Endpoint = rule}), cloud.At(c.endpoint), {.Path = "/v1/x"});
      // EndpointAllowed has only yes or no to give, so blank and invalid endpoints must come out
      // as false here too.
      EXPECT_EQ(EndpointAllowed({.Endpoint = rule}, c.endpoint), !want.has_value());
      if (!want) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(cloud.sent(), 1u);
        continue;
      }
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(KindOf(got.error()), want);
      // Holds in both directions: blank and invalid endpoints must not unwrap to the
      // insecure-endpoint error.
      EXPECT_EQ(base::Is(got.error(), ErrInsecureEndpoint), want == kInsecure);
      EXPECT_EQ(cloud.sent(), 0u) << "refused before sending";
      EXPECT_EQ(AllText(got.error()).find("tok-secret"), std::string::npos);
    }
  }
}

TEST(EndpointRuleTest, TrimmingIsThePolicysChoiceAndTrailingSlashesNeverDouble) {
  FakeCloud cloud;
  ASSERT_TRUE(Send(kCtx, {.TrimEndpoint = true}, cloud.At(" \thttps://cloud.example/api// \n"),
                   {.Path = "/v1/x?y=1"}));
  EXPECT_EQ(cloud.last().url, "https://cloud.example/api/v1/x?y=1");
  // Without trimming, the leading space makes the URL malformed, so the failure is an invalid
  // endpoint and not an insecure one.
  auto untrimmed = Send(kCtx, Recording({}), cloud.At(" https://cloud.example"), {.Path = "/v1/x"});
  ASSERT_FALSE(untrimmed.has_value());
  EXPECT_EQ(KindOf(untrimmed.error()), Failure::kEndpointInvalid);
  EXPECT_TRUE(base::Is(untrimmed.error(), http::ErrInvalidRequest));
  EXPECT_TRUE(EndpointAllowed({.TrimEndpoint = true}, " \thttps://cloud.example/api// \n"));
  EXPECT_FALSE(EndpointAllowed({}, " https://cloud.example"));
}

TEST(TokenRuleTest, EachRuleOverTheTokensCallersSee) {
  struct Case {
    TokenRule rule;
    std::string token;
    std::optional<std::string> want;  // the Authorization header; nullopt: none sent
  };
  // The two spaces in "Bearer  tok " are intended: one belongs to the scheme, the other to the
  // untrimmed token. kAlways with an empty token still sends the header.
  const Case cases[] = {
      {TokenRule::kNone, "tok", std::nullopt},
      {TokenRule::kWhenSet, "tok", "Bearer tok"},
      {TokenRule::kWhenSet, " tok ", "Bearer  tok "},
      {TokenRule::kWhenSet, " \t", std::nullopt},
      {TokenRule::kTrimmedWhenSet, " tok\n", "Bearer tok"},
      {TokenRule::kTrimmedWhenSet, "", std::nullopt},
      {TokenRule::kAlways, "tok", "Bearer tok"},
      {TokenRule::kAlways, "", "Bearer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.rule)) + " \"" + c.token + "\"");
    FakeCloud cloud;
    ASSERT_TRUE(
        Send(kCtx, {.Token = c.rule}, cloud.At("https://cloud.example", c.token), {.Path = "/p"}));
    // Stays empty when the request has no Authorization header, which differs from a header with
    // an empty token.
    std::optional<std::string> got;
    for (const http::Header& h : cloud.last().headers)
      if (h.name == "Authorization") got = h.value;
    EXPECT_EQ(got, c.want);
  }
}

TEST(HeadersTest, JSONHeadersThenTheCallsOwnInOrder) {
  struct Case {
    bool accept, content_type_always, body;
    std::vector<http::Header> want;
  };
  // The second and third rows separate the two reasons for Content-Type: a body brings it by
  // itself, and ContentTypeAlways brings it without one.
  const Case cases[] = {
      {false, false, false, {{"Authorization", "Bearer t"}, {"Idempotency-Key", "k"}}},
      {false,
       false,
       true,
       {{"Content-Type", "application/json"},
        {"Authorization", "Bearer t"},
        {"Idempotency-Key", "k"}}},
      {true,
       true,
       false,
       {{"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer t"},
        {"Idempotency-Key", "k"}}},
  };
  for (const Case& c : cases) {
    FakeCloud cloud;
    Call call{.Method = "POST", .Path = "/p", .Headers = {{"Idempotency-Key", "k"}}};
    if (c.body) call.Body = Text(R"({"a":1})");
    ASSERT_TRUE(Send(kCtx, {.Accept = c.accept, .ContentTypeAlways = c.content_type_always},
                     cloud.At("https://cloud.example", "t"), call));
    // Comparing the whole list fixes the order as well and would show any header that was added or
    // repeated.
    EXPECT_EQ(cloud.last().headers, c.want);
    EXPECT_EQ(cloud.last().body, c.body ? R"({"a":1})" : "");
  }
}

TEST(ReplyTest, StatusRuleAndReplyCap) {
  // A redirect is judged like any other reply, so the default rule turns 302 into an error even
  // though a Location is given.
  FakeCloud cloud(http::testing::Reply(302, "moved", {{"Location", "https://elsewhere.example/"}}));
  auto moved = Send(kCtx, {}, cloud.At("https://cloud.example"), {.Path = "/v1/x"});
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "/v1/x returned status 302");
  EXPECT_EQ(cloud.sent(), 1u);

  // A caller's rule sees the whole (capped) reply and may take any status.
  cloud.reply = http::testing::Reply(409, std::string(100, 'w'));
  // The rule accepts 409 alone, so success below shows that the policy's rule replaces the default
  // 2xx test instead of adding to it.
  Policy conflict{.MaxReplyBytes = 10,
                  .Status = [](const Call& call, const http::Response& r) -> base::Status {
                    if (r.status == 409) return base::Ok();
                    return base::Fail(base::Errorf("{} {}", call.Path, r.status));
                  }};
  auto got = Send(kCtx, conflict, cloud.At("https://cloud.example"), {.Path = "/v1/x"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // 100 bytes were offered and the cap is 10, so the body is cut and the flag says so; a cut reply
  // is not a failure in itself.
  EXPECT_EQ(got->body, std::string(10, 'w'));
  EXPECT_TRUE(got->body_truncated);
  EXPECT_EQ(cloud.transport->calls().back().request.max_response_bytes, 10);

  // The default rule takes the whole 2xx range, and an empty body does not matter to it.
  cloud.reply = http::testing::Reply(204, "");
  EXPECT_TRUE(Send(kCtx, {}, cloud.At("https://cloud.example"), {.Path = "/v1/x"}).has_value());
}

// The redirect rule on the wire: a real loopback server answers 307 and the
// call ends there.
TEST(ReplyTest, ARedirectIsNeverFollowed) {
  http::testing::RecordingServer server(307, "{}");
  // The rule accepts only 307, so a successful call already shows that the redirect itself came
  // back as the reply.
  auto got = Send(kCtx, {.Status = [](const Call&, const http::Response& r) -> base::Status {
                    return r.status == 307 ? base::Ok() : base::Fail(base::NewError("other"));
                  }},
                  {.Endpoint = server.base(), .Token = "t"},
                  {.Method = "POST", .Path = "/v1/x", .Body = Text("{}")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 307);
  // One recorded request means that the call, and the token with it, went out once.
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].Header("Authorization"), "Bearer t");
}

TEST(FaultTest, FailuresAfterTheEndpointCheckReachTheCallersMapper) {
  struct Case {
    const char* name;
    Outcome reply;
    Call call;
    std::string token;
    Failure want;
    // Left empty where the test fixes only the failure kind and not a particular cause.
    std::optional<base::Error> cause;
  };
  const base::Error encode_failed = base::NewError("encode: NaN");
  std::vector<Case> cases;
  cases.push_back({"reset mid-body",
                   http::testing::ResetMidBody(200, R"({"a":"long"})", 5),
                   {.Path = "/p"},
                   "t",
                   Failure::kBodyRead,
                   http::testing::ErrConnectionReset()});
  cases.push_back({"slow read",
                   http::testing::SlowRead(200, "{"),
                   {.Path = "/p"},
                   "t",
                   Failure::kBodyRead,
                   http::ErrTimeout});
  cases.push_back({"no reply",
                   http::testing::NoReply(),
                   {.Path = "/p"},
                   "t",
                   Failure::kTransport,
                   std::nullopt});
  // The line break inside the token would start a second header. Trimming would not remove it,
  // since it is not at an end; the client refuses the request, and nothing is sent.
  cases.push_back({"bad header",
                   http::testing::Reply(200, "{}"),
                   {.Path = "/p"},
                   "t\r\nX-Injected: 1",
                   Failure::kRequestInvalid,
                   http::ErrInvalidRequest});
  // The lambda refers to encode_failed, which is declared before the cases and so outlives them.
  // The endpoint is valid here, because Send calls Body only after the endpoint check.
  cases.push_back({"encoding",
                   http::testing::Reply(200, "{}"),
                   {.Method = "POST",
                    .Path = "/p",
                    .Body = [&] { return base::Result<std::string>(base::Fail(encode_failed)); }},
                   "t",
                   Failure::kEncode,
                   encode_failed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud(c.reply);
    // The 30 ms limit makes the slow read time out quickly. The client shares the cloud's
    // transport, so cloud.sent() still counts its calls.
    http::Client slow({.timeout = 30 * base::kMillisecond, .transport = cloud.transport});
    Target target = cloud.At("https://cloud.example", c.token);
    target.HTTP = &slow;
    auto got = Send(kCtx, Recording({.Token = TokenRule::kAlways}), target, c.call);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(KindOf(got.error()), c.want) << got.error().message();
    if (c.cause) {
      EXPECT_TRUE(base::Is(got.error(), *c.cause)) << got.error().message();
    }
    // Only these two kinds arise after the request has left; a refused header and a failed
    // encoding must leave the count at 0.
    bool sent = c.want == Failure::kBodyRead || c.want == Failure::kTransport;
    EXPECT_EQ(cloud.sent(), sent ? 1u : 0u);
  }
}

TEST(FaultTest, TimeLimitsAreTheCallersOrThePolicys) {
  FakeCloud cloud;
  // Both clients use the cloud's transport, which records the options in force for a call, so the
  // limits can be read without waiting for them.
  http::Client unlimited({.transport = cloud.transport});
  http::Client own({.timeout = 2 * base::kSecond,
                    .low_speed_limit = 10,
                    .low_speed_time = 3 * base::kSecond,
                    .transport = cloud.transport});
  struct Case {
    const char* name;
    const http::Client* client;
    Policy policy;
    base::Duration timeout;
    int64_t low_speed_limit;
    base::Duration low_speed_time;
  };
  // The total limit and the low-speed pair are settled separately. In the second row the forced 10
  // s replaces the client's 2 s, while its own 10 bytes per second over 3 s stay, because both
  // halves of the pair are set.
  const Case cases[] = {
      {"forced over a client without limits",
       &unlimited,
       {.ForcedTimeout = 10 * base::kSecond},
       10 * base::kSecond,
       kLowSpeedLimit,
       kStallTime},
      {"forced over a client's own limit",
       &own,
       {.ForcedTimeout = 10 * base::kSecond},
       10 * base::kSecond,
       10,
       3 * base::kSecond},
      // A client without limits never leaves a call unbounded.
      {"a client without limits takes the default",
       &unlimited,
       {.DefaultTimeout = 5 * base::kSecond},
       5 * base::kSecond,
       kLowSpeedLimit,
       kStallTime},
      {"a client keeps its own limits",
       &own,
       {.DefaultTimeout = 5 * base::kSecond},
       2 * base::kSecond,
       10,
       3 * base::kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No token is given, and the default token rule then sends no Authorization header; the limits
    // do not depend on it.
    Target target{.Endpoint = "https://cloud.example", .HTTP = c.client};
    ASSERT_TRUE(Send(kCtx, c.policy, target, {.Path = "/p"}));
    // These are the options of the client that Send built for the call, after the forced timeout
    // and Bounded were applied, not those of c.client.
    const http::ClientOptions used = cloud.transport->calls().back().options;
    EXPECT_EQ(used.timeout, c.timeout);
    EXPECT_EQ(used.low_speed_limit, c.low_speed_limit);
    EXPECT_EQ(used.low_speed_time, c.low_speed_time);
  }

  // Without a client the policy's default applies: a silent server ends the
  // call at that limit.
  http::testing::FakeServer silent;
  // The handler holds its answer until Release, so the call can end only through the policy's 100
  // ms limit.
  silent.server().Get("/p", [&](const httplib::Request&, httplib::Response& w) {
    silent.WaitForRelease();
    w.set_content("{}", "application/json");
  });
  std::string base = silent.Start();
  auto got =
      Send(kCtx, {.DefaultTimeout = 100 * base::kMillisecond}, {.Endpoint = base}, {.Path = "/p"});
  // Comes before the first ASSERT, which leaves the test when it fails, so the handler is not left
  // waiting.
  silent.Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), http::ErrTimeout)) << got.error().message();
}

struct Pair {
  int64_t a = 0;
};
// The pointer argument only selects this overload by type and is not read. Leaving "s" out of the
// list lets the table check that an unlisted field does no harm.
constexpr auto JsonFields(const Pair*) { return std::tuple{json::Field{"a", &Pair::a}}; }

TEST(DecodeTest, OnlyTheFirstValueIsRead) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The braces inside the string "}{" must not count as nesting, or the value would end too early.
  // The failing rows cover different stages: nothing to read, a value cut short, a word that is no
  // JSON literal, and valid JSON whose "a" is a string where an integer is needed.
  const Case cases[] = {
      {R"({"a":7})", true},
      {" \n{\"a\":7}\n{\"a\":8}", true},
      {R"({"a":7}garbage)", true},
      {R"({"a":7,"s":"}{"})", true},
      {"", false},
      {"  ", false},
      {R"({"a":7)", false},
      {"nope", false},
      {R"({"a":"x"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Pair p;
    auto st = DecodeFirstValue(c.body, p);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (c.ok) {
      // Also shows which value was read: in the second row the 8 of the following object must not
      // replace the 7.
      EXPECT_EQ(p.a, 7);
    }
  }
}

}  // namespace
}  // namespace strovia::cloudcall
