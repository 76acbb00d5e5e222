/*
 * Runs the client against local HTTP servers and checks both sides of each call: the request that
 * went out and the value or error that came back. In the fixture's tests Reply sets the answer
 * before the client is used, and seen() gives the recorded requests afterwards. The staging test
 * starts one server per case instead, because its answers depend on the Range header and on how
 * many requests came before.
 */
#include "core/syncclient/client.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/http/http_testing.h"

namespace strovia::syncclient {
namespace {

// The cloud's record API; a request before any Reply gets a bare 500.
struct FakeRecordAPI : http::testing::RecordingServer {
  FakeRecordAPI() : RecordingServer(500, "") {}
};

const base::Time kT0 = base::Time::Unix(1767348000);  // 2026-01-02T10:00:00Z

syncmodel::BatchRequest Batch() {
  syncmodel::BatchRequest b;
  b.ClientID = "machine_1";
  b.SourceType = "codex";
  b.SourceWatermark = "wm-1";
  b.IdempotencyKey = "batch-key-1";
  syncmodel::SessionRecord s;
  s.ID = "s1";
  s.SourceType = "codex";
  s.Status = "active";
  s.StartedAt = s.UpdatedAt = kT0;
  b.Sessions = {s};
  syncmodel::MessageRecord m;
  m.ID = "s1:m1";
  m.SessionID = "s1";
  m.Seq = 1;
  m.Role = "user";
  m.Text = "hello";
  m.CreatedAt = kT0;
  b.Messages = {m};
  return b;
}

// Joins an error's message with those of its causes, depth first. The token checks search this
// text because a leak could sit in a cause that the top message does not repeat.
std::string AllText(const base::Error& err) {
  std::string out = err.message();
  for (const base::Error& cause : err.causes()) out += "\n" + AllText(cause);
  return out;
}

class SyncClientTest : public ::testing::Test {
 protected:
  // Must stay above client_: members are initialized in order of declaration, and client_ takes
  // its address from api_.base().
  FakeRecordAPI api_;
  base::Context ctx_ = base::Context::Background();
  // The doubled slash and the blanks around the token are deliberate. The tests expect the target
  // "/v1/sync/batches" and the header "Bearer tok-secret", so they also prove that both values are
  // trimmed.
  Client client_{.Endpoint = api_.base() + "//", .Token = "  tok-secret \n"};
};

TEST_F(SyncClientTest, UploadBatchPostsTheBatchAndReadsTheAcceptance) {
  api_.Reply(202, R"({"accepted":true,"serverWatermark":"sw-2","appliedCount":3,"extra":1})");
  auto got = client_.UploadBatch(ctx_, Batch());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Accepted);
  EXPECT_EQ(got->ServerWatermark, "sw-2");
  EXPECT_EQ(got->AppliedCount, 3);

  auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/sync/batches");
  syncmodel::BatchRequest sent;
  ASSERT_TRUE(json::Unmarshal(seen[0].body, sent));
  EXPECT_EQ(sent.IdempotencyKey, "batch-key-1");
  ASSERT_EQ(sent.Messages.size(), 1u);
  EXPECT_EQ(sent.Messages[0].Text, "hello");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(seen[0].Header("Idempotency-Key"), "batch-key-1");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST_F(SyncClientTest, UploadBatchOutcomesByStatus) {
  // 5 << 20 is 5242880 bytes of watermark against a read limit of 4194304, so the cut falls inside
  // the string and leaves it without its closing quote.
  std::string long_accept =
      R"({"accepted":true,"serverWatermark":")" + std::string(5 << 20, 'w') + R"("})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_text;
    std::optional<std::string> conflict = std::nullopt;  // a WatermarkConflict with this watermark
    std::optional<std::vector<std::string>> reasons =
        std::nullopt;  // a RedactionViolation with these
  };
  // Surrounding blanks of a body are dropped from the text: " created\n" shows as "created". A 409
  // stays a conflict when its body is not JSON; its watermark is then empty. The record id "s1:m1"
  // holds a colon of its own, so its joined reason has four parts, not three.
  const Case cases[] = {
      {"200 is not acceptance", 200, R"({"accepted":true})",
       R"(sync upload returned 200: {"accepted":true})"},
      {"201 is not acceptance", 201, " created\n", "sync upload returned 201: created"},
      {"500", 500, "  boom \n", "sync upload returned 500: boom"},
      {"conflict", 409, R"({"serverWatermark":"sw-9"})",
       "watermark conflict: server watermark sw-9", "sw-9"},
      {"conflict without JSON", 409, "<html>", "watermark conflict: server watermark ", ""},
      {"violation", 422,
       R"({"violations":[{"recordId":"s1:m1","ruleId":"aws_key","action":"redact"},)"
       R"({"recordId":"c2","ruleId":"jwt","action":"drop"}]})",
       "redaction violation: s1:m1:aws_key:redact; c2:jwt:drop", std::nullopt,
       std::vector<std::string>{"s1:m1:aws_key:redact", "c2:jwt:drop"}},
      {"violation without body", 422, "", "redaction violation", std::nullopt,
       std::vector<std::string>{}},
      {"violation not JSON", 422, "nope", "redaction violation", std::nullopt,
       std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Reply(c.status, c.body);
    auto got = client_.UploadBatch(ctx_, Batch());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_text);
    const auto* wc = base::As<WatermarkConflict>(got.error());
    // Compares presence both ways, so a 500 that carried a conflict would fail as well as a 409
    // without one. An empty watermark, like an empty list of reasons below, still expects the
    // payload; only nullopt expects none.
    ASSERT_EQ(wc != nullptr, c.conflict.has_value());
    if (wc) {
      EXPECT_EQ(wc->ServerWatermark, *c.conflict);
    }
    const auto* rv = base::As<RedactionViolation>(base::Wrap(got.error(), "sync run"));
    ASSERT_EQ(rv != nullptr, c.reasons.has_value());
    if (rv) {
      EXPECT_EQ(rv->Reasons, *c.reasons);
    }
  }

  // A 202 body cut at 4 MiB no longer decodes; garbage never did.
  for (const std::string& body : {long_accept, std::string("accepted")}) {
    api_.Reply(202, body);
    auto got = client_.UploadBatch(ctx_, Batch());
    EXPECT_FALSE(got);
  }
}

// A token of blanks is trimmed to nothing, and then the header must be absent, not sent with an
// empty value.
TEST_F(SyncClientTest, ABlankTokenSendsNoAuthorization) {
  api_.Reply(202, R"({"accepted":true})");
  Client blank{.Endpoint = api_.base(), .Token = " \t "};
  ASSERT_TRUE(blank.UploadBatch(ctx_, Batch()));
  api_.Reply(200, R"({"sessions":[]})");
  ASSERT_TRUE(blank.SessionSnapshot(ctx_, "s1"));
  auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].Has("Authorization"));
  EXPECT_FALSE(seen[1].Has("Authorization"));
}

TEST_F(SyncClientTest, SessionSnapshotFetchesOneSessionsRecords) {
  // A second JSON value follows the first object and must be ignored. hasMore is true and is
  // handed on here, whereas StageSessionSnapshot would fail on such a reply.
  api_.Reply(200,
             R"({"serverWatermark":"sw-3","sessions":[{"id":"a/b","status":"active"}],)"
             R"("messages":[{"id":"a/b:m1","sessionId":"a/b","seq":1,"text":"hi"}],"hasMore":true})"
             "\n{\"a second value\": true}");
  auto got = client_.SessionSnapshot(ctx_, "  a/b ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ServerWatermark, "sw-3");
  ASSERT_EQ(got->Sessions.size(), 1u);
  EXPECT_EQ(got->Sessions[0].ID, "a/b");
  ASSERT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Messages[0].Text, "hi");
  EXPECT_TRUE(got->HasMore);

  auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // "  a/b " is first trimmed to "a/b" and then its slash becomes %2F. Left as it is, the slash
  // would split the id into two path segments.
  EXPECT_EQ(seen[0].target, "/v1/sync/sessions/a%2Fb");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].Has("Idempotency-Key"));
}

TEST_F(SyncClientTest, SessionSnapshotFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: any decoding error
  };
  // The 302 comes back with its own status, which shows that the redirect was not followed. A
  // string under "sessions" is refused because a list key takes only a list or null, and the empty
  // body ends before any top object is closed.
  const Case cases[] = {
      {404, " no such session\n", "sync session snapshot returned 404: no such session"},
      {302, "", "sync session snapshot returned 302: "},
      {200, R"({"sessions":"not a list"})", ""},
      {200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    api_.Reply(c.status, c.body);
    auto got = client_.SessionSnapshot(ctx_, "s1");
    ASSERT_FALSE(got);
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(AllText(got.error()).find("tok-secret"), std::string::npos);
  }
}

// A staged snapshot asks again after a transfer that broke or a 5xx, for
// the rest of the same reply when its first part came with a strong tag; a
// whole reply in answer starts the file over, and a refusal is final.
TEST(SyncClientStagingTest, AStagedSnapshotAsksAgainAfterATransferFault) {
  // The 20000 x's put the cuts at 5000 and 8000 bytes inside one message's text, so a record is
  // split between replies. The answer makers hold this string by reference; it has to outlive the
  // servers that use them.
  const std::string body = R"({"serverWatermark":"sw-9","sessions":[{"id":"s1"}],)"
                           R"("messages":[{"id":"s1:m1","sessionId":"s1","seq":1,"text":")" +
                           std::string(20000, 'x') + R"("}],"hasMore":false})";
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // From the Range asked for (206), or whole; the first `n` bytes of that,
  // then the connection closes.
  auto reply = [&body](std::string etag, size_t n = std::string::npos) -> Answer {
    return [&body, etag, n](const httplib::Request& req, httplib::Response& res) {
      if (!etag.empty()) res.set_header("ETag", etag);
      size_t from = 0;
      if (const std::string range = req.get_header_value("Range"); !range.empty()) {
        // For "bytes=5000-" the text after "=" is "5000-", and stoul stops at the dash, giving
        // 5000.
        from = std::stoul(range.substr(range.find('=') + 1));
        res.status = 206;
        res.set_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
      }
      const std::string part = body.substr(from);
      // Announces the full length of the part whatever n is. With n at 5000 the provider sends
      // 5000 bytes, then returns false, and the connection closes short of the announced length;
      // the client sees a broken transfer.
      res.set_content_provider(part.size(), "application/json",
                               [part, n](size_t offset, size_t, httplib::DataSink& sink) {
                                 const size_t end = std::min(n, part.size());
                                 if (offset >= end) return false;
                                 return sink.write(part.data() + offset, end - offset);
                               });
    };
  };
  // Whole whatever was asked.
  auto whole = [&body](std::string etag) -> Answer {
    return [&body, etag](const httplib::Request&, httplib::Response& res) {
      if (!etag.empty()) res.set_header("ETag", etag);
      res.set_content(body, "application/json");
    };
  };
  auto status = [](int code) -> Answer {
    return [code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content("busy", "text/plain");
    };
  };
  // A 206 of the part from 100 bytes before the one asked for.
  auto elsewhere = [&body](std::string etag) -> Answer {
    return [&body, etag](const httplib::Request& req, httplib::Response& res) {
      // The tag is the one the client asked with, so only the start in Content-Range tells it that
      // the part does not fit.
      res.set_header("ETag", etag);
      const std::string range = req.get_header_value("Range");
      const size_t asked = range.empty() ? 0 : std::stoul(range.substr(range.find('=') + 1));
      // Asked for 5000, it starts at 4900. Without the comparison the unsigned subtraction would
      // wrap for offsets below 100.
      const size_t from = asked > 100 ? asked - 100 : 0;
      res.status = 206;
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
      res.set_content(body.substr(from), "application/json");
    };
  };
  auto refusal = [](int code, bool retryable) -> Answer {
    return [code, retryable](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content(fmt::format(R"({{"code":"quota_exceeded","message":"slow down",)"
                                  R"("retryable":{}}})",
                                  retryable),
                      "application/json");
    };
  };
  const std::string e1 = "\"e1\"";
  // Each row lists its answers in the order of the requests. In "cut twice" the first reply stores
  // 5000 bytes and the second 3000 more, so the third request asks for "bytes=8000-". In "a part
  // from elsewhere" the second answer is put aside and the third request carries no Range.
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // the last one answers every later request
    size_t requests;
    std::string range, if_range;  // of the last request
    std::string err;              // empty: the snapshot arrives whole
    bool gave_up = false;         // the error says it stopped asking again
  } cases[] = {
      {"a 503", {status(503), whole(e1)}, 2, "", "", ""},
      {"cut, with a strong tag", {reply(e1, 5000), reply(e1)}, 2, "bytes=5000-", e1, ""},
      {"cut twice", {reply(e1, 5000), reply(e1, 3000), reply(e1)}, 3, "bytes=8000-", e1, ""},
      {"cut, with a weak tag", {reply("W/" + e1, 5000), whole("")}, 2, "", "", ""},
      {"cut, without a tag", {reply("", 5000), whole("")}, 2, "", "", ""},
      {"cut, then whole (a newer reply)",
       {reply(e1, 5000), whole("\"e2\"")},
       2,
       "bytes=5000-",
       e1,
       ""},
      {"a part from elsewhere, then whole",
       {reply(e1, 5000), elsewhere(e1), whole(e1)},
       3,
       "",
       "",
       ""},
      {"a part of a newer reply, If-Range ignored, then whole",
       {reply(e1, 5000), reply("\"e2\""), whole("\"e2\"")},
       3,
       "",
       "",
       ""},
      {"a 429 marked retryable", {refusal(429, true), whole(e1)}, 2, "", "", ""},
      {"a 429 not marked retryable is final, named by its code",
       {refusal(429, false)},
       1,
       "",
       "",
       "sync session snapshot returned 429: quota_exceeded"},
      {"a 404 is final", {status(404)}, 1, "", "", "sync session snapshot returned 404: busy"},
      {"a 503 on every try",
       {status(503)},
       3,
       "",
       "",
       "sync session snapshot returned 503: busy",
       true},
      {"cut on every try", {reply("", 5000)}, 3, "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<httplib::Headers> seen;
    // Declared after mu and seen, so it is destroyed before them, as its handler refers to both. A
    // fresh server and list per case make the count of requests start at 0 again.
    http::testing::FakeServer server;
    server.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      size_t n;
      {
        std::lock_guard<std::mutex> lock(mu);
        n = seen.size();
        seen.push_back(req.headers);
      }
      // The answer decides what a range means; the server library must not.
      const_cast<httplib::Request&>(req).ranges.clear();
      c.answers[std::min(n, c.answers.size() - 1)](req, res);
    });
    Client client{.Endpoint = server.Start(), .Token = "tok-secret"};
    client.Attempts = 3;
    client.RetryBackoff = base::kMillisecond;
    auto got = client.StageSessionSnapshot(base::Context::Background(), "s1", ::testing::TempDir());
    // Taken after the call has returned: held across it, the lock would block the handler while
    // the client waits for an answer.
    std::lock_guard<std::mutex> lock(mu);
    // Has to be fatal, since seen.back() below needs at least one request.
    ASSERT_EQ(seen.size(), c.requests);
    auto header = [&](const char* name) {
      auto it = seen.back().find(name);
      return it == seen.back().end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("Range"), c.range);
    EXPECT_EQ(header("If-Range"), c.if_range);
    // "cut on every try" sets no text, because the wording of a dropped connection is the
    // transport's; there only gave_up is checked.
    if (!c.err.empty() || c.gave_up) {
      ASSERT_FALSE(got);
      if (!c.err.empty()) {
        EXPECT_EQ(got.error().message(), c.err);
      }
      EXPECT_EQ(base::Is(got.error(), ErrSnapshotTransferGaveUp), c.gave_up);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ServerWatermark(), "sw-9");
    // Catches a wrong join: adding a whole reply behind the first 5000 bytes would count 5000 too
    // many, and the part from elsewhere 100 too many.
    EXPECT_EQ(got->Bytes(), static_cast<int64_t>(body.size()));
  }
}

TEST_F(SyncClientTest, RefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string session_id;
    std::string want;
  };
  const Case cases[] = {
      {"blank endpoint", " \n", "s1", "sync endpoint is required"},
      {"blank session id", api_.base(), "  ", "session id is required"},
      {"plain http off this machine", "http://10.1.2.3:8080", "s1",
       "sync endpoint must use https (plain http only on a loopback host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client{.Endpoint = c.endpoint, .Token = "tok-secret"};
    auto snap = client.SessionSnapshot(ctx_, c.session_id);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), c.want);
    // The blank id concerns the snapshot alone. Its endpoint is the live server, so an upload in
    // that row would go out and break the check that nothing was seen.
    if (c.session_id != "  ") {
      auto up = client.UploadBatch(ctx_, Batch());
      ASSERT_FALSE(up);
      EXPECT_EQ(up.error().message(), c.want);
    }
  }
  EXPECT_TRUE(api_.seen().empty());
}

TEST_F(SyncClientTest, ATransportFailureIsReturnedWithoutTheToken) {
  // The inner scope starts a server, notes its port and destroys it, so the upload goes to a port
  // that server has left.
  int port;
  {
    http::testing::FakeServer gone;
    gone.Start();
    port = gone.port();
  }
  Client client{.Endpoint = "http://127.0.0.1:" + std::to_string(port), .Token = "tok-secret"};
  auto got = client.UploadBatch(ctx_, Batch());
  ASSERT_FALSE(got);
  EXPECT_EQ(base::As<WatermarkConflict>(got.error()), nullptr);
  EXPECT_EQ(AllText(got.error()).find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace strovia::syncclient
