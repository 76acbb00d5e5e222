#include "cli/internal/cli/crash_report.h"

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/cli_testing.h"
#include "cli/internal/cli/crash_event.h"
#include "cli/internal/cli/crash_sender.h"
#include "cli/internal/cli/service_run.h"
#include "core/base/http/http_testing.h"
#include "core/base/json/json.h"
#include "core/base/text.h"

namespace strovia::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

TEST(CrashEventTest, OnlyAllowListedTagsLeave) {
  struct Case {
    std::map<std::string, std::string> tags, want;
  } cases[] = {
      {{{"channel", " beta "}, {"exit_code", " 1 "}}, {{"channel", "beta"}, {"exit_code", "1"}}},
      {{{"channel", "stable"}, {"exit_code", "-999999"}}, {{"channel", "stable"}, {"exit_code", "-999999"}}},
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
  for (json::Node* n : {&e.Request, &e.User, &e.Contexts, &e.Breadcrumbs, &e.Threads, &e.DebugMeta, &e.Modules,
                        &e.Attachments}) {
    *n = json::Node::Object();
    n->Set("home", json::Node::String("/Users/ada"));
  }
  return e;
}

TEST(CrashEventTest, ScrubbingLeavesNoMessagePathOrSecret) {
  const std::string scrubbed = json::Marshal(scrubDaemonEvent(eventWithEverything("token sk-live-1 leaked"))).value();
  EXPECT_EQ(scrubbed,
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
  for (const Case& c : cases) EXPECT_EQ(scrubDaemonEvent(eventWithEverything(c.message)).Message, c.want);
}

TEST(CrashSenderTest, DataSourceNames) {
  struct Case {
    std::string dsn;
    std::string url, key, secret;  // url empty: refused with `error`
    std::string error;
  } cases[] = {
      {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "abc", "", ""},
      {" https://abc:def@reports.example/prefix/sub/7/ ", "https://reports.example/prefix/sub/api/7/envelope/", "abc",
       "def", ""},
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

// The reporting service on 127.0.0.1: every envelope it was sent.
class Receiver {
 public:
  struct Seen {
    std::string path, auth, content_type;
    std::vector<std::string> lines;  // the envelope's header, item header and event
  };
  explicit Receiver(std::chrono::milliseconds delay = {}) {
    server_.server().Post(R"(/api/(\d+)/envelope/)", [this, delay](const httplib::Request& r, httplib::Response& w) {
      if (delay.count() > 0) server_.WaitForRelease();
      std::vector<std::string> lines;
      for (std::string_view l : base::Split(r.body, "\n")) lines.emplace_back(l);
      std::lock_guard lock(mu_);
      seen_.push_back({r.path, r.get_header_value("X-Sentry-Auth"), r.get_header_value("Content-Type"), lines});
      w.set_content("{\"id\":\"x\"}", "application/json");
    });
    url_ = server_.Start();
  }
  // A DSN that sends here.
  std::string dsn() const { return "http://pubkey@" + url_.substr(std::string("http://").size()) + "/7"; }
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

DaemonCrashReporter reporterFor(const Receiver& receiver, std::string environment = "beta") {
  return DaemonCrashReporter::FromSettings(
      {.DSN = receiver.dsn(), .Release = "strovia@1.2.3", .Environment = std::move(environment)});
}

json::Document parse(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return std::move(*doc);
}

TEST(CrashReportTest, AFailedDaemonReachesTheReceiverAsOneScrubbedEvent) {
  Receiver receiver;
  DaemonCrashReporter reporter = reporterFor(receiver);
  ASSERT_TRUE(reporter.enabled());
  std::ostringstream out, err;
  auto failing = [](const Args&, std::ostream&, std::ostream& e) {
    e << "daemon failed: open /Users/ada/.strovia/strovia.db: token sk-live-1\n";
    return 1;
  };
  EXPECT_EQ(runDaemonServiceStart({}, out, err, reporter, failing), 1);
  EXPECT_THAT(receiver.seen(), ElementsAre()) << "nothing leaves before the flush";
  reporter.Flush();

  auto seen = receiver.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/7/envelope/");
  EXPECT_EQ(seen[0].content_type, "application/x-sentry-envelope");
  EXPECT_THAT(seen[0].auth, HasSubstr("sentry_version=7"));
  EXPECT_THAT(seen[0].auth, HasSubstr("sentry_key=pubkey"));
  ASSERT_EQ(seen[0].lines.size(), 4u);  // three lines and the final line feed
  const json::Document event = parse(seen[0].lines[2]);
  const json::Document item = parse(seen[0].lines[1]);
  EXPECT_EQ(item.root().Find("type").AsString().value_or(""), "event");
  EXPECT_EQ(item.root().Find("length").AsInt64().value_or(0), static_cast<int64_t>(seen[0].lines[2].size()));
  EXPECT_EQ(parse(seen[0].lines[0]).root().Find("event_id").AsString().value_or(""),
            event.root().Find("event_id").AsString().value_or("?"));
  EXPECT_EQ(event.root().Find("event_id").AsString().value_or("").size(), 32u);
  EXPECT_EQ(event.root().Find("message").AsString().value_or(""), "strovia.daemon.failed");
  EXPECT_EQ(event.root().Find("level").AsString().value_or(""), "error");
  EXPECT_EQ(event.root().Find("release").AsString().value_or(""), "strovia@1.2.3");
  EXPECT_EQ(event.root().Find("environment").AsString().value_or(""), "beta");
  EXPECT_EQ(event.root().Find("tags").Find("exit_code").AsString().value_or(""), "1");
  EXPECT_EQ(event.root().Find("tags").Find("channel").AsString().value_or(""), "beta");
  EXPECT_THAT(seen[0].lines[2], Not(HasSubstr("sk-live")));
  EXPECT_THAT(seen[0].lines[2], Not(HasSubstr("/Users/")));

  // A daemon that ends well sends nothing; nor does an unknown channel send
  // its tag.
  DaemonCrashReporter other = reporterFor(receiver, "unknown");
  EXPECT_EQ(runDaemonServiceStart({}, out, err, other, [](const Args&, std::ostream&, std::ostream&) { return 0; }),
            0);
  other.Flush();
  EXPECT_EQ(receiver.seen().size(), 1u);
  (void)runDaemonServiceStart({}, out, err, other, failing);
  other.Flush();
  ASSERT_EQ(receiver.seen().size(), 2u);
  EXPECT_THAT(receiver.seen()[1].lines[2], Not(HasSubstr("channel")));
}

TEST(CrashReportTest, ACrashIsReportedScrubbedAndThrownOn) {
  Receiver receiver;
  DaemonCrashReporter reporter = reporterFor(receiver);
  std::ostringstream out, err;
  auto crashing = [](const Args&, std::ostream&, std::ostream&) -> int {
    throw std::runtime_error("open /Users/ada/.strovia/strovia.db with token sk-live-1");
  };
  EXPECT_THROW(runDaemonServiceStart({}, out, err, reporter, crashing), std::runtime_error);

  // Flushed before the crash went on.
  auto seen = receiver.seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& body = seen[0].lines.at(2);
  EXPECT_THAT(body, Not(HasSubstr("sk-live")));
  EXPECT_THAT(body, Not(HasSubstr("/Users/")));
  EXPECT_THAT(body, Not(HasSubstr("runtime_error")));
  const json::Document event = parse(body);
  EXPECT_EQ(event.root().Find("level").AsString().value_or(""), "fatal");
  EXPECT_EQ(event.root().Find("message").AsString().value_or(""), "strovia.daemon.error");
  const json::Value ex = event.root().Find("exception").Find("values").At(0);
  EXPECT_EQ(ex.Find("type").AsString().value_or(""), "strovia.daemon.error");
  EXPECT_EQ(ex.Find("value").AsString().value_or(""), "redacted");
  EXPECT_EQ(ex.Find("module").AsString().value_or(""), "strovia");
  EXPECT_FALSE(event.root().Find("tags").Find("exit_code").present());
}

TEST(CrashReportTest, FlushGivesUpAtItsLimit) {
  Receiver stalled(std::chrono::milliseconds(1));
  auto client = CrashReportClient::New({.DSN = stalled.dsn(), .ClientVersion = "test"});
  ASSERT_TRUE(client.has_value());
  (*client)->CaptureMessage("strovia.daemon.failed", {});
  (*client)->CaptureMessage("strovia.daemon.failed", {});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ((*client)->Flush(300 * base::kMillisecond), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ((*client)->Flush(300 * base::kMillisecond), 0) << "what was not delivered is dropped";
}

TEST(CrashReportTest, ReportingOffDoesNothing) {
  // This test binary is no packaged desktop build, whatever the DSN says.
  cli::testing::ScopedEnv dsn("STROVIA_SENTRY_DSN", "http://k@127.0.0.1:1/7");
  EXPECT_FALSE(configureDaemonSentry("1.2.3").enabled());
  const DaemonCrashReporter off;
  off.CaptureFailure(1);
  off.CaptureCrash("x", "y");
  off.Flush();
  EXPECT_FALSE(DaemonCrashReporter::FromSettings({.DSN = "http://k@reports.example/7"}).enabled());
}

}  // namespace
}  // namespace strovia::cli
