// Requests per second that the local API answers on kept-alive connections:
// GET /api/health with the bearer token through the whole frame (listener,
// CORS, authentication, route table), each client thread on a connection of
// its own that it reopens only when the server closes it. One server for the
// whole run, on a free loopback port.
//
// With STROVIA_BENCH_API_PORT (and STROVIA_BENCH_API_TOKEN) set, the requests
// go instead to a `strovia daemon api` already running on 127.0.0.1 at that
// port, so that two builds of the whole command can be compared by the same
// client.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/listener.h"

namespace {

using namespace strovia;

constexpr const char* kToken = "bench-token-0123456789abcdef";

class BenchServer {
 public:
  BenchServer() {
    api::Server s;
    s.Token = kToken;
    auto listener = apiserve::Listener::Listen("127.0.0.1:0", s.Handler());
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    serving_ = std::thread([this] { (void)listener_->Serve(); });
  }
  ~BenchServer() {
    (void)listener_->Shutdown(2 * base::kSecond);
    serving_.join();
  }
  int port() const { return listener_->Port(); }

 private:
  std::unique_ptr<apiserve::Listener> listener_;
  std::thread serving_;
};

BenchServer& Server() {
  static BenchServer* server = new BenchServer();  // lives for the process
  return *server;
}

// The running server named by the environment, if any: its port and token.
struct Target {
  int port;
  std::string token;
};

Target Chosen() {
  const char* port = std::getenv("STROVIA_BENCH_API_PORT");
  if (port == nullptr || *port == '\0') return {Server().port(), kToken};
  const char* token = std::getenv("STROVIA_BENCH_API_TOKEN");
  return {std::atoi(port), token != nullptr ? token : ""};
}

// One client connection; Request answers one GET and reconnects when the
// server said it closes the connection.
class Client {
 public:
  explicit Client(int port) : port_(port) { Connect(); }
  ~Client() { ::close(fd_); }

  bool Get(const std::string& request) {
    if (fd_ < 0 && !Connect()) return false;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return Reset();
    }
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return Reset();
    }
    const std::string head = in_.substr(0, end);
    const size_t at = head.find("Content-Length: ");
    const size_t length =
        at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (in_.size() < end + 4 + length) {
      if (!Fill()) return Reset();
    }
    in_.erase(0, end + 4 + length);
    if (head.find("Connection: close") != std::string::npos) Reset();
    return head.compare(0, 12, "HTTP/1.1 200") == 0;
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Reset();
    return true;
  }
  bool Fill() {
    char data[16384];
    const ssize_t n = ::recv(fd_, data, sizeof data, 0);
    if (n <= 0) return false;
    in_.append(data, static_cast<size_t>(n));
    return true;
  }
  bool Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    return false;
  }

  int port_;
  int fd_ = -1;
  std::string in_;
};

void BM_KeptAliveHealth(benchmark::State& state) {
  const Target target = Chosen();
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port) +
      "\r\nAuthorization: Bearer " + target.token + "\r\n\r\n";
  Client client(target.port);
  int64_t failed = 0;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!client.Get(request)) ++failed;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  // The mean hides a stall that only some requests meet; the median shows
  // what a typical one waited.
  if (!micros.empty()) {
    auto middle = micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2);
    std::nth_element(micros.begin(), middle, micros.end());
    state.counters["median_us"] = benchmark::Counter(*middle, benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_KeptAliveHealth)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace
