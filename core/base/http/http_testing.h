// A fake HTTP server on 127.0.0.1 for tests of the HTTP client and of the
// clients built on it. Header-only; link PkgConfig::HTTPLIB in TEST_DEPS.
//
//   http::testing::FakeServer fake;
//   fake.server().Post("/v1/x", [&](const httplib::Request& r, httplib::Response& w) {...});
//   std::string base = fake.Start();        // "http://127.0.0.1:<port>"
//
// The port is chosen by the system. Handlers run on the server's threads:
// guard anything they share with the test. A handler may call
// WaitForRelease() to hang until the test (or the destructor) releases it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::http::testing {

class FakeServer {
 public:
  FakeServer() = default;
  ~FakeServer() {
    Release();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Register handlers here before Start().
  httplib::Server& server() { return server_; }

  // Starts serving and returns the base URL, without a trailing "/".
  std::string Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0) << "bind failed";
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost; wait (bounded) for it.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(server_.is_running());
    return BaseURL();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }  // after Start()

  // Blocks the calling handler until Release(), at most 10 s.
  void WaitForRelease() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// One request as a RecordingServer saw it.
struct SeenRequest {
  std::string method, target, body;
  httplib::Headers headers;
  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
  // The header's value; "" when absent.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A loopback cloud that records every GET, POST, PUT and DELETE and answers
// each with one canned status and JSON body, changeable between calls.
class RecordingServer {
 public:
  explicit RecordingServer(int status = 200, std::string body = "{}")
      : status_(status), body_(std::move(body)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(SeenRequest{req.method, req.target, req.body, req.headers});
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    fake_.server().Get(".*", handler);
    fake_.server().Post(".*", handler);
    fake_.server().Put(".*", handler);
    fake_.server().Delete(".*", handler);
    base_ = fake_.Start();
  }
  const std::string& base() const { return base_; }
  void Reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  FakeServer fake_;
  std::string base_;
  std::mutex mu_;
  int status_;
  std::string body_;
  std::vector<SeenRequest> seen_;
};

}  // namespace strovia::http::testing
