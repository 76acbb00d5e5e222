// Helpers shared by the tests of crash reporting and of the service run that
// reports: a stand-in for the reporting service that records every envelope.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/crashreport/crash_report.h"
#include "core/base/http/http_testing.h"
#include "core/base/json/json.h"
#include "core/base/text.h"

namespace strovia::crashreport::testing {

// The reporting service on 127.0.0.1: every envelope it was sent.
class Receiver {
 public:
  struct Seen {
    std::string path, auth, content_type;
    std::vector<std::string> lines;  // the envelope's header, item header and event
  };
  explicit Receiver(std::chrono::milliseconds delay = {}) {
    server_.server().Post(R"(/api/(\d+)/envelope/)",
                          [this, delay](const httplib::Request& r, httplib::Response& w) {
                            if (delay.count() > 0) server_.WaitForRelease();
                            std::vector<std::string> lines;
                            for (std::string_view l : base::Split(r.body, "\n"))
                              lines.emplace_back(l);
                            std::lock_guard lock(mu_);
                            seen_.push_back({r.path, r.get_header_value("X-Sentry-Auth"),
                                             r.get_header_value("Content-Type"), lines});
                            w.set_content("{\"id\":\"x\"}", "application/json");
                          });
    url_ = server_.Start();
  }
  // A DSN that sends here.
  std::string dsn() const {
    return "http://pubkey@" + url_.substr(std::string("http://").size()) + "/7";
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string url_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Last, so that it stops, and its handlers finish, before what they record goes.
  http::testing::FakeServer server_;
};

inline DaemonCrashReporter reporterFor(const Receiver& receiver, std::string environment = "beta") {
  return DaemonCrashReporter::FromSettings(
      {.DSN = receiver.dsn(), .Release = "strovia@1.2.3", .Environment = std::move(environment)});
}

inline json::Document parse(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return std::move(*doc);
}

}  // namespace strovia::crashreport::testing
