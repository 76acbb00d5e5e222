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
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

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
    EXPECT_TRUE(testsupport::WaitUntil([this] { return server_.is_running(); }));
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
  std::string method;
  std::string target;  // raw path and query as sent
  std::string path;    // the target's path, decoded, without the query
  std::string body;
  httplib::Headers headers;

  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
  // The header's value; "" when absent.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  size_t Count(const std::string& name) const { return headers.count(name); }
};

// One answer: the status, the body (sent as JSON; nothing is sent, not even
// a Content-Type, when it is empty) and any further headers.
struct CannedReply {
  int status = 200;
  std::string body{};
  httplib::Headers headers{};
};

// A loopback cloud that records every GET, POST, PUT and DELETE, in the order
// they arrive, and answers each with, first that applies:
//   - the handler given to Serve(), which may look at the request;
//   - the next reply scripted for the request's path with Reply(path, ...),
//     the last one repeated once the others are used;
//   - the one reply for everything (the constructor's, or Reply(...)'s).
// The replies may change between calls. Thread-safe.
class RecordingServer {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  explicit RecordingServer(int status = 200, std::string body = "{}")
      : reply_{status, std::move(body)} {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.target, req.path, req.body, req.headers};
      Handler serve;
      CannedReply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
        serve = serve_;
        reply = reply_;
        auto queue = by_path_.find(req.path);
        if (queue != by_path_.end() && !queue->second.empty()) {
          reply = queue->second.front();
          if (queue->second.size() > 1) queue->second.pop_front();
        }
      }
      if (serve) return serve(seen, res);
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      if (!reply.body.empty()) res.set_content(reply.body, "application/json");
    };
    fake_.server().Get(".*", handler);
    fake_.server().Post(".*", handler);
    fake_.server().Put(".*", handler);
    fake_.server().Delete(".*", handler);
    base_ = fake_.Start();
  }

  // "http://127.0.0.1:<port>".
  const std::string& base() const { return base_; }
  int port() const { return fake_.port(); }

  void Reply(int status, std::string body) { Reply(CannedReply{status, std::move(body)}); }
  void Reply(CannedReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }
  // Replies to `path` in this order; the last one answers every later call.
  void Reply(const std::string& path, std::vector<CannedReply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    by_path_[path] = std::deque<CannedReply>(replies.begin(), replies.end());
  }
  void Serve(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    serve_ = std::move(handler);
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // The requests for `path`.
  std::vector<SeenRequest> seen(const std::string& path) const {
    std::vector<SeenRequest> out;
    for (SeenRequest& r : seen())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

  // As FakeServer's: a Serve() handler may hang until the test releases it.
  void WaitForRelease() { fake_.WaitForRelease(); }
  void Release() { fake_.Release(); }

 private:
  mutable std::mutex mu_;
  CannedReply reply_;
  std::map<std::string, std::deque<CannedReply>> by_path_;
  Handler serve_;
  std::vector<SeenRequest> seen_;
  std::string base_;
  // Last, so that it stops serving before the state its handler uses goes.
  FakeServer fake_;
};

}  // namespace strovia::http::testing
