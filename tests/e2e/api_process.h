// `strovia daemon api` as a test runs it: on a free loopback port of its
// own, waited for until it answers, and reached with the token it wrote.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/wait.h"

namespace strovia::e2e {

// A port that was free a moment ago on 127.0.0.1. It is drawn below the
// kernel's ephemeral range (32768 and up here), from which the servers of
// tests running beside this one (bound to port 0) and every outgoing
// connection take theirs: a port from that range could be taken by one of
// them before the process the test starts binds it.
inline int FreePort() {
  auto bound = [](int want) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(want));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  };
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
  int port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) port = bound(below_ephemeral(pick));
  if (port == 0) port = bound(0);
  EXPECT_GT(port, 0);
  return port;
}

// A client of the local API. Its time-outs are the tests' patience: a
// request that does real work (a share built and published through the
// cloud stand-in) takes seconds alone and many times that on a loaded
// machine, and no test asserts that a reply came soon.
inline std::unique_ptr<httplib::Client> LocalClient(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_connection_timeout(testsupport::kPatience);
  c->set_read_timeout(testsupport::kPatience);
  c->set_write_timeout(testsupport::kPatience);
  return c;
}

// A running `daemon api` on 127.0.0.1 with a port of its own. The strovia
// built beside the tests runs it, or the one that STROVIA_E2E_API_BINARY
// names: a build without the sanitizers, whose allocator is the one users
// have.
class ApiProcess {
 public:
  ApiProcess(const std::string& data_dir, const Env& env, const std::vector<std::string>& more = {})
      : data_dir_(data_dir), port_(FreePort()) {
    std::vector<std::string> args = {"daemon", "api", "--data-dir", data_dir, "--addr", addr()};
    args.insert(args.end(), more.begin(), more.end());
    const char* other = ::getenv("STROVIA_E2E_API_BINARY");
    process_ = other != nullptr && *other != '\0' ? std::make_unique<Process>(other, args, env)
                                                  : std::make_unique<Process>(args, env);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + addr(); }
  int port() const { return port_; }
  Process& process() { return *process_; }

  // Waits (the tests' patience) until GET /api/health answers at all; true
  // when it did.
  bool WaitUntilServing() {
    return testsupport::WaitUntil([&] {
      auto c = LocalClient(port_);
      c->set_connection_timeout(0, 200000);
      return static_cast<bool>(c->Get("/api/health"));
    });
  }

  // The token the command wrote into the data directory.
  std::string Token() const {
    auto text = base::ReadFile(data_dir_ + "/api-token");
    EXPECT_TRUE(text.has_value());
    return std::string(base::TrimSpace(text.value_or("")));
  }
  httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + Token()}}; }

  // SIGTERM, then the process's end.
  Result Terminate() {
    process_->Signal(SIGTERM);
    return process_->Wait();
  }

 private:
  std::string data_dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace strovia::e2e
