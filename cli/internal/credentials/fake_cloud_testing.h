// A fake cloud auth service on 127.0.0.1 for this package's tests: canned
// replies per path (a queue, the last one repeated), and every request
// recorded with its headers and body. Thread-safe.
#pragma once

#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/internal/credentials/credentials.h"
#include "core/base/http/http_testing.h"
#include "core/base/time.h"

namespace strovia::credentials::testing {

struct CannedReply {
  int status = 200;
  std::string body;
};

struct SeenRequest {
  std::string path;
  std::string authorization;  // empty when the header was absent
  bool has_authorization = false;
  std::string accept;
  std::string content_type;
  std::string body;
};

class FakeCloud {
 public:
  explicit FakeCloud(std::vector<std::string> paths = {"/v1/auth/device/start",
                                                       "/v1/auth/device/poll", "/v1/auth/refresh",
                                                       "/v1/auth/logout"}) {
    for (const auto& path : paths) {
      server_.server().Post(path, [this, path](const httplib::Request& r, httplib::Response& w) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({path, r.get_header_value("Authorization"), r.has_header("Authorization"),
                         r.get_header_value("Accept"), r.get_header_value("Content-Type"),
                         r.body});
        CannedReply reply{404, ""};
        auto& queue = replies_[path];
        if (!queue.empty()) {
          reply = queue.front();
          if (queue.size() > 1) queue.pop_front();
        }
        w.status = reply.status;
        w.set_content(reply.body, "application/json");
      });
    }
    url_ = server_.Start();
  }

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }

  // Replies to `path` in this order; the last one answers every later call.
  void Reply(const std::string& path, std::vector<CannedReply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::deque<CannedReply>(replies.begin(), replies.end());
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<SeenRequest> seen(const std::string& path) const {
    std::vector<SeenRequest> out;
    for (auto& r : seen())
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<CannedReply>> replies_;
  std::vector<SeenRequest> seen_;
  std::string url_;
  // Last, so that it stops serving before the state its handlers use goes.
  http::testing::FakeServer server_;
};

// A clock that stands still until moved.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time now) : now_(now) {}
  base::Time Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(base::Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  void Advance(base::Duration d) { Set(Now().Add(d)); }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

// A store in memory that can be told to refuse saves.
class MemoryStore final : public Store {
 public:
  std::optional<Credentials> stored;
  std::optional<base::Error> load_error;
  bool refuse_saves = false;
  int saves = 0;

  base::Status Clear() override {
    stored.reset();
    return base::Ok();
  }
  std::string Description() const override { return "memory"; }
  base::Result<Credentials> Load() override {
    if (load_error) return base::Fail(*load_error);
    if (!stored) return base::Fail(ErrNotLoggedIn);
    return *stored;
  }
  base::Status Save(const Credentials& c) override {
    ++saves;
    if (refuse_saves) return base::Fail(base::NewError("disk full"));
    stored = c;
    return base::Ok();
  }
};

}  // namespace strovia::credentials::testing
