/*
 * Runs runDaemonServiceStart with small lambdas as the daemon and reads back what the reporter
 * sent to a Receiver. One test covers daemons that return a status, the other a daemon that
 * throws. Both put a home path and a token into the daemon's text and check that neither shows up
 * in the event. After a returned status the test has to flush the reporter itself; after a throw
 * it must find the event already sent.
 */
#include "cli/internal/service/service_run.h"

#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/crashreport/crash_report.h"
#include "cli/internal/crashreport/crash_report_testing.h"
#include "core/base/json/json.h"

namespace strovia::service {
namespace {

using crashreport::DaemonCrashReporter;
using crashreport::testing::parse;
using crashreport::testing::Receiver;
using crashreport::testing::reporterFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The three runs share one receiver, so its count adds up: 1 after the failure, still 1 after the
// success, 2 after the last run.
TEST(CrashReportTest, AFailedDaemonReachesTheReceiverAsOneScrubbedEvent) {
  Receiver receiver;
  DaemonCrashReporter reporter = reporterFor(receiver);
  ASSERT_TRUE(reporter.enabled());
  std::ostringstream out, err;
  // The path and token go to the error log only, so the checks on the payload also show that log
  // text does not reach the event unscrubbed.
  auto failing = [](const clibase::Args&, std::ostream&, std::ostream& e) {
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
  // Index 0 is the envelope header, 1 the item header and 2 the event; the fourth entry is the
  // empty rest after the last line feed.
  ASSERT_EQ(seen[0].lines.size(), 4u);  // three lines and the final line feed
  const json::Document event = parse(seen[0].lines[2]);
  const json::Document item = parse(seen[0].lines[1]);
  EXPECT_EQ(item.root().Find("type").AsString().value_or(""), "event");
  // The declared length counts the event line without its line feed.
  EXPECT_EQ(item.root().Find("length").AsInt64().value_or(0),
            static_cast<int64_t>(seen[0].lines[2].size()));
  // The fallbacks differ on purpose: two missing ids would compare as "" and "?" and fail, not
  // pass as equal.
  EXPECT_EQ(parse(seen[0].lines[0]).root().Find("event_id").AsString().value_or(""),
            event.root().Find("event_id").AsString().value_or("?"));
  // Sentry writes an event id as a UUID in hex without dashes, which makes 32 characters.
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
  EXPECT_EQ(
      runDaemonServiceStart({}, out, err, other,
                            [](const clibase::Args&, std::ostream&, std::ostream&) { return 0; }),
      0);
  other.Flush();
  EXPECT_EQ(receiver.seen().size(), 1u);
  (void)runDaemonServiceStart({}, out, err, other, failing);
  other.Flush();
  ASSERT_EQ(receiver.seen().size(), 2u);
  // Searches the whole payload, so the word may not appear under any key, not just among the tags.
  EXPECT_THAT(receiver.seen()[1].lines[2], Not(HasSubstr("channel")));
}

TEST(CrashReportTest, ACrashIsReportedScrubbedAndThrownOn) {
  Receiver receiver;
  DaemonCrashReporter reporter = reporterFor(receiver);
  std::ostringstream out, err;
  // The return type must be written out: a lambda that only throws is deduced as void and would
  // not convert to DaemonMain.
  auto crashing = [](const clibase::Args&, std::ostream&, std::ostream&) -> int {
    throw std::runtime_error("open /Users/ada/.strovia/strovia.db with token sk-live-1");
  };
  // Expecting the exact type shows that the exception was not sliced or replaced on its way out.
  EXPECT_THROW(runDaemonServiceStart({}, out, err, reporter, crashing), std::runtime_error);

  // Flushed before the crash went on.
  auto seen = receiver.seen();
  ASSERT_EQ(seen.size(), 1u);
  // No line count is asserted here, so at() makes a short envelope fail the test instead of
  // reading out of range.
  const std::string& body = seen[0].lines.at(2);
  EXPECT_THAT(body, Not(HasSubstr("sk-live")));
  EXPECT_THAT(body, Not(HasSubstr("/Users/")));
  // The reporter is handed the type name as well as the message, so the name must be kept out too.
  EXPECT_THAT(body, Not(HasSubstr("runtime_error")));
  const json::Document event = parse(body);
  EXPECT_EQ(event.root().Find("level").AsString().value_or(""), "fatal");
  EXPECT_EQ(event.root().Find("message").AsString().value_or(""), "strovia.daemon.error");
  const json::Value ex = event.root().Find("exception").Find("values").At(0);
  EXPECT_EQ(ex.Find("type").AsString().value_or(""), "strovia.daemon.error");
  EXPECT_EQ(ex.Find("value").AsString().value_or(""), "redacted");
  EXPECT_EQ(ex.Find("module").AsString().value_or(""), "strovia");
  // A daemon that throws returns no status, so there is no exit code to tag.
  EXPECT_FALSE(event.root().Find("tags").Find("exit_code").present());
}

}  // namespace
}  // namespace strovia::service
