// The cloud stand-in as a separate process for end-to-end tests: strovia is
// pointed at its base URL, and the test steers it through its /_standin/
// control routes (tokens, approvals, faults, redaction rules, the request
// log).
//
//   CloudStandinProcess cloud({"--auto-approve"});
//   Result r = RunStrovia({"machines", "list", "--endpoint", cloud.url(), "--token",
//   cloud.Token("m1")}, env); EXPECT_EQ(cloud.Count("machines.list"), 1);
#pragma once

#include <httplib.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/record.h"
#include "tests/support/cloud_standin_child.h"

namespace strovia::e2e {

// One request as the stand-in logged it; the Authorization header only by
// its scheme.
struct LoggedCloudRequest {
  std::string Endpoint, Method, Path, Query, Authorization, Body;
  std::map<std::string, std::string> Headers;  // but Authorization
  int64_t PacedBytes = 0;                      // of the reply, sent at a throttle's pace
};
constexpr auto JsonFields(const LoggedCloudRequest*) {
  using R = LoggedCloudRequest;
  return std::tuple{json::Field{"endpoint", &R::Endpoint},
                    json::Field{"method", &R::Method},
                    json::Field{"path", &R::Path},
                    json::Field{"query", &R::Query},
                    json::Field{"authorization", &R::Authorization},
                    json::Field{"body", &R::Body},
                    json::Field{"headers", &R::Headers},
                    json::Field{"pacedBytes", &R::PacedBytes}};
}

struct IssuedToken {
  std::string Token;
};
constexpr auto JsonFields(const IssuedToken*) {
  return std::tuple{json::Field{"token", &IssuedToken::Token}};
}

class CloudStandinProcess {
 public:
  // The stand-in with `args`, in this process's environment or in `env`
  // ("NAME=value" entries).
  explicit CloudStandinProcess(std::vector<std::string> args = {},
                               std::optional<std::vector<std::string>> env = std::nullopt)
      : process_(CLOUD_STANDIN_BINARY, args, std::move(env)) {}

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return process_.url(); }

  // A non-expiring access token of the default account, bound to the
  // machine (registered by this) when `machine_id` is not empty.
  std::string Token(const std::string& machine_id) {
    auto reply = Post("/_standin/tokens", R"({"machineId":")" + machine_id + R"("})");
    IssuedToken issued;
    if (reply) {
      EXPECT_TRUE(json::Unmarshal(reply->body, issued).has_value()) << reply->body;
    }
    return issued.Token;
  }

  // The next `times` calls of `endpoint` answer as the fault says: kind
  // "status" (with `status`), "quota", "machine_revoked", "drop"...
  // Kind "stall" holds each reply for `stall_ms`.
  void Fault(const std::string& endpoint, const std::string& kind, int status = 0, int times = 1,
             int stall_ms = 0) {
    Post("/_standin/faults", R"({"endpoint":")" + endpoint + R"(","kind":")" + kind +
                                 R"(","status":)" + std::to_string(status) + R"(,"times":)" +
                                 std::to_string(times) + R"(,"stallMs":)" +
                                 std::to_string(stall_ms) + "}");
  }

  // The next `times` calls of `endpoint` answer `status` with the cloud's
  // error body carrying `code` and `retryable`.
  void StatusFault(const std::string& endpoint, int status, const std::string& code, bool retryable,
                   int times = 1) {
    Post("/_standin/faults", R"({"endpoint":")" + endpoint + R"(","kind":"status","status":)" +
                                 std::to_string(status) + R"(,"code":")" + code +
                                 R"(","retryable":)" + (retryable ? "true" : "false") +
                                 R"(,"times":)" + std::to_string(times) + "}");
  }

  // The next `times` calls of `endpoint` are held for `stall_ms` before
  // they are answered as usual.
  void Stall(const std::string& endpoint, int64_t stall_ms, int times = 1) {
    Post("/_standin/faults", R"({"endpoint":")" + endpoint + R"(","kind":"stall","stallMs":)" +
                                 std::to_string(stall_ms) + R"(,"times":)" + std::to_string(times) +
                                 "}");
  }

  // Record sync refuses any batch whose text holds `needle`.
  void RedactionRule(const std::string& needle, const std::string& rule_id) {
    Post("/_standin/redaction-rules",
         R"({"needle":")" + needle + R"(","ruleId":")" + rule_id + R"("})");
  }

  // A long session that the stand-in makes up page by page when pulled.
  // A fault that lets `bytes` of the reply's body through first
  // ("drop_after", "stall_after").
  void FaultAfter(const std::string& endpoint, const std::string& kind, int64_t bytes,
                  int times = 1, int stall_ms = 0) {
    Post("/_standin/faults", R"({"endpoint":")" + endpoint + R"(","kind":")" + kind +
                                 R"(","bytes":)" + std::to_string(bytes) + R"(,"times":)" +
                                 std::to_string(times) + R"(,"stallMs":)" +
                                 std::to_string(stall_ms) + "}");
  }

  // The next `times` replies of `endpoint` send their body at about
  // `bytes_per_second`, steadily: a slow link.
  void Throttle(const std::string& endpoint, int64_t bytes_per_second, int times = 1) {
    Post("/_standin/faults", R"({"endpoint":")" + endpoint + R"(","kind":"throttle","rate":)" +
                                 std::to_string(bytes_per_second) + R"(,"times":)" +
                                 std::to_string(times) + "}");
  }

  void GeneratedSession(const std::string& id, int64_t messages, int64_t message_bytes,
                        int64_t page_messages) {
    Post("/_standin/generated-sessions", R"({"id":")" + id + R"(","messages":)" +
                                             std::to_string(messages) + R"(,"messageBytes":)" +
                                             std::to_string(message_bytes) + R"(,"pageMessages":)" +
                                             std::to_string(page_messages) + "}");
  }

  // The request log as the stand-in gives it: JSON text, to search as a
  // whole for what must never have been sent.
  std::string RequestLog() {
    httplib::Client client(url());
    auto res = client.Get("/_standin/requests");
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }
  std::vector<LoggedCloudRequest> Requests() {
    httplib::Client client(url());
    auto res = client.Get("/_standin/requests");
    std::vector<LoggedCloudRequest> out;
    EXPECT_TRUE(res && res->status == 200);
    if (res) {
      EXPECT_TRUE(json::Unmarshal(res->body, out).has_value()) << res->body;
    }
    return out;
  }
  std::vector<LoggedCloudRequest> Requests(const std::string& endpoint) {
    std::vector<LoggedCloudRequest> out;
    for (auto& r : Requests())
      if (r.Endpoint == endpoint) out.push_back(r);
    return out;
  }
  size_t Count(const std::string& endpoint) { return Requests(endpoint).size(); }

  // The next restore manifest names its entries' `field` with `prefix`
  // before it (a hostile cloud; see fakes::ManifestRewrite).
  void RewriteNextManifest(const std::string& field, const std::string& prefix) {
    Post("/_standin/manifest-rewrites",
         R"({"field":")" + field + R"(","prefix":")" + prefix + R"("})");
  }

  // The SHA-256 (hex) of every completed artifact object the stand-in holds.
  std::vector<std::string> ArtifactDigests() {
    httplib::Client client(url());
    auto res = client.Get("/_standin/artifacts");
    EXPECT_TRUE(res && res->status == 200);
    std::vector<std::string> out;
    if (!res) return out;
    const std::string key = "\"sha256\":\"";
    for (size_t at = res->body.find(key); at != std::string::npos;
         at = res->body.find(key, at + 1)) {
      const size_t start = at + key.size();
      const std::string digest = res->body.substr(start, res->body.find('"', start) - start);
      if (!digest.empty()) out.push_back(digest);
    }
    return out;
  }

 private:
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client client(url());
    auto res = client.Post(path, body, "application/json");
    EXPECT_TRUE(res && res->status / 100 == 2) << path;
    return res;
  }

  testsupport::CloudStandinChild process_;  // stops when this goes
};

}  // namespace strovia::e2e
