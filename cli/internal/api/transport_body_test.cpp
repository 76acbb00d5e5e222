// Request bodies through the real transport: what is read of them, when, and
// what becomes of the connection; and the end of a stream whose client left.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/apiserve_testing.h"
#include "cli/internal/apiserve/reply.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace strovia::api {

using apiserve::HttpHandler;
using apiserve::kNoBody;
using apiserve::ListenOptions;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::Route;
using apiserve::StreamWriter;

namespace {

using ::strovia::testing::RawConnection;
using ::strovia::testing::RawReply;
using namespace std::chrono_literals;

constexpr size_t kProbeLimit = 1024;

// The API's frame (token "tok") over two routes that say what they got.
struct BodyProbe {
  std::atomic<int> calls{0};
  std::vector<Route> Routes() {
    auto echo = [this](const Server&, Request& r, ResponseWriter& w) {
      ++calls;
      w.Write("got " + std::to_string(r.body.size()));
    };
    return {{"POST", "/api/body", echo, kProbeLimit},
            {"POST", "/api/nobody", echo, kNoBody},
            {"GET", "/api/nobody", echo, kNoBody}};
  }
  HttpHandler Handler() {
    Server s;
    s.Token = "tok";
    return s.Handler(Routes());
  }
};

RawReply Exchange(int port, const std::string& head,
                  std::chrono::milliseconds within = testsupport::kPatience) {
  RawConnection c(port);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c.Send(head));
  return c.ReadReply(within);
}

TEST(TransportBodyTest, RequestsRefusedOrWithoutABodyRouteAreAnsweredWithoutReadingIt) {
  BodyProbe probe;
  // A server that waited for the bodies never sent would answer only at
  // its read time-out, long after the test has given up.
  ListenOptions options;
  options.read_timeout = base::kHour;
  apiserve::testing::LiveServer live(probe.Handler(), options);
  const int port = live.listener().Port();
  const std::string auth = "Authorization: Bearer tok\r\n";
  struct Case {
    std::string name;
    std::string head;  // the body it announces is never sent
    int status;
    std::string body;
    int calls;  // route handler calls
  };
  const std::vector<Case> cases = {
      {"unauthenticated, with a length",
       "POST /api/body HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n", 401,
       "{\"error\":\"unauthorized\"}\n", 0},
      {"unauthenticated, chunked",
       "POST /api/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
       "{\"error\":\"unauthorized\"}\n", 0},
      {"unauthenticated, waiting for 100 Continue",
       "POST /api/body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "9999999\r\n\r\n",
       401, "{\"error\":\"unauthorized\"}\n", 0},
      {"over the route's limit by its length",
       "POST /api/body HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 268435456\r\n\r\n", 413,
       "{\"error\":\"request body too large\"}\n", 0},
      {"a route without a body",
       "POST /api/nobody HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 5000000\r\n\r\n", 200,
       "got 0", 1},
      {"a GET with a body",
       "GET /api/nobody HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n", 200,
       "got 0", 1},
      {"framing that reads two ways",
       "POST /api/body HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "{\"error\":\"request body could not be read\"}\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.calls = 0;
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(c.head));
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, c.status) << got.head;
    EXPECT_EQ(got.body, c.body);
    EXPECT_FALSE(got.saw_continue);
    EXPECT_EQ(got.Header("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer());
    EXPECT_EQ(probe.calls, c.calls);
  }
}

TEST(TransportBodyTest, ABodyIsReadUpToItsRouteLimitOnly) {
  BodyProbe probe;
  apiserve::testing::LiveServer live(probe.Handler());
  const int port = live.listener().Port();
  const std::string head = "POST /api/body HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n";

  // Chunked past the limit: refused while it is still being sent.
  {
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(head + "Transfer-Encoding: chunked\r\n\r\n"));
    const uint64_t total = 64ull * 1024 * 1024;
    const uint64_t sent = conn.SendBodyUntilReply(total, /*chunked=*/true);
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, 413) << got.head;
    EXPECT_EQ(got.body, "{\"error\":\"request body too large\"}\n");
    EXPECT_LT(sent, total);
    EXPECT_EQ(probe.calls, 0);
  }
  // Within the limit, chunked or not, after 100 Continue when asked for;
  // the connection then serves the next request.
  {
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(head + "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil("100 Continue"));
    ASSERT_TRUE(conn.Send("3\r\nabc\r\n3fd\r\n" + std::string(1021, 'y') + "\r\n0\r\n\r\n"));
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, 200) << got.head;
    EXPECT_EQ(got.body, "got 1024");
    ASSERT_TRUE(conn.Send(head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'z')));
    got = conn.ReadReply();
    EXPECT_EQ(got.body, "got 1024");
    EXPECT_NE(got.Header("Connection"), "close");
  }
  // A POST that announces no body has none: answered at once.
  RawReply bare = Exchange(port, head + "\r\n");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "got 0");
}

TEST(TransportBodyTest, RepliesTheTransportMakesItselfAreJSONErrors) {
  BodyProbe probe;
  apiserve::testing::LiveServer live(probe.Handler());
  const int port = live.listener().Port();
  RawReply garbled = Exchange(port, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(garbled.status, 400);
  EXPECT_EQ(garbled.body, "{\"error\":\"bad request\"}\n");
  EXPECT_EQ(garbled.Header("Content-Type"), "application/json");
  EXPECT_EQ(garbled.Header("X-Frame-Options"), "DENY");

  // A header past the transport's allowance is never taken in whole.
  RawConnection huge(port);
  ASSERT_TRUE(huge.Send("GET /api/nobody HTTP/1.1\r\nHost: x\r\nX-Pad: "));
  (void)huge.Send(std::string(1024 * 1024, 'p'), 2s);
  RawReply cut = huge.ReadReply();
  EXPECT_NE(cut.status, 200);
  EXPECT_EQ(probe.calls, 0);
}

TEST(TransportBodyTest, AHeaderSentByteByByteGetsOneReadTimeoutInAll) {
  BodyProbe probe;
  ListenOptions options;
  options.read_timeout = base::kSecond;
  apiserve::testing::LiveServer live(probe.Handler(), options);
  RawConnection conn(live.listener().Port());
  ASSERT_TRUE(conn.Send("GET /api/nobody HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  // Each byte comes well within one read time-out of the one before, so a
  // time-out per read would let the header drip for ever: only one for the
  // whole header ends it.
  const bool dropped = testsupport::WaitUntil([&] {
    std::this_thread::sleep_for(100ms);
    return conn.ReplyWaiting() || !conn.Send("a");
  });
  EXPECT_TRUE(dropped);
  EXPECT_EQ(probe.calls, 0);
}

// A body that arrives slowly is gathered by the transport, holding no
// worker: the route runs once it is whole, and a body not whole within the
// read timeout after its route asked for it is refused 400 without reaching
// its route, and the connection ends.
TEST(TransportBodyTest, SlowBodiesHoldNoWorkerAndEndAtTheirDeadline) {
  BodyProbe probe;
  const std::string head = "POST /api/body HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n";
  const std::string other =
      "GET /api/nobody HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n";
  struct Case {
    std::string name;
    std::string header;               // after `head`, with the blank line
    std::vector<std::string> pieces;  // sent 100 ms apart; dripped: one, again and again
    bool whole;                       // answered; else refused and closed
    std::string body;
  };
  const std::string kb(1000, 'k');
  const std::vector<Case> cases = {
      {"by length in time",
       "Content-Length: 1000\r\n\r\n",
       {kb.substr(0, 400), kb.substr(400)},
       true,
       "got 1000"},
      {"chunked in time",
       "Transfer-Encoding: chunked\r\n\r\n",
       {"3\r\nabc\r\n", "2\r\nde\r\n", "0\r\n", "\r\n"},
       true,
       "got 5"},
      {"after 100 Continue in time",
       "Expect: 100-continue\r\nContent-Length: 6\r\n\r\n",
       {"abc", "def"},
       true,
       "got 6"},
      {"by length dripped", "Content-Length: 1000\r\n\r\n", {"d"}, false, ""},
      {"chunked dripped", "Transfer-Encoding: chunked\r\n\r\n", {"1\r\nd\r\n"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole bodies have all the time they need; the dripped ones meet
    // a deadline long before they could be whole.
    ListenOptions options;
    options.read_timeout = c.whole ? base::kHour : base::kSecond;
    options.threads = 2;
    apiserve::testing::LiveServer live(probe.Handler(), options);
    const int port = live.listener().Port();
    probe.calls = 0;
    // Four of the same at once: twice the workers there are.
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < 4; ++i) {
      conns.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(conns.back()->Send(head + c.header));
    }
    // Meanwhile the other requests are answered, before any body is whole:
    // a worker held by a body would hold them until its read time-out.
    int others = 0;
    auto ask_another = [&] {
      ++others;
      RawReply got = Exchange(port, other);
      EXPECT_EQ(got.status, 200) << "another request, while the bodies come";
    };
    if (c.whole) {
      for (const std::string& piece : c.pieces) {
        std::this_thread::sleep_for(100ms);
        for (auto& conn : conns) ASSERT_TRUE(conn->Send(piece));
        ask_another();
      }
    } else {
      // Dripped until each is refused: refused by the server's deadline,
      // not ended by the client giving up.
      const bool refused = testsupport::WaitUntil([&] {
        std::this_thread::sleep_for(100ms);
        bool all = true;
        for (auto& conn : conns) {
          if (!conn->ReplyWaiting()) {
            all = false;
            (void)conn->Send(c.pieces[0]);
          }
        }
        ask_another();
        return all;
      });
      EXPECT_TRUE(refused);
    }
    for (auto& conn : conns) {
      RawReply got = conn->ReadReply();
      if (c.whole) {
        EXPECT_EQ(got.status, 200) << got.head;
        EXPECT_EQ(got.body, c.body);
      } else {
        EXPECT_EQ(got.status, 400) << got.head;
        EXPECT_EQ(got.body, "{\"error\":\"request body could not be read\"}\n");
        EXPECT_TRUE(conn->ClosedByPeer());
      }
    }
    // The route ran only for the whole bodies (and the other requests).
    EXPECT_EQ(probe.calls, others + (c.whole ? 4 : 0));
  }
}

TEST(TransportBodyTest, AStreamEndsAsSoonAsItsClientCloses) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> streaming{false};
  HttpHandler stream = [&](Request&, ResponseWriter& w) {
    w.headers().Set("Content-Type", "text/event-stream");
    w.Stream([&](StreamWriter& s) {
      s.Write("data: one\n\n");
      s.Flush();
      streaming = true;
      // Nothing more to write: only the client's leaving can end this early.
      (void)s.context().WithTimeout(10 * base::kMinute).Wait();
      cancelled = s.context().Done() && base::Is(s.context().Err().error(), base::ErrCanceled);
      streaming = false;
    });
  };
  apiserve::testing::LiveServer live(stream);
  RawConnection conn(live.listener().Port());
  ASSERT_TRUE(conn.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil("data: one"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return streaming.load(); }));
  conn.Close();
  // Only the client's leaving cancels the stream before its 10 min wait.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !streaming; }))
      << "the stream outlived its client";
  EXPECT_TRUE(cancelled);
}

// Framing is read by one parser, strictly: what it cannot read is answered
// 400 and ends the connection at once, before any route runs and before any
// byte after it is taken for a request; what RFC 9112 allows is read.
TEST(TransportBodyTest, FramingIsReadOnceAndStrictly) {
  BodyProbe probe;
  // A server that waited for more would answer only at its read time-out,
  // long after the test has given up.
  ListenOptions options;
  options.read_timeout = base::kHour;
  apiserve::testing::LiveServer live(probe.Handler(), options);
  const int port = live.listener().Port();
  const std::string auth = "Authorization: Bearer tok\r\n";
  const std::string post = "POST /api/body HTTP/1.1\r\nHost: x\r\n" + auth;
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /api/nobody HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  const std::string bad_body = "{\"error\":\"request body could not be read\"}\n";
  struct Case {
    std::string name;
    std::string sent;  // followed by a request that must not be served after a refusal
    int status;
    std::string body;
    int calls;
  };
  const std::vector<Case> cases = {
      {"a chunk followed by junk instead of its line end", chunked + "3\r\nabcXY0\r\n\r\n", 400,
       bad_body, 0},
      {"a chunk-size line ending in a bare LF", chunked + "3\nabc\r\n0\r\n\r\n", 400, bad_body, 0},
      {"a chunk size with a leading blank", chunked + " 3\r\nabc\r\n0\r\n\r\n", 400, bad_body, 0},
      {"a header line ending in a bare LF before the blank line",
       "GET /api/nobody HTTP/1.1\r\nHost: x\r\nRange: x\n\r\n" + auth + "\r\n", 400,
       "{\"error\":\"bad request\"}\n", 0},
      {"a transfer coding other than chunked",
       post + "Transfer-Encoding: gzip\r\n\r\n" + "3\r\nabc\r\n0\r\n\r\n", 400, bad_body, 0},
      {"a transfer coding before chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, bad_body, 0},
      {"a compressed body",
       post + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00", 415,
       "{\"error\":\"content encoding is not supported\"}\n", 0},
      {"trailer fields", chunked + "3\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n", 200,
       "got 3", 1},
      {"sizes with leading zeros", chunked + "0003\r\nabc\r\n0002\r\nde\r\n000\r\n\r\n", 200,
       "got 5", 1},
      {"chunk extensions", chunked + "3;a=b;c=\"d e\"\r\nabc\r\n0;x=y\r\n\r\n", 200, "got 3", 1},
      {"an identity content coding",
       post + "Content-Encoding: identity\r\nContent-Length: 2\r\n\r\nhi", 200, "got 2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.calls = 0;
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(c.sent + next));
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, c.status) << got.head;
    EXPECT_EQ(got.body, c.body);
    if (c.status == 200) {
      // The request after it is served on the same connection.
      RawReply second = conn.ReadReply();
      EXPECT_EQ(second.status, 200) << second.head;
      EXPECT_EQ(probe.calls, c.calls + 1);
    } else {
      EXPECT_EQ(got.Header("Connection"), "close");
      EXPECT_TRUE(conn.ClosedByPeer());
      EXPECT_EQ(probe.calls, c.calls);
    }
  }
}

// A connection ends after the reply that says so: the keep-alive limit's
// last request, or one whose client sent "Connection: close"; requests
// pipelined behind it are never answered.
TEST(TransportBodyTest, NoRequestIsAnsweredAfterTheConnectionSaidClose) {
  BodyProbe probe;
  ListenOptions options;
  options.keep_alive_requests = 3;
  apiserve::testing::LiveServer live(probe.Handler(), options);
  const std::string get = "GET /api/nobody HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> extra;  // header lines of each pipelined request
    size_t answered;
  };
  const std::vector<Case> cases = {
      {"the keep-alive limit", {"", "", "", "", ""}, 3},
      {"the client's close", {"", "Connection: close\r\n", "", ""}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe.calls = 0;
    std::string sent;
    for (const std::string& extra : c.extra) sent += get + extra + "\r\n";
    RawConnection conn(live.listener().Port());
    ASSERT_TRUE(conn.Send(sent));
    for (size_t i = 0; i < c.answered; ++i) {
      RawReply got = conn.ReadReply();
      EXPECT_EQ(got.status, 200) << i;
      EXPECT_EQ(got.Header("Connection") == "close", i + 1 == c.answered) << i;
    }
    EXPECT_TRUE(conn.ClosedByPeer());
    EXPECT_EQ(conn.ReadReply(100ms).status, 0);
    EXPECT_EQ(probe.calls, static_cast<int>(c.answered));
  }
  // HTTP/1.0 without keep-alive closes after its one request.
  RawConnection old(live.listener().Port());
  ASSERT_TRUE(
      old.Send("GET /api/nobody HTTP/1.0\r\nAuthorization: Bearer tok\r\n\r\n" + get + "\r\n"));
  EXPECT_EQ(old.ReadReply().status, 200);
  EXPECT_TRUE(old.ClosedByPeer());
}

// What HTTP/1.1 asks of a server beyond its parser: a client of HTTP/1.0
// gets neither chunks nor an interim reply; the Host field is one, except
// that an absolute-form target stands in for it and is routed by its path;
// a chunked body's trailer never reaches the handler as header fields; a
// later minor version of HTTP/1 is answered as HTTP/1.1.
TEST(TransportBodyTest, VersionsHostsAndTargetsAreReadAsHTTPHasThem) {
  BodyProbe probe;
  std::vector<Route> routes = probe.Routes();
  routes.push_back({"GET", "/api/stream",
                    [](const Server&, Request&, ResponseWriter& w) {
                      w.Stream([](StreamWriter& out) {
                        out.Write("a");
                        out.Flush();
                        out.Write("b");
                        out.Flush();
                      });
                    },
                    kNoBody});
  Server s;
  s.AuthDisabled = true;
  apiserve::testing::LiveServer live(s.Handler(routes));
  const int port = live.listener().Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string sent;
    int status;
    std::string body;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"an HTTP/1.0 stream, sent until the close", "GET /api/stream HTTP/1.0\r\n" + host + "\r\n",
       200, "ab", false},
      {"an HTTP/1.1 stream, in chunks", "GET /api/stream HTTP/1.1\r\n" + host + "\r\n", 200, "ab",
       true},
      // Read, and then refused by the loopback rule, which wants a Host.
      {"HTTP/1.0 without Host", "GET /api/nobody HTTP/1.0\r\n\r\n", 403,
       "{\"error\":\"local API is only available on loopback\"}\n", false},
      {"HTTP/1.1 without Host", "GET /api/nobody HTTP/1.1\r\n\r\n", 400,
       "{\"error\":\"bad request\"}\n", false},
      {"two Host lines", "GET /api/nobody HTTP/1.1\r\n" + host + host + "\r\n", 400,
       "{\"error\":\"bad request\"}\n", false},
      {"two Host lines in HTTP/1.0", "GET /api/nobody HTTP/1.0\r\n" + host + host + "\r\n", 400,
       "{\"error\":\"bad request\"}\n", false},
      {"an absolute-form target, by its path",
       "GET http://127.0.0.1:" + std::to_string(port) +
           "/api/nobody?x=1 HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n",
       200, "got 0", false},
      {"an absolute-form target's host checked like Host",
       "GET http://elsewhere.example/api/nobody HTTP/1.1\r\n" + host + "\r\n", 403,
       "{\"error\":\"local API is only available on loopback\"}\n", false},
      {"user information in an absolute-form target",
       "GET http://me@127.0.0.1/api/nobody HTTP/1.1\r\n" + host + "\r\n", 400,
       "{\"error\":\"bad request\"}\n", false},
      {"HTTP/1.2 as HTTP/1.1", "GET /api/nobody HTTP/1.2\r\n" + host + "\r\n", 200, "got 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(c.sent));
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, c.status) << got.head;
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.head.rfind("HTTP/1.1 ", 0), 0u) << got.head;
    EXPECT_EQ(got.Header("Transfer-Encoding") == "chunked", c.chunked) << got.head;
  }

  // "100 Continue" goes to an HTTP/1.1 client that waits for it, never to
  // one of HTTP/1.0; either gets its reply once the body is sent.
  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send("POST /api/body " + version + "\r\n" + host + json +
                          "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    if (version == "HTTP/1.1") {
      EXPECT_TRUE(conn.ReadUntil("100 Continue"));
    } else {
      EXPECT_FALSE(conn.ReadUntil("HTTP/1.1", 500ms));
    }
    ASSERT_TRUE(conn.Send("hi"));
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, 200) << got.head;
    EXPECT_EQ(got.body, "got 2");
    EXPECT_EQ(got.saw_continue, version == "HTTP/1.1");
  }

  // A trailer naming an allowed origin, sent after the handler first looked
  // at the request: the reply carries no cross-origin grant for it.
  RawConnection conn(port);
  ASSERT_TRUE(conn.Send("POST /api/body HTTP/1.1\r\n" + host + json +
                        "Transfer-Encoding: chunked\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(conn.Send("2\r\nhi\r\n0\r\nOrigin: http://127.0.0.1:5173\r\n\r\n"));
  RawReply got = conn.ReadReply();
  EXPECT_EQ(got.status, 200) << got.head;
  EXPECT_EQ(got.body, "got 2");
  EXPECT_EQ(got.Header("Access-Control-Allow-Origin"), "") << got.head;
}

}  // namespace
}  // namespace strovia::api
