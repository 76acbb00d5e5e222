// Requests per second that the local API answers on kept-alive connections
// (and on a connection per request):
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
#include <cstring>
#include <filesystem>
#include <fstream>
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
BENCHMARK(BM_KeptAliveHealth)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(2.0);

// Requests per second from clients that open a connection for each request
// and close it after the reply, as simple scripts and health probes do: the
// server accepts, learns who owns the client, answers and closes as fast as
// they come.
void BM_ConnectionPerRequestHealth(benchmark::State& state) {
  const Target target = Chosen();
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port) +
      "\r\nAuthorization: Bearer " + target.token + "\r\nConnection: close\r\n\r\n";
  int64_t failed = 0;
  for (auto _ : state) {
    Client client(target.port);
    if (!client.Get(request)) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_ConnectionPerRequestHealth)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// VmRSS of this process in MiB: the server and its clients (whose buffers
// are small and allocated before the idle figure).
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int ConnectTo(int port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Resident memory of a server that serves a 40 MB application file to 30
// clients that never read it, and then refuses 30 bodies of 30 MiB each
// (share previews without a share service, read whole before the refusal):
// idle, with the 30 clients holding on, and after the bodies. Runs once.
void BM_ResidentUnderLargeRepliesAndBodies(benchmark::State& state) {
  char dir_template[] = "/tmp/strovia-api-bench-XXXXXX";
  const std::string app = ::mkdtemp(dir_template);
  std::ofstream(app + "/index.html") << "<html>app</html>";
  {
    std::ofstream big(app + "/big.bin", std::ios::binary);
    const std::string piece(1 << 20, 'b');
    for (int i = 0; i < 40; ++i) big << piece;
  }
  api::Server s;
  s.Token = kToken;
  s.AppDir = app;
  auto listener = apiserve::Listener::Listen("127.0.0.1:0", s.Handler());
  if (!listener) std::abort();
  std::thread serving([&] { (void)(*listener)->Serve(); });
  const int port = (*listener)->Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body(30u << 20, '{');
  const std::string preview =
      "POST /api/shares/preview HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double idle = ResidentMiB();
    std::vector<int> holders;
    for (int i = 0; i < 30; ++i) {
      const int fd = ConnectTo(port, 4096);
      const std::string get = "GET /big.bin HTTP/1.1\r\n" + host + "\r\n";
      if (fd >= 0 && ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) > 0) holders.push_back(fd);
    }
    double holding = 0;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      holding = std::max(holding, ResidentMiB());
    }
    for (int fd : holders) ::close(fd);
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
      const int fd = ConnectTo(port, 0);
      if (fd < 0) continue;
      (void)::send(fd, preview.data(), preview.size(), MSG_NOSIGNAL);
      (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
      char reply[64] = {};
      if (::recv(fd, reply, 12, MSG_WAITALL) == 12 && std::strncmp(reply, "HTTP/1.1 2", 10) != 0)
        ++refused;
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double after = ResidentMiB();
    state.counters["idle_MiB"] = idle;
    state.counters["nonreading_MiB"] = holding;
    state.counters["after_bodies_MiB"] = after;
    state.counters["refused"] = refused;
  }
  (void)(*listener)->Shutdown(2 * base::kSecond);
  serving.join();
  std::filesystem::remove_all(app);
}
BENCHMARK(BM_ResidentUnderLargeRepliesAndBodies)->Iterations(1)->UseRealTime();

}  // namespace
