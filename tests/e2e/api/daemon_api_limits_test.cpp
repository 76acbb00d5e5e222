// `daemon api` against clients that send more than any route takes: bodies
// without credentials, bodies past a route's limit, with Content-Length and
// chunked, one at a time and many at once. Each is answered with its JSON
// error while the process's resident memory stays within 64 MiB of what it
// held idle, also after many large bodies that were read. Against clients
// that send too little: headers a byte a second, from another account where
// the test may switch to one, while the user's own requests go on being
// answered; and kept-alive requests, whose replies no small write holds back
// for the client's delayed acknowledgement. Loopback only; every request is
// bounded in size and time. How soon a reply comes under such a flood is
// the listener's tests' to show (tests of cli/internal/apiserve), where the
// server's time-outs can be made longer than any load makes a reply late.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/forked_clients.h"
#include "tests/e2e/process_memory.h"
#include "tests/e2e/process_sockets.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/raw_http.h"

namespace strovia::e2e {
namespace {

using ::strovia::testing::RawConnection;
using ::strovia::testing::RawReply;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMemoryBound = 64 * kMiB;

struct Attempt {
  std::string name;
  std::string method;
  std::string path;
  bool authenticated;
  std::string framing;  // "length", "chunked" or "none"
  uint64_t body_bytes;  // announced (length) or offered (chunked)
  std::string content_type;
  int status;
  std::string error;  // the JSON error text; empty: any
  // A body that reaches its route's limit only after megabytes: on a busy
  // machine the server's read deadline may come first, and then the body is
  // refused as unreadable. Either way it is refused, and never held.
  bool deadline_may_come_first = false;
};

// Sends the attempt's header, then its body until the server answers.
RawReply Send(int port, const std::string& token, const Attempt& a) {
  RawConnection conn(port);
  EXPECT_TRUE(conn.ok());
  std::string head =
      a.method + " " + a.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (a.authenticated) head += "Authorization: Bearer " + token + "\r\n";
  if (!a.content_type.empty()) head += "Content-Type: " + a.content_type + "\r\n";
  if (a.framing == "length") head += "Content-Length: " + std::to_string(a.body_bytes) + "\r\n";
  if (a.framing == "chunked") head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  EXPECT_TRUE(conn.Send(head));
  if (a.framing != "none")
    (void)conn.SendBodyUntilReply(a.body_bytes, a.framing == "chunked", testsupport::kPatience);
  return conn.ReadReply();
}

void ExpectAnswered(const Attempt& a, const RawReply& got) {
  int status = a.status;
  std::string error = a.error;
  if (a.deadline_may_come_first && got.status == 400) {
    status = 400;
    error = "request body could not be read";
  }
  EXPECT_EQ(got.status, status) << got.head;
  EXPECT_EQ(got.Header("Content-Type"), "application/json") << got.head;
  if (!error.empty()) {
    EXPECT_EQ(got.body, "{\"error\":\"" + error + "\"}\n");
  } else {
    EXPECT_TRUE(base::HasPrefix(got.body, "{\"error\":\"")) << got.body;
  }
}

// `count` connections to the port from a child process, as the account
// `uid` (when not -1; switching needs root), each sent one more byte of a
// request line every second, so that no header is ever whole. Before it
// reports ready, the child also sends one whole request without
// credentials and notes whether it was answered 401. Ends when destroyed.
class SlowHeaderClients {
 public:
  SlowHeaderClients(int port, int count, int uid)
      : addr_(ForkedClients::Loopback(port)),
        child_(uid, [&](int ready, int stop) { Run(ready, stop, count); }) {}

  // Waits for the child's connections; 'y' when its whole request without
  // credentials got 401, 'n' when not, 0 when the child failed or timed out.
  char WaitReady(std::chrono::milliseconds limit) { return child_.WaitReady(limit); }

 private:
  void Run(int ready, int stop, int count) {
    static int fds[1024];
    static const char kLine[] = "GET /api/health HTTP/1.1\r\n";
    const auto* addr = reinterpret_cast<const sockaddr*>(&addr_);
    for (int i = 0; i < count && i < 1024; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fds[i], addr, sizeof addr_) == 0) (void)::send(fds[i], kLine, 1, MSG_NOSIGNAL);
    }
    // A whole request without credentials is answered by the token rule.
    char answered = 'n';
    const int whole = ::socket(AF_INET, SOCK_STREAM, 0);
    static const char kWhole[] =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::connect(whole, addr, sizeof addr_) == 0 &&
        ::send(whole, kWhole, sizeof kWhole - 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof kWhole - 1)) {
      pollfd p{whole, POLLIN, 0};
      char reply[16] = {};
      if (::poll(&p, 1, 5000) == 1 && ::recv(whole, reply, 12, MSG_WAITALL) == 12 &&
          __builtin_memcmp(reply, "HTTP/1.1 401", 12) == 0) {
        answered = 'y';
      }
    }
    ::close(whole);
    (void)!::write(ready, &answered, 1);
    for (size_t at = 1; !ForkedClients::Stopping(stop); at = (at + 1) % (sizeof kLine - 1)) {
      for (int i = 0; i < count && i < 1024; ++i) (void)::send(fds[i], kLine + at, 1, MSG_NOSIGNAL);
    }
  }

  const sockaddr_in addr_;
  ForkedClients child_;  // last: the child reads the member above
};

class DaemonApiLimitsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_unique<ApiProcess>(tmp_ / "data", SmallQuarantineEnv(tmp_ / "home"));
    ASSERT_TRUE(api_->WaitUntilServing());
    token_ = api_->Token();
    // Warm: the routes used below have run once before the idle figure.
    auto c = LocalClient(api_->port());
    for (const char* path : {"/api/health", "/api/settings", "/api/search?q=warm"}) {
      auto res = c->Get(path, api_->Bearer());
      ASSERT_TRUE(res) << path;
    }
    std::this_thread::sleep_for(200ms);
    idle_ = ResidentBytes(api_->process().pid());
    ASSERT_GT(idle_, 0u);
  }
  void TearDown() override {
    if (api_) {
      EXPECT_EQ(api_->Terminate().status, 0);
    }
  }

  TempDir tmp_;
  std::unique_ptr<ApiProcess> api_;
  std::string token_;
  uint64_t idle_ = 0;
};

TEST_F(DaemonApiLimitsE2E, OversizedAndMalformedRequestsGetJsonErrorsWithoutBeingHeld) {
  const std::vector<Attempt> attempts = {
      {"unauthenticated 256 MiB to a route without a body", "POST", "/api/health", false, "length",
       256 * kMiB, "", 401, "unauthorized"},
      {"unauthenticated 256 MiB chunked to a route without a body", "POST", "/api/health", false,
       "chunked", 256 * kMiB, "", 401, "unauthorized"},
      {"unauthenticated 256 MiB chunked to the largest route", "POST", "/api/shares/preview", false,
       "chunked", 256 * kMiB, "application/json", 401, "unauthorized"},
      {"authenticated 1 GiB by length", "POST", "/api/shares/preview", true, "length", 1024 * kMiB,
       "application/json", 413, "request body too large"},
      {"authenticated 1 GiB chunked", "POST", "/api/shares/preview", true, "chunked", 1024 * kMiB,
       "application/json", 413, "request body too large", true},
      {"authenticated chunked past 8 KiB", "POST", "/api/settings/device", true, "chunked",
       64 * kMiB, "application/json", 413, "request body too large"},
      {"authenticated body to a route without one", "POST", "/api/redactions/none/acknowledge",
       true, "chunked", 256 * kMiB, "application/json", 404, "redaction finding not found"},
      // Within the limit but not JSON: the route's own refusal, not the
      // transport's form limit.
      {"authenticated 100 KiB form body", "POST", "/api/shares/preview", true, "length", 100 * 1024,
       "application/x-www-form-urlencoded", 400, "invalid JSON request body"},
      {"authenticated POST without Content-Length", "POST", "/api/settings/device", true, "none", 0,
       "application/json", 400, "invalid device name request"},
      {"a query without a searchable word", "GET", "/api/search?q=%E2%98%83", true, "none", 0, "",
       400, "query must contain at least one searchable token"},
  };
  PeakMemory peak(api_->process().pid());
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    // A request without a body that the server waited for would be refused
    // as a body that could not be read, not answered by its route.
    RawReply got = Send(api_->port(), token_, a);
    ExpectAnswered(a, got);
  }
  RecordProperty("peak_above_idle_kib",
                 std::to_string((peak.peak() - std::min(peak.peak(), idle_)) / 1024));
  EXPECT_LT(peak.peak(), idle_ + kMemoryBound) << "idle " << idle_ << ", peak " << peak.peak();
  auto health = LocalClient(api_->port())->Get("/api/health", api_->Bearer());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(DaemonApiLimitsE2E, ParallelLargeBodiesDoNotAddUp) {
  // Half without credentials, half authenticated past the largest limit.
  std::vector<Attempt> attempts;
  for (int i = 0; i < 16; ++i) {
    if (i % 2 == 0) {
      attempts.push_back({"unauthenticated", "POST", "/api/shares/preview", false,
                          i % 4 == 0 ? "length" : "chunked", 32 * kMiB, "application/json", 401,
                          "unauthorized"});
    } else {
      attempts.push_back({"authenticated", "POST", "/api/shares/publish", true,
                          i % 4 == 1 ? "length" : "chunked", 40 * kMiB, "application/json", 413,
                          ""});
    }
  }
  PeakMemory peak(api_->process().pid());
  std::mutex mu;
  std::vector<std::pair<const Attempt*, RawReply>> replies;
  std::vector<std::thread> clients;
  for (const Attempt& a : attempts) {
    clients.emplace_back([&, a = &a] {
      RawReply got = Send(api_->port(), token_, *a);
      std::lock_guard<std::mutex> lock(mu);
      replies.emplace_back(a, std::move(got));
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(replies.size(), attempts.size());
  for (const auto& [a, got] : replies) {
    SCOPED_TRACE(a->name + " " + a->framing);
    // An authenticated chunked body may also have waited too long for the
    // memory the others held, or, on a loaded machine, not have reached its
    // route's limit by the body's deadline: either way it was refused whole.
    if (a->authenticated && got.status == 503) {
      EXPECT_EQ(got.body, "{\"error\":\"too many request bodies at once\"}\n");
      continue;
    }
    if (a->authenticated && a->framing == "chunked" && got.status == 400) {
      EXPECT_EQ(got.body, "{\"error\":\"request body could not be read\"}\n");
      continue;
    }
    ExpectAnswered(*a, got);
  }
  RecordProperty("peak_above_idle_kib",
                 std::to_string((peak.peak() - std::min(peak.peak(), idle_)) / 1024));
  EXPECT_LT(peak.peak(), idle_ + kMemoryBound) << "idle " << idle_ << ", peak " << peak.peak();
  auto health = LocalClient(api_->port())->Get("/api/health", api_->Bearer());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// The user's own bodies within the route's limit, many at once: every byte
// of each, whether still arriving, gathered and waiting for its handler, or
// in the handler's hands, counts against one bound, so sixteen in parallel
// take hardly more memory than one alone.
TEST_F(DaemonApiLimitsE2E, ParallelBodiesWithinTheLimitStayWithinTheBound) {
  auto attempt = [](int i) {
    return Attempt{"preview",
                   "POST",
                   "/api/shares/preview",
                   true,
                   i % 2 == 0 ? "length" : "chunked",
                   30 * kMiB,
                   "application/json",
                   0,
                   ""};
  };
  uint64_t one = 0;
  {
    PeakMemory peak(api_->process().pid());
    RawReply got = Send(api_->port(), token_, attempt(0));
    EXPECT_GT(got.status, 0);
    std::this_thread::sleep_for(50ms);
    one = peak.peak() - std::min(peak.peak(), idle_);
  }
  PeakMemory peak(api_->process().pid());
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      if (Send(api_->port(), token_, attempt(i)).status > 0) ++answered;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), 16);
  const uint64_t many = peak.peak() - std::min(peak.peak(), idle_);
  RecordProperty("one_above_idle_kib", std::to_string(one / 1024));
  RecordProperty("sixteen_above_idle_kib", std::to_string(many / 1024));
  EXPECT_LT(many, one + kMemoryBound) << "one " << one << ", sixteen " << many;
}

TEST_F(DaemonApiLimitsE2E, MemoryReadForLargeBodiesIsGivenBack) {
  // Share previews of 1.5 MB in turn, each read and decoded in full before
  // it is refused (the session is missing). The C library's allocator keeps
  // what a request freed in the arena of the worker that served it, one
  // arena per worker: unless the server asks for it back, 40 of them leave
  // the process well over the bound above idle. The sanitizers' allocator
  // maps blocks this large one by one and unmaps them when freed, so under
  // it this shows only that the server holds no body itself; what users'
  // processes keep shows against a build without the sanitizers (from the
  // top of the tree, after make run):
  //   (cd tests/e2e && STROVIA_E2E_API_BINARY=$PWD/../../build/release/cli/strovia
  //    ../../build/test/tests/e2e/e2e_test --gtest_filter='DaemonApiLimitsE2E.*')
  const bool sanitizer_allocator = RunsSanitizerAllocator(api_->process().pid());
  RecordProperty("allocator", sanitizer_allocator ? "sanitizer" : "C library");
  const std::string body = "{\"sessionId\":\"missing\",\"draftEdits\":[{\"messageId\":\"" +
                           std::string(1'500'000, 'm') + "\",\"action\":\"redact\"}]}";
  const std::string head =
      "POST /api/shares/preview HTTP/1.1\r\nHost: " + api_->addr() + "\r\nAuthorization: Bearer " +
      token_ +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  for (int i = 0; i < 40; ++i) {
    RawConnection conn(api_->port());
    ASSERT_TRUE(conn.Send(head) && conn.Send(body)) << i;
    RawReply got = conn.ReadReply();
    ASSERT_GE(got.status, 400) << got.head;
    ASSERT_TRUE(base::HasPrefix(got.body, "{\"error\":\"")) << got.body;
  }
  std::this_thread::sleep_for(300ms);
  const uint64_t after = ResidentBytes(api_->process().pid());
  RecordProperty("resident_above_idle_kib",
                 std::to_string((after - std::min(after, idle_)) / 1024));
  EXPECT_LT(after, idle_ + kMemoryBound)
      << "idle " << idle_ << ", after 40 bodies " << after
      << (sanitizer_allocator ? " (sanitizer allocator)" : " (C library allocator)");
}

TEST_F(DaemonApiLimitsE2E, SlowHeadersOfAnotherAccountLeaveTheUsersRequestsAnswered) {
  // Root can be another account; anyone else floods from its own, which the
  // per-account cap then wears out rather than the user's fresh requests.
  const int other = ::geteuid() == 0 ? 65534 : -1;
  RecordProperty("slow_clients_account", other == -1 ? "same" : "65534");
  SlowHeaderClients slow(api_->port(), 200, other);
  const char answered = slow.WaitReady(testsupport::kPatience);
  ASSERT_NE(answered, 0) << "the slow clients did not start";
  EXPECT_EQ(answered, 'y') << "a whole request of the other account was not answered 401";
  std::this_thread::sleep_for(300ms);

  const std::string request = "GET /api/health HTTP/1.1\r\nHost: " + api_->addr() +
                              "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  // Every one of the user's requests is answered while the flood goes on.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    RawConnection conn(api_->port());
    ASSERT_TRUE(conn.Send(request));
    RawReply got = conn.ReadReply();
    EXPECT_EQ(got.status, 200) << got.head;
    std::this_thread::sleep_for(150ms);
  }
}

TEST_F(DaemonApiLimitsE2E, KeptAliveRequestsAnswerAsFastAsTheFirst) {
  // Four requests on one connection. A reply written in pieces by a socket
  // that holds small writes back (Nagle's rule) waits for the client's
  // delayed acknowledgement, 40 ms a request after the first: the server's
  // end of the connection sends each write at once.
  RawConnection conn(api_->port());
  ASSERT_TRUE(conn.ok());
  for (const char* path :
       {"/api/health", "/api/health?n=2", "/api/health?n=3", "/api/health?n=4"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(conn.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + api_->addr() +
                          "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
    RawReply got = conn.ReadReply();
    ASSERT_EQ(got.status, 200) << got.head;
    ASSERT_NE(base::AsciiLower(got.Header("Connection")), "close");
  }
  EXPECT_TRUE(SendsAtOnce(api_->process().pid(), api_->port(), conn.LocalPort()));
}

// What a page on another port makes the browser send for the event stream:
// the cookie, marked same-site. Refused before it takes a slot, so the API's
// own clients still get every one.
TEST(DaemonApiStreamsE2E, CookieOnlyStreamsFromAnotherSiteTakeNoSlot) {
  TempDir tmp;
  const std::string app = tmp / "app";
  ASSERT_TRUE(base::MkdirAll(app).has_value());
  ASSERT_TRUE(base::WriteFile(app + "/index.html", "<html>app</html>").has_value());
  ApiProcess api(tmp / "data", Env(tmp / "home"), {"--app-dir", app});
  ASSERT_TRUE(api.WaitUntilServing());
  auto page = LocalClient(api.port())->Get("/");
  ASSERT_TRUE(page);
  const std::string set_cookie = page->get_header_value("Set-Cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_TRUE(base::HasPrefix(cookie, "strovia_local_session=")) << set_cookie;

  const std::string host = "Host: " + api.addr() + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 12; ++i) {
    auto conn = std::make_unique<RawConnection>(api.port());
    ASSERT_TRUE(conn->Send("GET /api/events HTTP/1.1\r\n" + host + "Cookie: " + cookie +
                           "\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n\r\n"));
    RawReply got = conn->ReadReply();
    EXPECT_EQ(got.status, 403) << got.head;
    EXPECT_EQ(got.body, "{\"error\":\"cross-origin request refused\"}\n");
    held.push_back(std::move(conn));  // kept open: as a page would keep them
  }
  for (int i = 0; i < 8; ++i) {
    auto conn = std::make_unique<RawConnection>(api.port());
    ASSERT_TRUE(conn->Send("GET /api/events HTTP/1.1\r\n" + host + "Cookie: " + cookie +
                           "\r\nSec-Fetch-Site: same-origin\r\n\r\n"));
    EXPECT_TRUE(conn->ReadUntil("HTTP/1.1 200")) << "the app's stream " << i << " was refused";
    held.push_back(std::move(conn));
  }
  held.clear();
  EXPECT_EQ(api.Terminate().status, 0);
}

}  // namespace
}  // namespace strovia::e2e
