// Test helpers: a loopback server that records every request and answers
// each with one canned reply, and readers of ClientError outcomes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/artifactsync/client/client.h"
#include "core/base/http/http_testing.h"

namespace strovia::artifactsync::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // raw path and query as sent
  std::string body;
  httplib::Headers headers;

  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  size_t Count(const std::string& name) const { return headers.count(name); }
};

struct CannedReply {
  int status = 200;
  std::string body{};
  httplib::Headers headers{};
};

class FakeCloud {
 public:
  FakeCloud() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(SeenRequest{req.method, req.target, req.body, req.headers});
      res.status = reply_.status;
      for (const auto& [k, v] : reply_.headers) res.set_header(k, v);
      if (!reply_.body.empty()) res.set_content(reply_.body, "application/json");
    };
    fake_.server().Get(".*", handler);
    fake_.server().Post(".*", handler);
    fake_.server().Put(".*", handler);
    base_ = fake_.Start();
  }

  const std::string& base() const { return base_; }
  int port() const { return fake_.port(); }

  void Reply(CannedReply r) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

 private:
  http::testing::FakeServer fake_;
  std::string base_;
  std::mutex mu_;
  CannedReply reply_;
  std::vector<SeenRequest> seen_;
};

// The ClientError on err's chain; a default one (code "<none>") when absent,
// so that comparisons fail readably.
inline ClientError ClientErrorOf(const base::Error& err) {
  if (const ClientError* ce = base::As<ClientError>(err)) return *ce;
  return ClientError{.Code = "<none>"};
}

// Every text on err's chain, causes included.
inline std::string AllText(const base::Error& err) {
  std::string out = err.message();
  for (const base::Error& cause : err.causes()) out += "\n" + AllText(cause);
  return out;
}

// A port on 127.0.0.1 where nothing listens (a server that has just closed).
inline int ClosedPort() {
  http::testing::FakeServer gone;
  gone.Start();
  return gone.port();
}

}  // namespace strovia::artifactsync::testing
