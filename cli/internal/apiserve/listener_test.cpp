#include "cli/internal/apiserve/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/apiserve/apiserve_testing.h"
#include "core/base/text.h"
#include "tests/support/wait.h"

namespace strovia::apiserve {
namespace {

using testing::LiveServer;

HttpHandler Hello() {
  return [](Request&, ResponseWriter& w) { w.Write("hello"); };
}

TEST(ListenerTest, OnlyLoopbackAddressesAreAccepted) {
  for (const char* addr : {"0.0.0.0:0", ":0", "192.168.1.1:0", "example.com:0", "[::]:0"}) {
    auto got = Listener::Listen(addr, Hello());
    ASSERT_FALSE(got.has_value()) << addr;
    EXPECT_TRUE(base::Is(got.error(), ErrNotLoopbackAddress)) << got.error().message();
    EXPECT_EQ(got.error().message(),
              "listen address " + base::Quote(addr) + " is not a loopback address");
  }
  for (const char* addr :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:+80", "[::1:80", ""}) {
    auto got = Listener::Listen(addr, Hello());
    ASSERT_FALSE(got.has_value()) << addr;
    EXPECT_EQ(got.error().message(), "listen address " + base::Quote(addr) + " is invalid");
  }
  auto local = Listener::Listen("localhost:0", Hello());
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ((*local)->Addr(), "localhost:" + std::to_string((*local)->Port()));
  EXPECT_TRUE((*local)->Shutdown(base::kSecond).has_value());
}

TEST(ListenerTest, ServesUntilShutdownAndReportsABusyAddress) {
  LiveServer live(Hello());
  const std::string addr = live.listener().Addr();
  EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(live.listener().Port()));

  auto res = live.Client()->Get("/whatever");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");

  auto busy = Listener::Listen(addr, Hello());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "listen tcp " + addr + ": bind: address already in use");

  EXPECT_TRUE(live.Stop().has_value());
  EXPECT_TRUE(live.served().has_value()) << live.served().error().message();
  auto after = live.Client()->Get("/whatever");
  EXPECT_FALSE(after) << after->status << " " << after->body;  // nothing listens any more
}

TEST(ListenerTest, ShutdownBeforeServeMakesServeReturnAtOnce) {
  auto l = Listener::Listen("127.0.0.1:0", Hello());
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE((*l)->Shutdown(base::kSecond).has_value());
  EXPECT_TRUE((*l)->Serve().has_value());
}

TEST(ListenerTest, StreamsArriveChunkByChunkAndEndWhenTheServerShutsDown) {
  std::atomic<bool> saw_cancel{false};
  HttpHandler stream = [&](Request&, ResponseWriter& w) {
    w.headers().Set("Content-Type", "text/event-stream");
    w.Stream([&](StreamWriter& s) {
      s.Write("data: one\n\n");
      s.Flush();
      // Wait for the shutdown, bounded so that a fault cannot hang the test
      // (only the shutdown's cancel sets saw_cancel).
      (void)s.context().WithTimeout(10 * base::kMinute).Wait();
      saw_cancel = s.context().Done() && base::Is(s.context().Err().error(), base::ErrCanceled);
    });
  };
  LiveServer live(stream);

  std::atomic<bool> got_first{false};
  std::string received;
  std::string content_type;
  std::thread client([&] {
    auto c = live.Client();
    c->Get(
        "/api/events",
        [&](const httplib::Response& res) {
          content_type = res.get_header_value("Content-Type");
          return true;
        },
        [&](const char* data, size_t n) {
          received.append(data, n);
          got_first = true;
          return true;
        });
  });
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return got_first.load(); }));  // delivered before the handler ended

  EXPECT_TRUE(live.Stop().has_value());
  client.join();
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(received, "data: one\n\n");
  EXPECT_EQ(content_type, "text/event-stream");
}

TEST(ListenerTest, ShutdownReportsHandlersThatOutliveTheGrace) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  HttpHandler slow = [&](Request&, ResponseWriter& w) {
    entered = true;
    // Ignores its context: ends only once the shutdown has given up on it.
    (void)testsupport::WaitUntil([&] { return release.load(); }, std::chrono::minutes(10));
    w.Write("late");
  };
  ListenOptions options;
  auto l = Listener::Listen("127.0.0.1:0", slow, options);
  ASSERT_TRUE(l.has_value());
  Listener& listener = **l;
  base::Status served = base::Ok();
  std::thread serve([&] { served = listener.Serve(); });
  std::thread client([&] {
    httplib::Client c("127.0.0.1", listener.Port());
    c.Get("/");
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return entered.load(); }));
  base::Status shut = listener.Shutdown(50 * base::kMillisecond);
  release = true;
  ASSERT_FALSE(shut.has_value());
  EXPECT_TRUE(base::Is(shut.error(), base::ErrDeadlineExceeded));
  client.join();
  serve.join();  // Serve waits for the handler itself
  EXPECT_TRUE(served.has_value());
  EXPECT_TRUE(listener.Shutdown(base::kSecond).has_value());  // idle now
}

}  // namespace
}  // namespace strovia::apiserve

namespace strovia::apiserve {
namespace {

TEST(ListenerTest, VeryLongPathsDoNotBringTheServerDown) {
  LiveServer live(Hello());
  for (size_t n : {8'000u, 60'000u, 500'000u}) {
    auto res = live.Client()->Get("/" + std::string(n, 'a'));
    (void)res;  // the transport may refuse it; it must stay up
  }
  auto after = live.Client()->Get("/short");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

// A client socket connected to the port that has sent the first bytes of a
// request line, or -1. `bound` is told the client's own port before it
// connects, so the server never meets a connection whose owner is not yet
// known.
int ConnectSlow(int port, const std::function<void(int)>& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound(ntohs(addr.sin_port));
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, "GET /", 5, MSG_NOSIGNAL) != 5) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has closed the connection.
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(ListenerTest, SlowHeadersHoldNoWorkerAndAnotherAccountWearsOutOnlyItsOwn) {
  std::mutex mu;
  std::set<int> other_ports;  // client ports of the other account's connections
  ListenOptions options;
  options.threads = 2;
  options.header_per_account = 4;
  options.header_others_total = 6;
  options.peer_owners = [&](const std::vector<ConnectionEnds>& conns) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::optional<uid_t>> owners;
    for (const ConnectionEnds& c : conns) {
      owners.push_back(other_ports.count(c.remote_port) != 0 ? uid_t{4242} : ::geteuid());
    }
    return owners;
  };
  LiveServer live(Hello(), options);

  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    const int fd = ConnectSlow(live.listener().Port(), [&](int port) {
      std::lock_guard<std::mutex> lock(mu);
      other_ports.insert(port);
    });
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // The user's requests go on being answered by the two workers, each on a
  // connection of its own, far within the time a header may take.
  for (int i = 0; i < 6; ++i) {
    auto c = live.Client();
    c->set_read_timeout(1, 0);
    auto res = c->Get("/mine");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "hello");
  }
  // The other account keeps at most its share; its oldest went first.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        int open = 0;
        for (int fd : slow) open += ClosedByServer(fd) ? 0 : 1;
        return open <= 4;
      },
      std::chrono::seconds(3)));
  EXPECT_TRUE(ClosedByServer(slow.front()));
  EXPECT_FALSE(ClosedByServer(slow.back()));
  for (int fd : slow) ::close(fd);
}

}  // namespace
}  // namespace strovia::apiserve

namespace strovia::apiserve {
namespace {

// A client socket connected to the port that has sent `bytes` and then
// stalls; -1 when it could not. `bound` is told the client's own port
// before it connects. With `small_receive_buffer` the client takes in little
// of what it never reads.
int ConnectAndSend(int port, const std::string& bytes, const std::function<void(int)>& bound = {},
                   bool small_receive_buffer = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (small_receive_buffer) {
    const int size = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound) bound(ntohs(addr.sin_port));
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What has arrived on the socket so far, without waiting.
std::string Arrived(int fd) {
  std::string got;
  char data[4096];
  ssize_t n;
  while ((n = ::recv(fd, data, sizeof data, MSG_DONTWAIT)) > 0)
    got.append(data, static_cast<size_t>(n));
  return got;
}

// Another account opens thousands of connections and leaves them waiting,
// some before their first byte and some halfway through a header. They cost
// the server no thread, only the kernel's socket of each, and are capped;
// who owns each is asked once, for that one connection: the owner's requests
// go on being answered at once.
TEST(ListenerTest, AnotherAccountsThousandsOfIdleConnectionsDoNotHoldTheOwnersRequests) {
  std::mutex mu;
  std::set<int> own_ports;
  std::atomic<size_t> asked{0};
  ListenOptions options;
  // Only the caps, not the time-outs, close the idle connections here.
  options.keep_alive_timeout = 60 * base::kSecond;
  options.read_timeout = 60 * base::kSecond;
  options.peer_owners = [&](const std::vector<ConnectionEnds>& conns) {
    std::lock_guard<std::mutex> lock(mu);
    asked += conns.size();
    std::vector<std::optional<uid_t>> owners;
    for (const ConnectionEnds& c : conns) {
      owners.push_back(own_ports.count(c.remote_port) != 0 ? ::geteuid() : uid_t{65534});
    }
    return owners;
  };
  LiveServer live(Hello(), options);
  const int port = live.listener().Port();

  constexpr int kIdle = 5000;
  std::vector<int> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectAndSend(port, i % 2 == 0 ? std::string() : std::string("GET /"));
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // Every one of them accepted: from here on they only wait.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return asked.load() >= kIdle; }, std::chrono::seconds(120)));

  // Each of these is answered while thousands wait, with one look at its
  // owner (counted below), not one more pass over the table per batch.
  for (int i = 0; i < 30; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ConnectAndSend(port, "GET /mine HTTP/1.1\r\nHost: x\r\n\r\n", [&](int p) {
      std::lock_guard<std::mutex> lock(mu);
      own_ports.insert(p);
    });
    ASSERT_GE(fd, 0);
    std::string got;
    while (got.find("hello") == std::string::npos &&
           std::chrono::steady_clock::now() - start < testsupport::kPatience) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        const std::string more = Arrived(fd);
        if (more.empty()) break;
        got += more;
      }
    }
    ::close(fd);
    EXPECT_NE(got.find("hello"), std::string::npos) << i;
  }
  // Once per connection: never the whole table again for each batch.
  EXPECT_LE(asked.load(), static_cast<size_t>(kIdle + 30));
  // The other account keeps only its share of waiting connections.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    size_t open = 0;
    for (int fd : idle) open += ClosedByServer(fd) ? 0 : 1;
    return open <= options.header_others_total;
  }));
  for (int fd : idle) ::close(fd);
}

TEST(ListenerTest, ClientsThatStallAfterAWholeHeaderHoldNoWorker) {
  // Each client sends a whole header (or a whole request and part of the
  // next) and then nothing: its reply needs nothing more from it, and the
  // workers must not wait for what it never sends. A worker waiting on
  // any of them would hold the user's requests for seconds. A client of
  // another account that never reads a large reply does hold a worker, in
  // its write, but only within that account's share of them.
  struct Stall {
    std::string name;
    std::string sent;
    bool other_account = false;
    bool reads_nothing = false;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::vector<Stall> stalls = {
      {"a body announced and never sent",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n"},
      {"a body that waits to be invited",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n"},
      {"a chunked body cut short",
       "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"a body sent in part",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" + std::string(3000, 'b')},
      {"a second request whose header stops halfway",
       "GET /a HTTP/1.1\r\n" + host + "\r\nGET /b HTTP/1.1\r\nHost: 127"},
      {"a header past the limit that never ends", "GET /" + std::string(80 * 1024, 'a')},
      {"another account's large replies never read", "GET /big HTTP/1.1\r\n" + host + "\r\n", true,
       true},
      {"another account's large replies never read, on kept-alive connections",
       "GET /a HTTP/1.1\r\n" + host + "\r\nGET /big HTTP/1.1\r\n" + host + "\r\n", true, true},
  };
  // Far more than the socket buffers of both ends take in.
  const std::string big(8 << 20, 'x');
  HttpHandler handler = [&big](Request& r, ResponseWriter& w) {
    w.Write(r.path == "/big" ? big : "hello");
  };
  for (const Stall& stall : stalls) {
    SCOPED_TRACE(stall.name);
    std::mutex mu;
    std::set<int> other_ports;
    ListenOptions options;
    options.threads = 2;
    // No time-out frees a worker while the test runs: a worker held by a
    // stalled client would hold the user's requests past the test's patience.
    options.read_timeout = base::kHour;
    options.write_timeout = base::kHour;
    options.keep_alive_timeout = base::kHour;
    options.peer_owners = [&](const std::vector<ConnectionEnds>& conns) {
      std::lock_guard<std::mutex> lock(mu);
      std::vector<std::optional<uid_t>> owners;
      for (const ConnectionEnds& c : conns) {
        owners.push_back(other_ports.count(c.remote_port) != 0 ? uid_t{4242} : ::geteuid());
      }
      return owners;
    };
    LiveServer live(handler, options);
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
      const int fd = ConnectAndSend(
          live.listener().Port(), stall.sent,
          [&](int port) {
            std::lock_guard<std::mutex> lock(mu);
            if (stall.other_account) other_ports.insert(port);
          },
          stall.reads_nothing);
      ASSERT_GE(fd, 0);
      stalled.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 4; ++i) {
      auto c = live.Client();
      c->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(testsupport::kPatience));
      auto res = c->Get("/mine");
      if (!res) {
        ADD_FAILURE() << "request " << i << " not answered";
        continue;
      }
      EXPECT_EQ(res->body, "hello");
    }
    // A body is never invited for a reply that does not read it.
    for (int fd : stalled) {
      if (!stall.reads_nothing) {
        EXPECT_FALSE(base::HasPrefix(Arrived(fd), "HTTP/1.1 100")) << stall.name;
      }
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace strovia::apiserve
