// The cloud stand-in as an end-to-end test runs it: the cloud_standin
// executable on a free loopback port of its own, waited for until it
// answers, and steered through its /_standin/ control routes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/e2e/api_process.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {

class StandinProcess {
 public:
  explicit StandinProcess(const Env& env) : port_(FreePort()) {
    process_ = std::make_unique<Process>(CLOUD_STANDIN_BINARY,
                                         std::vector<std::string>{"--port", std::to_string(port_)}, env);
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      auto c = LocalClient(port_);
      c->set_connection_timeout(0, 200000);
      up = static_cast<bool>(c->Get("/_standin/requests"));
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(up) << "the cloud stand-in never answered";
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A non-expiring token of the stand-in's default account.
  std::string IssueToken(const std::string& machine = "machine_a") {
    auto res = LocalClient(port_)->Post("/_standin/tokens", R"({"machineId":")" + machine + R"("})",
                                        "application/json");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return "";
    const std::string& body = res->body;  // {"token":"..."}
    const size_t from = body.find(":\"") + 2;
    return body.substr(from, body.rfind('"') - from);
  }

  // The next `times` requests of `endpoint` (the stand-in's endpoint name)
  // get `status`.
  void FailWith(const std::string& endpoint, int status, int times = 1) {
    auto res = LocalClient(port_)->Post("/_standin/faults",
                                        R"({"endpoint":")" + endpoint + R"(","kind":"status","status":)" +
                                            std::to_string(status) + R"(,"times":)" + std::to_string(times) + "}",
                                        "application/json");
    EXPECT_TRUE(res && res->status == 204);
  }

  // The request log as JSON (the Authorization header by its scheme only).
  std::string Requests() {
    auto res = LocalClient(port_)->Get("/_standin/requests");
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }

 private:
  int port_;
  std::unique_ptr<Process> process_;  // ends when its input closes
};

}  // namespace strovia::e2e
