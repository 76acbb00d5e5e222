/*
 * Runs the client against a recording HTTP server on this machine, which the endpoint rule admits
 * over plain http. Most tests queue a reply, make a call and then compare both the decoded result
 * and the request the server saw. The rest cover calls that must fail: refused statuses,
 * undecodable replies, bad endpoints, a dead port and a cancelled context. Where nothing may be
 * sent or an error must stay discreet, the recorded requests or the error text are checked.
 */
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/http/http_testing.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/shareclient/shareclient.h"

namespace strovia::shareclient {
namespace {

constexpr const char* kToken = "tok-test-9f3a";

using FakeCloud = http::testing::RecordingServer;

// Uses EXPECT rather than ASSERT because ASSERT can only be used in a function returning void. A
// bad text therefore fails the test but still yields a default Time.
base::Time MustTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::Time{});
}

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

TEST(ShareClientTest, CreatePostsTheRequestAndDecodesTheShare) {
  FakeCloud cloud;
  cloud.Reply(201, R"({"slug":"s-1","sessionId":"sess","title":"T","visibility":"unlisted",)"
                   R"("messageRange":{"start":2,"end":4,"applied":true},)"
                   R"("createdAt":"2026-03-01T10:00:00Z","expiresAt":"2026-04-01T12:00:00+02:00",)"
                   R"("url":"https://example.invalid/s/s-1"})");
  // The padding around the endpoint and the token is deliberate. The request must still go to
  // "/v1/shares" with a single slash, and the Authorization header must hold the bare token.
  Client client{.Endpoint = " " + cloud.base() + "// ", .Token = std::string("  ") + kToken + "\n"};
  CreateRequest req{.PreviewID = "strovia-share-preview-v1:sess",
                    .SessionID = "sess",
                    .Title = "fix <a> & <b>",
                    .Visibility = "unlisted",
                    .MessageRange = {.Start = 2, .End = 4, .Applied = true},
                    .ExpiresAt = MustTime("2026-04-01T12:00:00.5+02:00"),
                    .RedactionSafe = true,
                    .RedactionBlockers = 0,
                    .Messages = {{.ID = "m2", .Seq = 2, .Role = "user", .Text = "hi"}}};

  auto got = client.Create(Ctx(), req);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Slug, "s-1");
  EXPECT_EQ(got->MessageRange, (MessageRange{.Start = 2, .End = 4, .Applied = true}));
  EXPECT_EQ(got->CreatedAt, MustTime("2026-03-01T10:00:00Z"));
  ASSERT_TRUE(got->ExpiresAt.has_value());
  // The offset is in seconds, so +02:00 gives 7200. The reply's time keeps its own offset instead
  // of being turned into UTC.
  EXPECT_EQ(got->ExpiresAt->Offset(), 2 * 3600);
  EXPECT_FALSE(got->RevokedAt.has_value());

  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/shares");
  EXPECT_EQ(
      seen[0].body,
      R"({"previewId":"strovia-share-preview-v1:sess","sessionId":"sess",)"
      R"("title":"fix \u003ca\u003e \u0026 \u003cb\u003e","visibility":"unlisted",)"
      R"("messageRange":{"start":2,"end":4,"applied":true},)"
      R"("expiresAt":"2026-04-01T12:00:00.5+02:00","redactionSafe":true,"redactionBlockers":0,)"
      R"("messages":[{"id":"m2","seq":2,"role":"user","text":"hi"}]})");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // Compared without printing: the token must not reach test output.
  EXPECT_TRUE(seen[0].Header("Authorization") == std::string("Bearer ") + kToken);
}

// Just expiresAt and messages disappear when unset. Empty strings, zeros and false are still
// written, so the cloud sees those members in every request.
TEST(ShareClientTest, OptionalRequestMembersAreLeftOut) {
  FakeCloud cloud;
  Client client{.Endpoint = cloud.base(), .Token = kToken};
  ASSERT_TRUE(client.Create(Ctx(), CreateRequest{.SessionID = "s"}).has_value());
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"previewId":"","sessionId":"s","title":"","visibility":"",)"
                          R"("messageRange":{"start":0,"end":0,"applied":false},)"
                          R"("redactionSafe":false,"redactionBlockers":0})");
}

TEST(ShareClientTest, RequestTargets) {
  FakeCloud cloud;
  // One reply serves all the cases. Revoke decodes it as a Share, which works because the decoder
  // accepts an unknown member and leaves absent ones at their defaults.
  cloud.Reply(200, R"({"shares":[]})");
  struct Case {
    const char* name;
    std::string endpoint;
    std::function<base::Status(const Client&)> call;
    const char* method;
    const char* target;
  };
  // The id is captured by value because the returned function runs later, after this parameter is
  // gone. TRY drops the decoded value, which lets list and revoke calls share one signature.
  auto list = [](std::string id) {
    return [id](const Client& c) -> base::Status {
      TRY(c.List(Ctx(), id));
      return base::Ok();
    };
  };
  auto revoke = [](std::string slug) {
    return [slug](const Client& c) -> base::Status {
      TRY(c.Revoke(Ctx(), slug));
      return base::Ok();
    };
  };
  // The session id is escaped as a query value, where a space becomes "+", and the slug as a path
  // segment. The é is two bytes in UTF-8 and so gives %C3%A9. Endpoints with one or three trailing
  // slashes must reach the same targets as one with none.
  const Case cases[] = {
      {"list all", cloud.base(), list(""), "GET", "/v1/shares"},
      {"list blank id", cloud.base(), list(" \t"), "GET", "/v1/shares"},
      {"list one session", cloud.base() + "///", list(" my session "), "GET",
       "/v1/shares?sessionId=my+session"},
      {"list id with reserved bytes", cloud.base(), list("a&b=c/d?é"), "GET",
       "/v1/shares?sessionId=a%26b%3Dc%2Fd%3F%C3%A9"},
      {"revoke", cloud.base() + "/", revoke(" abc "), "POST", "/v1/shares/abc/revoke"},
      {"revoke slug with slash", cloud.base(), revoke("a/../b"), "POST",
       "/v1/shares/a%2F..%2Fb/revoke"},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client{.Endpoint = c.endpoint, .Token = kToken};
    auto st = c.call(client);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto seen = cloud.seen();
    // The server keeps its record across the cases, so each call must add exactly one request; a
    // retry would add more.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, c.target);
    // Every call asks for JSON, with or without a body.
    EXPECT_EQ(seen.back().Header("Content-Type"), "application/json");
    before = seen.size();
  }
}

TEST(ShareClientTest, ListReturnsTheSharesInOrder) {
  FakeCloud cloud;
  cloud.Reply(
      200,
      R"({"shares":[{"slug":"a","createdAt":"2026-01-01T00:00:00Z"},)"
      R"({"slug":"b","createdAt":"2026-01-02T00:00:00Z","revokedAt":"2026-01-03T00:00:00Z"}]})");
  Client client{.Endpoint = cloud.base(), .Token = kToken};
  auto got = client.List(Ctx(), "s");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Slug, "a");
  EXPECT_FALSE((*got)[0].RevokedAt.has_value());
  EXPECT_EQ((*got)[1].Slug, "b");
  EXPECT_EQ((*got)[1].RevokedAt, MustTime("2026-01-03T00:00:00Z"));

  // A null list is read as an empty one, not as an error.
  cloud.Reply(200, R"({"shares":null})");
  got = client.List(Ctx(), "s");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(ShareClientTest, BlankTokenSendsNoAuthorization) {
  FakeCloud cloud;
  Client client{.Endpoint = cloud.base(), .Token = " \n"};
  ASSERT_TRUE(client.Revoke(Ctx(), "x").has_value());
  auto seen = cloud.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The header must be missing altogether, not sent as "Bearer " with nothing after it.
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
}

TEST(ShareClientTest, RefusedRepliesAreAPIErrorsWithoutTheirBody) {
  FakeCloud cloud;
  Client client{.Endpoint = cloud.base(), .Token = kToken};
  // The list includes a redirect because whatever falls outside 200 to 299 counts as refused, not
  // just the 4xx and 5xx codes.
  for (int status : {302, 401, 404, 422, 500}) {
    SCOPED_TRACE(status);
    cloud.Reply(status, R"({"error":"secret detail from the cloud"})");
    auto got = client.Revoke(Ctx(), "slug");
    ASSERT_FALSE(got.has_value());
    // Matching the whole message also proves that no part of the reply body was added to it.
    EXPECT_EQ(got.error().message(), "share API returned " + std::to_string(status));
    const APIError* api = base::As<APIError>(base::Wrap(got.error(), "share revoke failed"));
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, status);
  }
}

TEST(ShareClientTest, RepliesThatCannotBeDecoded) {
  FakeCloud cloud;
  Client client{.Endpoint = cloud.base(), .Token = kToken};
  // A well-formed share padded past the read limit is cut and so incomplete.
  std::string huge = R"({"slug":"s","title":")" + std::string(kMaxReplyBytes, 'x') + R"("})";
  // The first body is the opening text plus 4194304 bytes of x, so a read stopped at the limit
  // loses the closing quote and brace. The last one is valid JSON and fails only later, when a
  // number is decoded into the string Slug.
  const std::pair<const char*, std::string> cases[] = {
      {"larger than the limit", huge},
      {"not JSON", "<html>ok</html>"},
      {"empty", ""},
      {"wrong type", R"({"slug":7})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    cloud.Reply(200, body);
    auto got = client.Revoke(Ctx(), "s");
    ASSERT_FALSE(got.has_value());
    // The status was 200, so the failure must not look like a refusal by the cloud.
    EXPECT_EQ(base::As<APIError>(got.error()), nullptr);
  }
}

TEST(ShareClientTest, EndpointsRefusedBeforeAnythingIsSent) {
  // The ftp case names a loopback address, which shows that the host alone is not enough: the
  // scheme must fit too.
  const std::pair<std::string, base::Error> cases[] = {
      {"", ErrEndpointRequired},
      {" \t ", ErrEndpointRequired},
      {"http://cloud.example.com", ErrInsecureEndpoint},
      {"ftp://127.0.0.1", ErrInsecureEndpoint},
      {"not a url", ErrInsecureEndpoint},
  };
  for (const auto& [endpoint, want] : cases) {
    SCOPED_TRACE(endpoint);
    Client client{.Endpoint = endpoint, .Token = kToken};
    auto created = client.Create(Ctx(), CreateRequest{});
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(base::Is(created.error(), want)) << created.error().message();
    // Create tests for a blank endpoint itself, while List gets the same error from the policy, so
    // both routes are tried.
    auto listed = client.List(Ctx(), "s");
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(base::Is(listed.error(), want)) << listed.error().message();
  }
  EXPECT_EQ(ErrEndpointRequired.message(), "share endpoint is required");
}

TEST(ShareClientTest, TransportFailuresShowNeitherTokenNorQuery) {
  int port = 0;
  {
    FakeCloud gone;  // a port that was just freed: nothing listens there now
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  Client client{.Endpoint = "http://127.0.0.1:" + std::to_string(port), .Token = kToken};
  auto got = client.List(Ctx(), "private-session-id");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::As<APIError>(got.error()), nullptr);
  const std::string& text = got.error().message();
  // As above, the text is tested without being printed, so a failure here does not itself show the
  // token.
  EXPECT_FALSE(base::Contains(text, kToken));
  EXPECT_FALSE(base::Contains(text, "private-session-id"));
}

TEST(ShareClientTest, CancelledContextSendsNothing) {
  FakeCloud cloud;
  base::Context ctx = base::Context::Background().WithCancel();
  // Cancelled before the call, so the server's empty record shows that the context is consulted
  // before any request goes out.
  ctx.Cancel();
  Client client{.Endpoint = cloud.base(), .Token = kToken};
  auto got = client.Revoke(ctx, "s");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  EXPECT_TRUE(cloud.seen().empty());
}

}  // namespace
}  // namespace strovia::shareclient
