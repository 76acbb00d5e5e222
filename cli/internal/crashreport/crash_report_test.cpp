#include "cli/internal/crashreport/crash_report.h"

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/crashreport/crash_event.h"
#include "cli/internal/crashreport/crash_report_testing.h"
#include "cli/internal/crashreport/crash_sender.h"
#include "core/base/http/http_testing.h"
#include "core/base/json/json.h"
#include "core/base/text.h"

namespace strovia::crashreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using testing::Receiver;

TEST(CrashEventTest, OnlyAllowListedTagsLeave) {
  struct Case {
    std::map<std::string, std::string> tags, want;
  } cases[] = {
      {{{"channel", " beta "}, {"exit_code", " 1 "}}, {{"channel", "beta"}, {"exit_code", "1"}}},
      {{{"channel", "stable"}, {"exit_code", "-999999"}},
       {{"channel", "stable"}, {"exit_code", "-999999"}}},
      {{{"channel", "Beta"}, {"exit_code", "1000000"}}, {}},
      {{{"channel", "unknown"}, {"exit_code", "1.5"}}, {}},
      {{{"user", "ada"}, {"path", "/Users/ada"}, {"os", "macOS"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tags));
    EXPECT_EQ(allowlistedDaemonTags(c.tags), c.want);
  }
}

daemonEvent eventWithEverything(std::string message) {
  daemonEvent e;
  e.EventID = "0123456789abcdef0123456789abcdef";
  e.Timestamp = "2026-01-02T10:00:00Z";
  e.Level = "fatal";
  e.Platform = "native";
  e.Release = "strovia@1.0";
  e.Environment = "beta";
  e.ServerName = "adas-macbook";
  e.Message = std::move(message);
  e.Transaction = "/Users/ada/work";
  e.Tags = {{"channel", "beta"}, {"user", "ada"}};
  e.Fingerprint = {"daemon"};
  daemonEventFrame frame;
  frame.Function = "runDaemonStart";
  frame.Module = "cli";
  frame.Filename = "/Users/ada/src/daemon_loop.cpp";
  frame.AbsPath = "/Users/ada/src/daemon_loop.cpp";
  frame.Lineno = 42;
  frame.Colno = 7;
  frame.ContextLine = "token = \"sk-live-1\";";
  frame.PreContext = {"// secret"};
  frame.PostContext = {"}"};
  frame.Vars = json::Node::Object();
  frame.Vars.Set("token", json::Node::String("sk-live-1"));
  daemonEventException ex;
  ex.Type = "std::runtime_error";
  ex.Value = "open /Users/ada/.strovia/strovia.db: token sk-live-1";
  ex.Module = "libstdc++";
  ex.Stacktrace = daemonEventStacktrace{.Frames = {frame}};
  e.Exception = daemonEventExceptions{.Values = {ex}};
  for (json::Node* n : {&e.Request, &e.User, &e.Contexts, &e.Breadcrumbs, &e.Threads, &e.DebugMeta,
                        &e.Modules, &e.Attachments}) {
    *n = json::Node::Object();
    n->Set("home", json::Node::String("/Users/ada"));
  }
  return e;
}

TEST(CrashEventTest, ScrubbingLeavesNoMessagePathOrSecret) {
  const std::string scrubbed =
      json::Marshal(scrubDaemonEvent(eventWithEverything("token sk-live-1 leaked"))).value();
  EXPECT_EQ(
      scrubbed,
      R"({"event_id":"0123456789abcdef0123456789abcdef","timestamp":"2026-01-02T10:00:00Z","level":"fatal",)"
      R"("platform":"native","release":"strovia@1.0","environment":"beta","message":"strovia.daemon.error",)"
      R"("tags":{"channel":"beta"},"fingerprint":["daemon"],"exception":{"values":[{"type":"strovia.daemon.error",)"
      R"("value":"redacted","module":"strovia","stacktrace":{"frames":[{"function":"runDaemonStart",)"
      R"("module":"strovia","filename":"\u003capp\u003e","lineno":42,"colno":7}]}}]}})");

  struct Case {
    std::string message, want;
  } cases[] = {
      {"strovia.daemon.failed", "strovia.daemon.failed"},
      {"strovia.daemon.failed ", "strovia.daemon.error"},
      {"", "strovia.daemon.error"},
      {"daemon failed: open /Users/ada/x", "strovia.daemon.error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scrubDaemonEvent(eventWithEverything(c.message)).Message, c.want);
}

TEST(CrashSenderTest, DataSourceNames) {
  struct Case {
    std::string dsn;
    std::string url, key, secret;  // url empty: refused with `error`
    std::string error;
  } cases[] = {
      {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/",
       "abc", "", ""},
      {" https://abc:def@reports.example/prefix/sub/7/ ",
       "https://reports.example/prefix/sub/api/7/envelope/", "abc", "def", ""},
      {"http://k@127.0.0.1:9000/3", "http://127.0.0.1:9000/api/3/envelope/", "k", "", ""},
      {"http://k@reports.example/3", "", "", "", "invalid DSN: reports must go over https"},
      {"ftp://k@reports.example/3", "", "", "", "invalid DSN: reports must go over https"},
      {"https://reports.example/3", "", "", "", "invalid DSN: no public key"},
      {"https://@reports.example/3", "", "", "", "invalid DSN: no public key"},
      {"https://k@reports.example", "", "", "", "invalid DSN: no project"},
      {"https://k@reports.example/", "", "", "", "invalid DSN: no project"},
      {"reports.example/3", "", "", "", "invalid DSN: no scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto dsn = parseCrashReportDSN(c.dsn);
    if (c.url.empty()) {
      ASSERT_FALSE(dsn.has_value());
      EXPECT_EQ(dsn.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(dsn.has_value()) << dsn.error().message();
    EXPECT_EQ(dsn->EnvelopeURL, c.url);
    EXPECT_EQ(dsn->PublicKey, c.key);
    EXPECT_EQ(dsn->SecretKey, c.secret);
  }
}

TEST(CrashReportTest, FlushGivesUpAtItsLimit) {
  Receiver stalled(std::chrono::milliseconds(1));
  auto client = CrashReportClient::New({.DSN = stalled.dsn(), .ClientVersion = "test"});
  ASSERT_TRUE(client.has_value());
  (*client)->CaptureMessage("strovia.daemon.failed", {});
  (*client)->CaptureMessage("strovia.daemon.failed", {});
  // The receiver holds both until the test ends: only giving up returns 0.
  EXPECT_EQ((*client)->Flush(300 * base::kMillisecond), 0);
  EXPECT_EQ((*client)->Flush(300 * base::kMillisecond), 0) << "what was not delivered is dropped";
}

TEST(CrashReportTest, ReportingOffDoesNothing) {
  // This test binary is no packaged desktop build, whatever the DSN says.
  clibase::testing::ScopedEnv dsn("STROVIA_SENTRY_DSN", "http://k@127.0.0.1:1/7");
  EXPECT_FALSE(configureDaemonSentry("1.2.3").enabled());
  const DaemonCrashReporter off;
  off.CaptureFailure(1);
  off.CaptureCrash("x", "y");
  off.Flush();
  EXPECT_FALSE(DaemonCrashReporter::FromSettings({.DSN = "http://k@reports.example/7"}).enabled());
}

}  // namespace
}  // namespace strovia::crashreport
