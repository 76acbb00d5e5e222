// For this package's tests: a fake cloud auth service on 127.0.0.1 (canned
// replies per path, a queue whose last one is repeated; every request
// recorded with its headers and body), a clock and a credentials store.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/credentials/credentials.h"
#include "core/base/http/http_testing.h"
#include "core/base/time.h"
#include "tests/support/clock.h"

namespace strovia::credentials::testing {

using CannedReply = http::testing::CannedReply;
using SeenRequest = http::testing::SeenRequest;

// The auth service: a path answers with what Reply(path, ...) scripted for
// it, and with a bare 404 before that.
class FakeCloud : public http::testing::RecordingServer {
 public:
  FakeCloud() : RecordingServer(404, "") {}

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return base(); }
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
