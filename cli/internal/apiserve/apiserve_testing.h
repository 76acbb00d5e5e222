// Test support: the local API served on 127.0.0.1 with an OS-chosen port,
// reached with a real HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/internal/apiserve/listener.h"
#include "tests/support/wait.h"

namespace strovia::apiserve::testing {

class LiveServer {
 public:
  explicit LiveServer(HttpHandler handler, const ListenOptions& options = {}) {
    auto listener = Listener::Listen("127.0.0.1:0", std::move(handler), options);
    EXPECT_TRUE(listener.has_value()) << listener.error().message();
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { served_ = listener_->Serve(); });
  }
  // A server that cannot shut down cleanly fails the test that ran it.
  ~LiveServer() {
    base::Status stopped = Stop();
    EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
  }

  // Shuts down with the tests' patience as its grace and waits for Serve to
  // return. A reply of several MB that a sanitized build is still copying on
  // a loaded core may take seconds to finish; a server that cannot stop
  // still fails.
  base::Status Stop() {
    if (!thread_.joinable()) return shutdown_;
    shutdown_ = listener_->Shutdown(
        std::chrono::duration_cast<std::chrono::nanoseconds>(testsupport::kPatience).count());
    thread_.join();
    return shutdown_;
  }

  Listener& listener() { return *listener_; }
  const base::Status& served() const { return served_; }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", listener_->Port());
    // What comes at once may come late on a loaded machine.
    c->set_connection_timeout(testsupport::kPatience);
    c->set_read_timeout(testsupport::kPatience);
    return c;
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  base::Status served_ = base::Ok();
  base::Status shutdown_ = base::Ok();
};

}  // namespace strovia::apiserve::testing
