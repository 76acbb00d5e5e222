/*
 * Runs the share routes on a live HTTP server with fake operations behind them, so that the tests
 * see the exact status and reply bytes as well as the arguments that reached an operation. A test
 * sets the fake's failure, shares or preview, sends requests with the bearer token, and then reads
 * the recorded calls. The live server starts with the first Send, so changes to server_ belong
 * before it. The fake is shared by pointer and can be given new answers between requests.
 */
#include "cli/internal/api/shares.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/apiserve_testing.h"

namespace strovia::api {

namespace {

using apiserve::testing::LiveServer;

constexpr const char* kSharesToken = "tok-shares-0123456789";

// Carries the same token that SetUp gives the server, so requests get past authentication to the
// share handlers.
httplib::Headers SharesBearer() {
  return {{"Authorization", std::string("Bearer ") + kSharesToken}};
}

// Share operations that record what they were asked and answer with what the
// test put in `fail` (every operation) or a fixed success.
class FakeShares final : public ShareOperations {
 public:
  // One record serves all four operations: id holds the session id or the slug, and fields an
  // operation does not take keep their defaults.
  struct Call {
    std::string op, id = {};
    sharepreview::MessageRange range = {};
    std::vector<sharepreview::DraftEdit> edits = {};
    DesktopSharePublishRequest publish = {};
  };

  base::Result<std::vector<DesktopShare>> List(const base::Context&,
                                               std::string_view session_id) override {
    // Recorded before the failure is considered, here and in the other operations, so a call that
    // fails is still counted.
    Record({.op = "list", .id = std::string(session_id)});
    if (fail) return base::Fail(*fail);
    return shares;
  }
  base::Result<DesktopSharePreview> Preview(
      const base::Context&, std::string_view session_id, const sharepreview::MessageRange& range,
      const std::vector<sharepreview::DraftEdit>& edits) override {
    Record({.op = "preview", .id = std::string(session_id), .range = range, .edits = edits});
    if (fail) return base::Fail(*fail);
    return preview;
  }
  base::Result<DesktopShare> Publish(const base::Context&,
                                     const DesktopSharePublishRequest& request) override {
    Record({.op = "publish", .publish = request});
    if (fail) return base::Fail(*fail);
    return Share();
  }
  base::Result<DesktopShare> Revoke(const base::Context&, std::string_view slug) override {
    Record({.op = "revoke", .id = std::string(slug)});
    if (fail) return base::Fail(*fail);
    // The answer ignores the slug, so tests check the slug through the recorded call. The
    // revocation time is 1000 seconds after the creation second, 10:00:00 plus 16:40, which gives
    // 10:16:40.
    DesktopShare s = Share();
    s.RevokedAt = base::Time::Unix(1767349000);
    return s;
  }

  static DesktopShare Share() {
    DesktopShare s;
    s.Slug = "sh_1";
    s.SessionID = "s1";
    s.Title = "Fix <it>";
    s.Visibility = "unlisted";
    s.MessageRange = {.Start = 1, .End = 2, .Applied = true};
    s.CreatedAt = base::Time::Unix(1767348000, 500000000);
    s.ExpiresAt = base::Time::Unix(1767434400).WithOffset(2 * 3600);
    s.URL = "http://127.0.0.1:1/v1/public/shares/sh_1";
    return s;
  }

  // Returns a copy made under the lock, so the test can inspect it without racing the server's
  // request threads.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // These three are not guarded by mu_, so a test sets them while no request is running.
  std::optional<base::Error> fail;
  std::vector<DesktopShare> shares;
  DesktopSharePreview preview;

 private:
  void Record(Call c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }
  // Guards calls_, which request threads append to and the test thread reads.
  std::mutex mu_;
  std::vector<Call> calls_;
};

class ShareRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Token = kSharesToken;
    server_.Shares = shares_;
  }

  // Starts the server on first use and keeps it for the rest of the test. Methods other than "GET"
  // are sent as a POST, and a GET drops the body.
  httplib::Result Send(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    if (!live_) live_ = std::make_unique<LiveServer>(server_.Handler());
    auto client = live_->Client();
    if (method == "GET") return client->Get(path, SharesBearer());
    return client->Post(path, SharesBearer(), body, "application/json");
  }

  Server server_;
  std::shared_ptr<FakeShares> shares_ = std::make_shared<FakeShares>();
  // Declared last so that it is destroyed first: the live server goes away before the Server and
  // the fake that its handlers use.
  std::unique_ptr<LiveServer> live_;
};

TEST_F(ShareRoutesTest, WithoutShareOperationsEveryRouteIsUnavailable) {
  // Replaces the fake that SetUp installed, and has to happen before the first Send builds the
  // handler.
  server_.Shares = nullptr;
  struct Case {
    std::string method, path, body;
  };
  // The preview body is broken JSON and still gets a 503 rather than a 400, which shows that the
  // operations are looked up before the body is decoded.
  for (const Case& c : std::vector<Case>{{"POST", "/api/shares/preview", "{not json"},
                                         {"POST", "/api/shares/publish", "{\"sessionId\":\"s1\"}"},
                                         {"GET", "/api/shares?sessionId=s1", ""},
                                         {"POST", "/api/shares/sh_1/revoke", ""}}) {
    SCOPED_TRACE(c.path);
    auto res = Send(c.method, c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "{\"error\":\"Desktop sharing is unavailable\"}\n");
  }
}

TEST_F(ShareRoutesTest, UndecodableBodiesAreRefusedWithoutCallingTheOperation) {
  struct Case {
    std::string path, body;
  };
  // In order: an empty body, a truncated one, an unknown key, a number for a string, an unknown
  // key inside a draft edit, a date without a time, and an array in place of the object.
  const std::vector<Case> cases = {
      {"/api/shares/preview", ""},
      {"/api/shares/preview", "{\"sessionId\":"},
      {"/api/shares/preview", "{\"sessionId\":\"s1\",\"draftEdit\":[]}"},  // misspelt key
      {"/api/shares/preview", "{\"sessionId\":7}"},
      {"/api/shares/preview", "{\"draftEdits\":[{\"messageId\":\"m\",\"colour\":1}]}"},
      {"/api/shares/publish", "{\"sessionId\":\"s1\",\"expiresAt\":\"2026-03-01\"}"},
      {"/api/shares/publish", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Send("POST", c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "{\"error\":\"invalid JSON request body\"}\n");
  }
  // Checked once after the loop, so a call slipping through from one of the bodies would show
  // here.
  EXPECT_TRUE(shares_->calls().empty());
}

TEST_F(ShareRoutesTest, PreviewPassesTheRequestAndAnswersEvenWhenNotReady) {
  shares_->preview = DesktopSharePreview{.Ready = false,
                                         .SessionID = "s1",
                                         .Title = "t",
                                         .MessageRange = {.Start = 2, .End = 3, .Applied = true},
                                         .RedactionFindings = 1,
                                         .RedactionBlockers = {{.ID = "s1:redaction:0002:00",
                                                                .RuleID = "aws_access_key",
                                                                .Severity = "high",
                                                                .Status = "detected",
                                                                .Message = "2"}}};
  // The decoder accepts two oddities here: the key SESSIONID matches sessionId despite its case,
  // and the text after the closing brace is ignored.
  auto res = Send(
      "POST", "/api/shares/preview",
      R"({"SESSIONID":" s1 ","messageRange":{"start":2,"end":3,"applied":true},)"
      R"("draftEdits":[{"messageId":"m2","action":"redact_selection","start":1,"end":4}]} trailing)");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // Comparing the full text pins the field order, the final newline and the treatment of empty
  // lists: messages is written as null, while draftEdits is left out.
  EXPECT_EQ(
      res->body,
      R"({"ready":false,"sessionId":"s1","title":"t","messageRange":{"start":2,"end":3,"applied":true},)"
      R"("messages":null,"redactionFindings":1,"redactionBlockers":[{"id":"s1:redaction:0002:00",)"
      R"("ruleId":"aws_access_key","severity":"high","status":"detected","message":"2"}]})"
      "\n");
  auto calls = shares_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "preview");
  EXPECT_EQ(calls[0].id, " s1 ");  // the operation trims
  EXPECT_TRUE(calls[0].range.Applied);
  EXPECT_EQ(calls[0].range.End, 3);
  ASSERT_EQ(calls[0].edits.size(), 1u);
  EXPECT_EQ(calls[0].edits[0].Action, "redact_selection");
  EXPECT_EQ(calls[0].edits[0].End, 4);
}

TEST_F(ShareRoutesTest, PublishListAndRevokeAnswerWithTheShares) {
  auto published =
      Send("POST", "/api/shares/publish",
           R"({"sessionId":"s1","visibility":"public","expiresAt":"2026-01-03T12:00:00+02:00"})");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->status, 201) << published->body;
  // The reply says "unlisted" although the request asked for "public", because the fake answers
  // with its fixed share. What was asked for is checked through the recorded call further down.
  EXPECT_EQ(
      published->body,
      R"({"slug":"sh_1","sessionId":"s1","title":"Fix \u003cit\u003e","visibility":"unlisted",)"
      R"("messageRange":{"start":1,"end":2,"applied":true},"createdAt":"2026-01-02T10:00:00.5Z",)"
      R"("expiresAt":"2026-01-03T12:00:00+02:00","url":"http://127.0.0.1:1/v1/public/shares/sh_1"})"
      "\n");

  // The escaped blank must arrive decoded as "s 1". The fake has no shares yet, and the reply must
  // then hold an empty array, not null.
  auto empty = Send("GET", "/api/shares?sessionId=s%201");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "{\"shares\":[]}\n");
  shares_->shares = {FakeShares::Share()};
  // With a repeated parameter the first value counts, so the recorded id is "s1".
  auto listed = Send("GET", "/api/shares?sessionId=s1&sessionId=s2");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_TRUE(listed->body.starts_with("{\"shares\":[{\"slug\":\"sh_1\"")) << listed->body;

  // The escaped slash must not split the path: the route still matches and the slug arrives as
  // "a/b". The body has no effect, since a revoke never decodes one.
  auto revoked = Send("POST", "/api/shares/a%2Fb/revoke", "ignored");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200);
  EXPECT_NE(revoked->body.find("\"revokedAt\":\"2026-01-02T10:16:40Z\""), std::string::npos)
      << revoked->body;

  auto calls = shares_->calls();
  // The calls are indexed in sending order: publish, the two lists, then the revoke.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].publish.Visibility, "public");
  ASSERT_TRUE(calls[0].publish.ExpiresAt.has_value());
  // Formatting the recorded time again shows that the offset survived decoding; a time converted
  // to UTC would read 10:00:00Z.
  EXPECT_EQ(base::FormatRFC3339Nano(*calls[0].publish.ExpiresAt).value(),
            "2026-01-03T12:00:00+02:00");
  EXPECT_EQ(calls[1].id, "s 1");
  EXPECT_EQ(calls[2].id, "s1");
  EXPECT_EQ(calls[3].id, "a/b");
}

TEST_F(ShareRoutesTest, FailuresMapToTheirReplies) {
  const std::string cloud_failed = "Strovia Cloud could not complete the share operation";
  // Carries a message of its own while still being recognised as ErrShareBlocked, so the test can
  // tell the failure's text from the sentinel's.
  const base::Error blocked = base::WrapMessage(
      "share is blocked by redaction review: 2 high or critical finding(s) require review",
      ErrShareBlocked);
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string text;
  };
  // Some errors are wrapped and some bare, to show that wrapping does not change the reply. A
  // cloud status of 500 and a plain validation error both end as the same 502, without the
  // validation text.
  const std::vector<Case> cases = {
      {"expired", base::Wrap(shareclient::NewAPIError(401), "publish share"), 401,
       "Cloud session expired; sign in again"},
      {"unknown slug", base::Wrap(shareclient::NewAPIError(404), "revoke share"), 404,
       "Share not found"},
      {"cloud verification", shareclient::NewAPIError(422), 422,
       "Cloud redaction verification blocked this share"},
      {"cloud error", shareclient::NewAPIError(500), 502, cloud_failed},
      {"signed out", base::Wrap(ErrCloudLoginRequired, "x"), 401,
       "Sign in to Strovia Cloud before publishing or managing shares"},
      {"blocked", blocked, 422, blocked.message()},
      {"validation", base::NewError("session id is required"), 502, cloud_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server stays the same across the rounds; the fake takes the new failure because requests
    // are sent one after another.
    shares_->fail = c.err;
    // The bodies "{}" and "null" both decode, so the request gets as far as the operation and the
    // reply comes from its failure, not from the 400 for a bad body.
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/api/shares/preview", "{}"},
             {"POST", "/api/shares/publish", "null"},
             {"GET", "/api/shares", ""},
             {"POST", "/api/shares/x/revoke", ""}}) {
      SCOPED_TRACE(path);
      auto res = Send(method, path, body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      // The expected body is joined without escaping, which works as long as the texts hold no
      // character that JSON output would escape.
      EXPECT_EQ(res->body, "{\"error\":\"" + c.text + "\"}\n");
    }
  }
}

}  // namespace
}  // namespace strovia::api
