// `daemon api` keeps answering its user while clients hold what they can:
// another account reading the application's large files slowly (or not at
// all) while the user's own desktop keeps every event stream it may open;
// the user's own runaway script dripping request bodies a byte a second.
// Files are streamed from disk, so ranges and HEAD cost next to nothing. A
// session's project path comes back as stored, and the development front
// end may write to an API run without authentication.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/forked_clients.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/raw_http.h"

namespace strovia::e2e {
namespace {

using ::strovia::testing::RawConnection;
using ::strovia::testing::RawReply;
using namespace std::chrono_literals;

constexpr uint64_t kMebibyte = 1024 * 1024;

double ElapsedMillis(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// User plus system CPU time of a process so far, in milliseconds.
double CpuMillis(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime 14, stime 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An application directory with index.html and a large file (sparse: it
// costs no disk).
std::string MakeApp(const std::string& dir, uint64_t big_bytes) {
  EXPECT_TRUE(base::MkdirAll(dir).has_value());
  EXPECT_TRUE(base::WriteFile(dir + "/index.html", "<html>app</html>").has_value());
  const std::string big = dir + "/big.bin";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(big_bytes)), 0);
  // A few bytes that a range must find where they are.
  EXPECT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
  EXPECT_EQ(::pwrite(fd, "TAIL", 4, static_cast<off_t>(big_bytes - 4)), 4);
  ::close(fd);
  return big;
}

// `count` connections from a child process, as the account `uid` (when not
// -1; switching needs root), each asking for `path` and then reading at most
// `read_per_second` bytes a second of the reply; a connection the server
// closes is opened again. Ends when destroyed.
class SlowReaders {
 public:
  SlowReaders(int port, int count, int uid, const std::string& path, int read_per_second)
      : addr_(ForkedClients::Loopback(port)),
        request_("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\n\r\n"),
        child_(uid, [&](int ready, int stop) { Run(ready, stop, count, read_per_second); }) {}

  bool WaitReady(std::chrono::milliseconds limit) { return child_.WaitReady(limit) == 'y'; }

 private:
  void Run(int ready, int stop, int count, int read_per_second) {
    static int fds[256];
    auto open_one = [&]() {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // A small window: the reply fills it, and the server's writes wait.
      int small = 4096;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0) {
        (void)::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      }
      return fd;
    };
    const int n = std::min(count, 256);
    for (int i = 0; i < n; ++i) fds[i] = open_one();
    const char one = 'y';
    (void)!::write(ready, &one, 1);
    char sink[4096];
    while (!ForkedClients::Stopping(stop)) {
      for (int i = 0; i < n; ++i) {
        const ssize_t got =
            read_per_second > 0
                ? ::recv(fds[i], sink, std::min<size_t>(sizeof sink, read_per_second), MSG_DONTWAIT)
                : -1;
        pollfd q{fds[i], POLLRDHUP, 0};
        if (got == 0 || (::poll(&q, 1, 0) == 1 && (q.revents & (POLLRDHUP | POLLHUP)) != 0)) {
          ::close(fds[i]);
          fds[i] = open_one();
        }
      }
    }
  }

  const sockaddr_in addr_;
  const std::string request_;
  ForkedClients child_;  // last: the child reads the members above
};

// Times `rounds` fresh GET /api/health requests with the token, a little
// apart; the count answered 200 within 100 ms, and the slowest.
struct Latency {
  int fast = 0;
  int answered = 0;
  double slowest = 0;
};
Latency OwnerRequests(const ApiProcess& api, const std::string& token, int rounds) {
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: " + api.addr() +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  Latency out;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RawConnection conn(api.port());
    if (conn.Send(request)) {
      RawReply got = conn.ReadReply(2s);
      const double took = ElapsedMillis(start);
      if (got.status == 200) {
        ++out.answered;
        if (took < 100.0) ++out.fast;
      }
      out.slowest = std::max(out.slowest, took);
    }
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

class DaemonApiOwnerE2E : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& more) {
    api_ = std::make_unique<ApiProcess>(tmp_ / "data", Env(tmp_ / "home"), more);
    ASSERT_TRUE(api_->WaitUntilServing());
    token_ = api_->Token();
  }
  void TearDown() override {
    if (api_) {
      EXPECT_EQ(api_->Terminate().status, 0);
    }
  }

  TempDir tmp_;
  std::unique_ptr<ApiProcess> api_;
  std::string token_;
};

TEST_F(DaemonApiOwnerE2E, OwnerIsAnsweredWhileItsStreamsAreOpenAndAnotherAccountReadsSlowly) {
  const std::string app = tmp_ / "app";
  MakeApp(app, 40 * kMebibyte);
  Start({"--app-dir", app});

  // The desktop's streams: every one the API allows.
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 8; ++i) {
    auto conn = std::make_unique<RawConnection>(api_->port());
    ASSERT_TRUE(conn->Send("GET /api/events HTTP/1.1\r\nHost: " + api_->addr() +
                           "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
    ASSERT_TRUE(conn->ReadUntil("HTTP/1.1 200", 5s)) << "stream " << i;
    streams.push_back(std::move(conn));
  }
  const int other = ::geteuid() == 0 ? 65534 : -1;
  RecordProperty("slow_readers_account", other == -1 ? "same" : "65534");
  SlowReaders readers(api_->port(), 48, other, "/big.bin", 512);
  ASSERT_TRUE(readers.WaitReady(10s)) << "the slow readers did not start";
  std::this_thread::sleep_for(500ms);

  const Latency got = OwnerRequests(*api_, token_, 20);
  RecordProperty("owner_fast_of_20", std::to_string(got.fast));
  RecordProperty("owner_slowest_ms", std::to_string(got.slowest));
  EXPECT_EQ(got.answered, 20) << "slowest " << got.slowest << " ms";
  // The sanitizers on a busy machine may stretch one or two beyond 100 ms.
  EXPECT_GE(got.fast, 18) << "slowest " << got.slowest << " ms";
}

// Another account asks again and again for a large file and never reads the
// reply: each reply's worker counts against that account's share until its
// last byte is out or its connection closes, so the user keeps a worker.
TEST_F(DaemonApiOwnerE2E, AnotherAccountsUnreadFilesLeaveTheOwnerAWorker) {
  const std::string app = tmp_ / "app";
  MakeApp(app, 20 * kMebibyte);
  Start({"--app-dir", app});
  const int other = ::geteuid() == 0 ? 65534 : -1;
  RecordProperty("unread_account", other == -1 ? "same" : "65534");
  SlowReaders readers(api_->port(), 48, other, "/big.bin", 0);
  ASSERT_TRUE(readers.WaitReady(10s)) << "the readers did not start";
  std::this_thread::sleep_for(500ms);

  const Latency got = OwnerRequests(*api_, token_, 30);
  RecordProperty("owner_slowest_ms", std::to_string(got.slowest));
  EXPECT_EQ(got.answered, 30) << "slowest " << got.slowest << " ms";
  EXPECT_LT(got.slowest, 1000.0);
}

TEST_F(DaemonApiOwnerE2E, DrippedBodiesHoldNoWorkerAndAreClosedAtTheirDeadline) {
  Start({});
  // The user's own script: 40 bodies that will never be whole in time.
  const std::string head = "POST /api/settings/device HTTP/1.1\r\nHost: " + api_->addr() +
                           "\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{";
  std::vector<std::unique_ptr<RawConnection>> drips;
  for (int i = 0; i < 40; ++i) {
    auto conn = std::make_unique<RawConnection>(api_->port());
    ASSERT_TRUE(conn->Send(head));
    drips.push_back(std::move(conn));
  }
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop) {
      for (auto& c : drips) (void)c->Send(" ", 100ms);
      std::this_thread::sleep_for(1s);
    }
  });
  const Latency got = OwnerRequests(*api_, token_, 20);
  RecordProperty("owner_fast_of_20", std::to_string(got.fast));
  RecordProperty("owner_slowest_ms", std::to_string(got.slowest));
  EXPECT_EQ(got.answered, 20) << "slowest " << got.slowest << " ms";
  EXPECT_GE(got.fast, 18) << "slowest " << got.slowest << " ms";

  // Every dripped request is closed once its deadline has passed, well
  // before its 64 bytes would be in: awaited while the drips go on.
  int closed = 0;
  for (auto& c : drips) {
    const auto left = std::max<std::chrono::steady_clock::duration>(
        started + 20s - std::chrono::steady_clock::now(), 0s);
    closed += c->ClosedByPeer(std::chrono::duration_cast<std::chrono::milliseconds>(left)) ? 1 : 0;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  stop = true;
  dripper.join();
  EXPECT_EQ(closed, 40);
}

TEST_F(DaemonApiOwnerE2E, FilesAreStreamedWithRangesAndHeadAnsweredWithoutReadingThem) {
  const uint64_t size = 64 * kMebibyte;
  const std::string app = tmp_ / "app";
  MakeApp(app, size);
  Start({"--app-dir", app});
  const std::string total = std::to_string(size);
  struct Case {
    const char* name;
    std::string method;
    std::string range;  // the Range header, "" for none
    int status;
    std::string content_range;
    std::string content_length;
    std::string body;  // of a 206
  };
  const std::vector<Case> cases = {
      {"first byte", "GET", "bytes=0-0", 206, "bytes 0-0/" + total, "1", "H"},
      {"first four", "GET", "bytes=0-3", 206, "bytes 0-3/" + total, "4", "HEAD"},
      {"last four by suffix", "GET", "bytes=-4", 206,
       "bytes " + std::to_string(size - 4) + "-" + std::to_string(size - 1) + "/" + total, "4",
       "TAIL"},
      {"open end past the file", "GET", "bytes=" + std::to_string(size - 2) + "-", 206,
       "bytes " + std::to_string(size - 2) + "-" + std::to_string(size - 1) + "/" + total, "2",
       "IL"},
      {"end beyond the file", "GET", "bytes=" + std::to_string(size - 1) + "-999999999999", 206,
       "bytes " + std::to_string(size - 1) + "-" + std::to_string(size - 1) + "/" + total, "1",
       "L"},
      {"start at the end", "GET", "bytes=" + total + "-", 416, "bytes */" + total, "", ""},
      {"empty suffix", "GET", "bytes=-0", 416, "bytes */" + total, "", ""},
      {"head", "HEAD", "", 200, "", total, ""},
      {"head ignores a range", "HEAD", "bytes=0-0", 200, "", total, ""},
  };
  const double cpu_before = CpuMillis(api_->process().pid());
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.method == "HEAD") {
        // A client that knows a HEAD reply has no body, whatever its length.
        httplib::Headers headers;
        if (!c.range.empty()) headers.emplace("Range", c.range);
        auto head = LocalClient(api_->port())->Head("/big.bin", headers);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, c.status);
        EXPECT_EQ(head->get_header_value("Content-Length"), c.content_length);
        EXPECT_EQ(head->get_header_value("Content-Range"), "");
        EXPECT_EQ(head->body, "");
        continue;
      }
      RawConnection conn(api_->port());
      std::string request = c.method + " /big.bin HTTP/1.1\r\nHost: " + api_->addr() + "\r\n";
      if (!c.range.empty()) request += "Range: " + c.range + "\r\n";
      ASSERT_TRUE(conn.Send(request + "\r\n"));
      RawReply got = conn.ReadReply(5s);
      ASSERT_EQ(got.status, c.status) << got.head;
      EXPECT_EQ(got.Header("Content-Range"), c.content_range);
      if (!c.content_length.empty()) {
        EXPECT_EQ(got.Header("Content-Length"), c.content_length);
      }
      if (c.status == 206) {
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.Header("Accept-Ranges"), "bytes");
      }
    }
  }
  const double cpu = CpuMillis(api_->process().pid()) - cpu_before;
  RecordProperty("server_cpu_ms_for_27_requests", std::to_string(cpu));
  // Reading the file whole once takes longer than this under the sanitizers.
  EXPECT_LT(cpu, 1500.0);

  // The whole file, as sent, piece by piece.
  RawConnection whole(api_->port());
  ASSERT_TRUE(whole.Send("GET /big.bin HTTP/1.1\r\nHost: " + api_->addr() + "\r\n\r\n"));
  RawReply got = whole.ReadReply(60s);
  ASSERT_EQ(got.status, 200) << got.head;
  ASSERT_EQ(got.body.size(), size);
  EXPECT_EQ(got.body.substr(0, 4), "HEAD");
  EXPECT_EQ(got.body.substr(size - 4), "TAIL");
}

TEST_F(DaemonApiOwnerE2E, AReplyTheClientDoesNotReadIsClosedAfterTheWriteTimeout) {
  const uint64_t size = 64 * kMebibyte;
  const std::string app = tmp_ / "app";
  MakeApp(app, size);
  Start({"--app-dir", app});
  RawConnection conn(api_->port());
  ASSERT_TRUE(conn.Send("GET /big.bin HTTP/1.1\r\nHost: " + api_->addr() + "\r\n\r\n"));
  // Nothing is read for longer than the write timeout; then what the
  // buffers held arrives, and the end, far short of the file.
  std::this_thread::sleep_for(9s);
  RawReply got = conn.ReadReply(5s);
  EXPECT_EQ(got.status, 200) << got.head;
  EXPECT_LT(got.body.size(), size);
  EXPECT_TRUE(conn.ClosedByPeer(1s));
}

TEST_F(DaemonApiOwnerE2E, ALongMixedCaseProjectPathComesBackAsStored) {
  const std::string project = "/home/alice/src/AcmeCorpWidgetFactoryBackendServiceV2";
  const std::string transcript = tmp_ / "session.jsonl";
  const std::string line =
      "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"" + project +
      "\",\"sessionId\":\"7B1C2D3E-4F50-4A61-8B72-9C8D7E6F5A40\",\"version\":\"2.1.4\","
      "\"gitBranch\":\"main\",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":"
      "\"Where does the widget factory start?\"},\"uuid\":\"u-0001\",\"timestamp\":"
      "\"2026-03-02T08:00:00.000Z\"}\n";
  ASSERT_TRUE(base::WriteFile(transcript, line).has_value());
  Env env(tmp_ / "home");
  Result imported = RunStrovia(
      {"import", "--source", "claude_code", "--path", transcript, "--data-dir", tmp_ / "data"},
      env);
  ASSERT_EQ(imported.status, 0) << imported.err;
  Start({});
  auto client = LocalClient(api_->port());
  auto list = client->Get("/api/sessions", api_->Bearer());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  EXPECT_NE(list->body.find("\"projectPath\":\"" + project + "\""), std::string::npos)
      << list->body;
  const size_t id_at = list->body.find("\"id\":\"");
  ASSERT_NE(id_at, std::string::npos);
  const std::string id =
      list->body.substr(id_at + 6, list->body.find('"', id_at + 6) - (id_at + 6));
  auto detail = client->Get("/api/sessions/" + id, api_->Bearer());
  ASSERT_TRUE(detail);
  EXPECT_NE(detail->body.find("\"projectPath\":\"" + project + "\""), std::string::npos)
      << detail->body;
  auto review = client->Get("/api/sync/review", api_->Bearer());
  ASSERT_TRUE(review);
  ASSERT_EQ(review->status, 200) << review->body;
  EXPECT_NE(review->body.find("\"projectPath\":\"" + project + "\""), std::string::npos)
      << review->body;
  EXPECT_EQ(review->body.find("REDACTED"), std::string::npos) << review->body;
}

}  // namespace
}  // namespace strovia::e2e
