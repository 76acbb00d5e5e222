/*
 * Drives Client against a local fake server and compares both ends of an exchange: the reply or
 * error the caller gets, and what the handlers saw. Handlers run on the server's threads, so what
 * they change for a test body is either an atomic counter or the mutex-guarded Recorder. A test
 * registers its handlers, calls Start for the base URL and only then sends. Cases in a table share
 * one server, so counters and recordings add up across them. ValidateRequest and the URL and
 * header helpers are also called directly.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/http/http.h"
#include "core/base/http/http_testing.h"
#include "tests/support/wait.h"

namespace strovia::http {
namespace {

// What the fake server saw of one request.
struct Seen {
  std::string method, path, body;
  // Uses the default ordering, so lookups here are case-sensitive, unlike those in httplib's own
  // header map: a name is found only as it was spelled on the wire.
  std::multimap<std::string, std::string> headers;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // An absent header and one sent with an empty value both give an empty string; has tells them
  // apart.
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Filled on the server's threads and read on the test's, so mu_ is held for each access to seen_.
class Recorder {
 public:
  // Copies the fields out, because httplib's request does not outlive the handler call.
  void Record(const httplib::Request& r) {
    std::lock_guard<std::mutex> lock(mu_);
    Seen s{r.method, r.path, r.body, {}};
    for (const auto& [k, v] : r.headers) s.headers.emplace(k, v);
    seen_.push_back(std::move(s));
  }
  // Returns a copy, so the caller can go on reading after the lock is released, even while a
  // handler records another request.
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(ClientTest, SendsMethodHeadersAndBodyAndReturnsTheReply) {
  testing::FakeServer fake;
  Recorder rec;
  // Records before it fills in the reply, so once the client has a response the request behind it
  // is already in rec. Status 201 and X-Reply differ from httplib's defaults and show that the
  // handler's own reply came through.
  auto echo = [&](const httplib::Request& r, httplib::Response& w) {
    rec.Record(r);
    w.status = 201;
    w.set_header("X-Reply", "yes");
    w.set_content("reply to " + r.method, "text/plain");
  };
  fake.server().Get("/items", echo);
  fake.server().Post("/items", echo);
  fake.server().Put("/items", echo);
  fake.server().Patch("/items", echo);
  fake.server().Delete("/items", echo);
  std::string base = fake.Start();

  struct Case {
    std::string method, body;
    bool content_type;      // the caller names one
    std::string want_body;  // what the server receives
  } cases[] = {
      {"GET", "", false, ""},        {"POST", R"({"a":1})", true, R"({"a":1})"},
      {"POST", "raw", false, "raw"}, {"PUT", "bytes", false, "bytes"},
      {"PATCH", "", false, ""},      {"DELETE", "", false, ""},
  };
  Client client({.timeout = 5 * base::kSecond});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Request req{.method = c.method, .url = base + "/items?x=1"};
    req.headers = {{"Authorization", "Bearer k"}};
    if (c.content_type) req.headers.push_back({"Content-Type", "application/json"});
    req.body = c.body;
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    // Asked for in lower case though the server set X-Reply: the lookup has to ignore case.
    EXPECT_EQ(resp->HeaderValue("x-reply"), "yes");
    EXPECT_EQ(resp->body, "reply to " + c.method);
    EXPECT_FALSE(resp->body_truncated);

    // Calls are made one after another, so the last entry belongs to this case.
    Seen s = rec.all().back();
    EXPECT_EQ(s.method, c.method);
    // httplib keeps the query apart from the path, so "?x=1" does not show up here.
    EXPECT_EQ(s.path, "/items");
    EXPECT_EQ(s.body, c.want_body);
    EXPECT_EQ(s.get("Authorization"), "Bearer k");
    // The transport lists a bare "Expect:" header, which tells libcurl to leave that header out
    // and send the body without waiting for a 100 reply.
    EXPECT_FALSE(s.has("Expect"));
    // Only the caller's content type, never an implied form encoding.
    EXPECT_EQ(s.get("Content-Type"), c.content_type ? "application/json" : "");
  }
}

// An HTTP error status still means that the exchange worked, so a 503 must come back as a value
// with its body, and a 307 must come back as it is.
TEST(ClientTest, EveryStatusIsAResponseAndRedirectsAreNotFollowed) {
  testing::FakeServer fake;
  std::atomic<int> target_hits{0};
  fake.server().Get("/fail", [](const httplib::Request&, httplib::Response& w) {
    w.status = 503;
    w.set_content("busy", "text/plain");
  });
  fake.server().Post("/moved", [](const httplib::Request&, httplib::Response& w) {
    w.status = 307;
    w.set_header("Location", "/target");
  });
  fake.server().Post("/target", [&](const httplib::Request&, httplib::Response& w) {
    ++target_hits;
    w.set_content("followed", "text/plain");
  });
  std::string base = fake.Start();
  Client client;

  auto fail = client.Do(base::Context::Background(), {.url = base + "/fail"});
  ASSERT_TRUE(fail.has_value()) << fail.error().message();
  EXPECT_EQ(fail->status, 503);
  EXPECT_EQ(fail->body, "busy");

  // A client that followed the 307 would repeat the POST at /target with its body and
  // Authorization header; target_hits would then be 1.
  Request post{.method = "POST",
               .url = base + "/moved",
               .headers = {{"Authorization", "Bearer secret"}},
               .body = "x"};
  auto moved = client.Do(base::Context::Background(), post);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(moved->HeaderValue("Location"), "/target");
  EXPECT_EQ(target_hits.load(), 0);
}

TEST(ClientTest, RefusesBadRequestsBeforeSendingAnything) {
  testing::FakeServer fake;
  std::atomic<int> hits{0};
  // The pattern matches every path, so a GET that was sent in spite of the refusal would be
  // counted wherever it went.
  fake.server().Get(".*", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  std::string base = fake.Start();
  std::string port = std::to_string(fake.port());

  struct Case {
    std::string label;
    Request req;
    std::string want;  // in the error text
  } cases[] = {
      {"ftp", {.url = "ftp://127.0.0.1:" + port + "/x"}, "unsupported protocol scheme \"ftp\""},
      {"file", {.url = "file:///etc/passwd"}, "unsupported protocol scheme \"file\""},
      {"no scheme", {.url = "127.0.0.1:" + port + "/x"}, ""},
      {"empty", {.url = ""}, "parse URL"},
      {"space", {.url = base + "/a b"}, "parse URL"},
      {"method", {.method = "GE T", .url = base + "/x"}, "invalid method"},
      {"empty method", {.method = "", .url = base + "/x"}, "invalid method"},
      {"header name", {.url = base + "/x", .headers = {{"Bad Name", "v"}}}, "invalid header name"},
      {"header value",
       {.url = base + "/x", .headers = {{"Authorization", "Bearer sk-1\r\nX-Injected: 1"}}},
       "invalid value for header \"Authorization\""},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each request is checked by ValidateRequest alone and then through Do, whose added prefix
    // must not hide ErrInvalidRequest from base::Is.
    base::Status st = ValidateRequest(c.req);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidRequest));
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    // "sk-1" is part of the refused Authorization value. The message may name the header but must
    // not repeat its value, which can be a credential.
    EXPECT_EQ(st.error().message().find("sk-1"), std::string::npos);

    auto resp = client.Do(base::Context::Background(), c.req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), ErrInvalidRequest)) << resp.error().message();
  }
  EXPECT_EQ(hits.load(), 0);

  // Forms that must pass: a plain URL, an upper-case scheme with no path, and an IPv6 literal with
  // port, query and fragment. They are validated here, not sent.
  for (std::string good :
       std::vector<std::string>{base + "/x", "HTTPS://example.com", "http://[::1]:8080/p?q=1#f"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(ValidateRequest({.url = good}).has_value());
  }
}

// The first letter of each hyphen-separated word is raised and the rest lowered, so
// "X-AMZ-META-ID" gives "X-Amz-Meta-Id". A space is not allowed in a header name, so "bad name"
// comes back unchanged.
TEST(ClientTest, CanonicalHeaderKeyCapitalisesEachWordOfAValidName) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"X-AMZ-META-ID", "X-Amz-Meta-Id"},
      {"etag", "Etag"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Port and IPv6 brackets stay, and a missing path becomes "/". Input that is not an HTTP URL gives
// a fixed text instead of an echo, since the input itself might hold a secret.
TEST(ClientTest, DisplayURLDropsUserInfoQueryAndFragment) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://user:pw@api.example.com/v1/responses?sig=abc#f",
       "https://api.example.com/v1/responses"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://[::1]:9/x", "http://[::1]:9/x"},
      {"ftp://host/x", "<invalid URL>"},
      {"not a url", "<invalid URL>"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayURL(c.url), c.want) << c.url;
}

// A call that hangs on the server ends by the client's timeout, by the
// context's deadline or by cancellation, each with its own error, soon, and
// without the URL's secrets in the text.
TEST(ClientTest, HangingCallsEndByTimeoutDeadlineOrCancellation) {
  testing::FakeServer fake;
  // Counts calls that reached the handler, which is how the cancelling thread knows that the
  // request is in flight.
  std::atomic<int> entered{0};
  fake.server().Post("/hang", [&](const httplib::Request&, httplib::Response& w) {
    ++entered;
    fake.WaitForRelease();
    w.set_content("late", "text/plain");
  });
  std::string base = fake.Start();
  std::string url = "http://user:pw-secret@" + base.substr(7) + "/hang?token=tok-secret";
  Request req{.method = "POST",
              .url = url,
              .headers = {{"Authorization", "Bearer hdr-secret"}},
              .body = "body-secret"};

  struct Case {
    std::string label;
    base::Duration client_timeout;
    base::Duration ctx_timeout;  // 0: none
    bool cancel;                 // cancelled from another thread once the server has the call
    base::Error want;
  } cases[] = {
      {"client timeout", 150 * base::kMillisecond, 0, false, ErrTimeout},
      {"context deadline", 0, 150 * base::kMillisecond, false, base::ErrDeadlineExceeded},
      {"cancel", 0, 0, true, base::ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A client timeout of 0 sets no limit in the transport, so in the other two cases only the
    // context can end the call.
    Client client({.timeout = c.client_timeout});
    base::Context ctx = base::Context::Background().WithCancel();
    if (c.ctx_timeout > 0) ctx = ctx.WithTimeout(c.ctx_timeout);
    // entered keeps growing over the cases, so the canceller waits for a change from this value,
    // not for a fixed count. It is read before the call starts, or the arrival could be missed.
    int before = entered.load();
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // Cancelled either way: a request that never arrives fails the case.
        (void)testsupport::WaitUntil([&] { return entered.load() != before; },
                                     std::chrono::seconds(5));
        ctx.Cancel();
      });
    }
    // The server holds the request until released: only the client's own
    // limit, the context's or its cancel can end the call with an error.
    auto resp = client.Do(ctx, req);
    // Joined ahead of the assertions: a failing ASSERT returns at once, and destroying a thread
    // that is still joinable ends the process.
    if (canceller.joinable()) canceller.join();

    ASSERT_FALSE(resp.has_value());
    const std::string& msg = resp.error().message();
    EXPECT_TRUE(base::Is(resp.error(), c.want)) << msg;
    EXPECT_FALSE(base::Is(resp.error(), ErrInvalidRequest));
    // rfind from position 0 can match only at the start, so this is a prefix test: the message
    // opens with the method and the URL stripped of user info and query.
    EXPECT_EQ(msg.rfind("POST \"" + base + "/hang\": ", 0), 0u) << msg;
    for (const char* secret : {"pw-secret", "tok-secret", "hdr-secret", "body-secret"})
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

// The URL is valid and the server is listening, so it is the context check ahead of RoundTrip that
// keeps hits at 0.
TEST(ClientTest, DoneContextSendsNothing) {
  testing::FakeServer fake;
  std::atomic<int> hits{0};
  fake.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  std::string base = fake.Start();
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto resp = Client().Do(ctx, {.url = base + "/x"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  EXPECT_EQ(hits.load(), 0);
}

TEST(ClientTest, BodyLimitCutsTheReplyAndSaysSo) {
  testing::FakeServer fake;
  const std::string payload(100000, 'z');
  fake.server().Get("/big", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(payload, "text/plain");
  });
  std::string base = fake.Start();
  // A limit of -1 means none. With 100000 bytes sent, a limit of 100000 cuts nothing and leaves
  // the flag false, 99999 drops one byte and sets it, and 0 keeps no body yet still yields the
  // 200.
  struct Case {
    int64_t limit;
    size_t want_size;
    bool truncated;
  } cases[] = {{-1, 100000, false},
               {100000, 100000, false},
               {99999, 99999, true},
               {10, 10, true},
               {0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto resp = Client().Do(base::Context::Background(),
                            {.url = base + "/big", .max_response_bytes = c.limit});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.want_size);
    EXPECT_EQ(resp->body_truncated, c.truncated);
  }
}

TEST(ClientTest, ABodyCutShortIsABodyReadError) {
  testing::FakeServer fake;
  fake.server().Get("/short", [](const httplib::Request&, httplib::Response& w) {
    // Promise 1000 bytes, send 10, then drop the connection.
    w.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call sends ten bytes at offset 0; the next comes with offset 10, and false makes
      // httplib give up with 990 bytes still owed.
      if (offset > 0) return false;
      sink.write("0123456789", 10);
      return true;
    });
  });
  std::string base = fake.Start();
  auto resp = Client({.timeout = 5 * base::kSecond})
                  .Do(base::Context::Background(), {.url = base + "/short"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrBodyRead)) << resp.error().message();
  // A timeout after the headers would also carry ErrBodyRead, so this tells the dropped connection
  // from a mere hang.
  EXPECT_FALSE(base::Is(resp.error(), ErrTimeout)) << resp.error().message();
}

TEST(ClientTest, ConnectionFailureIsATransportError) {
  // A port that was free a moment ago and has no listener now.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so bind picks a free one and getsockname reports it. listen is never called,
  // and close gives the port up again.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  close(fd);
  auto resp = Client({.timeout = 5 * base::kSecond})
                  .Do(base::Context::Background(),
                      {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(base::Is(resp.error(), ErrInvalidRequest));
  // The transport adds ErrBodyRead only once the response headers are complete, and here no reply
  // began.
  EXPECT_FALSE(base::Is(resp.error(), ErrBodyRead));
  EXPECT_EQ(resp.error().message().rfind("GET \"http://127.0.0.1:", 0), 0u)
      << resp.error().message();
}

}  // namespace
}  // namespace strovia::http
