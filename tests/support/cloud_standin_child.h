// For tests: the cloud stand-in (tests/fakes) as a process of its own, for
// tests that point other processes at it. Started with its arguments on a
// loopback port it picks itself, ready once it has printed its base URL
// (waited for up to testsupport::kPatience), stopped by closing its input,
// which it exits on (killed when it has not gone within 10 s). Its standard
// error is the test's own, so that what it reports shows in the test's log.
//
//   CloudStandinChild cloud(CLOUD_STANDIN_BINARY, {"--auto-approve"});
//   Post(cloud.url() + "/_standin/tokens", ...);
//   EXPECT_EQ(cloud.Stop(), 0);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace strovia::testsupport {

class CloudStandinChild {
 public:
  // `env` as in ChildOptions (unset: this process's). A stand-in that does
  // not print a loopback URL in time fails the test; url() is then what it
  // printed.
  CloudStandinChild(const std::string& binary, const std::vector<std::string>& args,
                    std::optional<std::vector<std::string>> env = std::nullopt);
  ~CloudStandinChild() { (void)Stop(); }
  CloudStandinChild(const CloudStandinChild&) = delete;
  CloudStandinChild& operator=(const CloudStandinChild&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // Closes its input and waits for it to end: its exit status, or -1 when it
  // had to be killed or had been stopped before.
  int Stop();

 private:
  ChildProcess process_;
  std::string url_;
  bool stopped_ = false;
};

}  // namespace strovia::testsupport
