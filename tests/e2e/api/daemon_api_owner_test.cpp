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
#include "tests/e2e/process_sockets.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/raw_http.h"

namespace strovia::e2e {
namespace {

using ::strovia::testing::RawConnection;
using ::strovia::testing::RawReply;
using namespace std::chrono_literals;

constexpr uint64_t kMebibyte = 1024 * 1024;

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

// Sends `rounds` fresh GET /api/health requests with the token, a little
// apart, each waited for with the tests' patience; the count answered 200.
// A worker that another account's readers hold for the whole of a large
// reply read a little a second (or a drip that never ends) would hold them
// past it: how soon a reply comes is the listener's tests' to show, where
// the time-outs can be set.
int OwnerRequests(const ApiProcess& api, const std::string& token, int rounds) {
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: " + api.addr() +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  int answered = 0;
  for (int i = 0; i < rounds; ++i) {
    RawConnection conn(api.port());
    if (conn.Send(request) && conn.ReadReply().status == 200) ++answered;
    std::this_thread::sleep_for(100ms);
  }
  return answered;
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
    ASSERT_TRUE(conn->ReadUntil("HTTP/1.1 200")) << "stream " << i;
    streams.push_back(std::move(conn));
  }
  const int other = ::geteuid() == 0 ? 65534 : -1;
  RecordProperty("slow_readers_account", other == -1 ? "same" : "65534");
  SlowReaders readers(api_->port(), 48, other, "/big.bin", 512);
  ASSERT_TRUE(readers.WaitReady(testsupport::kPatience)) << "the slow readers did not start";
  std::this_thread::sleep_for(500ms);

  // The readers make progress, so no time-out frees a worker they hold:
  // only the account's share leaves the user one.
  EXPECT_EQ(OwnerRequests(*api_, token_, 20), 20);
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
  ASSERT_TRUE(readers.WaitReady(testsupport::kPatience)) << "the readers did not start";
  std::this_thread::sleep_for(500ms);

  EXPECT_EQ(OwnerRequests(*api_, token_, 30), 30);
}

TEST_F(DaemonApiOwnerE2E, DrippedBodiesHoldNoWorkerAndAreClosedAtTheirDeadline) {
  Start({});
  // The user's own script: 40 bodies that will never be whole in time (a
  // byte a second of 8000, within the route's limit).
  const std::string head = "POST /api/settings/device HTTP/1.1\r\nHost: " + api_->addr() +
                           "\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 8000\r\n\r\n{";
  std::vector<std::unique_ptr<RawConnection>> drips;
  for (int i = 0; i < 40; ++i) {
    auto conn = std::make_unique<RawConnection>(api_->port());
    ASSERT_TRUE(conn->Send(head));
    drips.push_back(std::move(conn));
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop) {
      for (auto& c : drips) (void)c->Send(" ", 100ms);
      std::this_thread::sleep_for(1s);
    }
  });
  EXPECT_EQ(OwnerRequests(*api_, token_, 20), 20);

  // Every dripped request is refused once its deadline has passed, long
  // before its 8000 bytes would be in, and closed: awaited while the drips
  // go on.
  int refused = 0;
  for (auto& c : drips) {
    RawReply got = c->ReadReply();
    if (got.status == 400 && got.body == "{\"error\":\"request body could not be read\"}\n" &&
        c->ClosedByPeer()) {
      ++refused;
    }
  }
  stop = true;
  dripper.join();
  EXPECT_EQ(refused, 40);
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
  const int64_t read_before = BytesRead(api_->process().pid());
  ASSERT_GE(read_before, 0);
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
      RawReply got = conn.ReadReply();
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
  // Ranges and heads read what they send, never the file whole: the 27 of
  // them read less than an eighth of it in all.
  const int64_t read = BytesRead(api_->process().pid()) - read_before;
  RecordProperty("server_bytes_read_for_27_requests", std::to_string(read));
  EXPECT_LT(read, static_cast<int64_t>(size / 8));

  // The whole file, as sent, piece by piece.
  RawConnection whole(api_->port());
  ASSERT_TRUE(whole.Send("GET /big.bin HTTP/1.1\r\nHost: " + api_->addr() + "\r\n\r\n"));
  RawReply got = whole.ReadReply();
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
  // Nothing is read until the server has let the connection go (its write
  // timeout, however late load makes it); then what the buffers held
  // arrives, and the end, far short of the file.
  const pid_t server = api_->process().pid();
  const int local = conn.LocalPort();
  auto held = [&] { return WithConnectionOf(server, api_->port(), local, [](int) {}); };
  ASSERT_TRUE(testsupport::WaitUntil(held)) << "the server never took the connection";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !held(); }))
      << "the server still holds the connection whose reply is not read";
  RawReply got = conn.ReadReply();
  EXPECT_EQ(got.status, 200) << got.head;
  EXPECT_LT(got.body.size(), size);
  EXPECT_TRUE(conn.ClosedByPeer());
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
