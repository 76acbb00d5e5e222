// The macOS parts of the built binary on this Linux host: the commands that
// only macOS can carry out refuse, and crash reporting, which the packaged
// desktop build does on either system, sends a failed service run's event
// to a receiver on 127.0.0.1 only from inside an application bundle.
#include <unistd.h>

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/http/http_testing.h"
#include "core/base/json/value.h"
#include "core/base/text.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(MacOSOnLinuxTest, MacOSOnlyCommandsRefuse) {
  TempDir tmp;
  const std::string home = tmp / "home";
  ASSERT_TRUE(base::MkdirAll(home).has_value());
  const std::string data = home + "/.strovia";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"daemon", "service", "install", "--platform", "macos", "--binary", STROVIA_BINARY,
        "--data-dir", data},
       1,
       "daemon service failed: macOS LaunchAgent install must run on macOS; on this host use "
       "--platform linux\n"},
      {{"daemon", "service", "uninstall", "--platform", "macos", "--data-dir", data},
       2,
       "daemon service failed: real uninstall requires the matching macOS or Linux host\n"},
      {{"daemon", "service", "uninstall", "--platform", "Darwin", "--dry-run", "--data-dir", data},
       2,
       "daemon service failed: real uninstall requires the matching macOS or Linux host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Result r = RunStrovia(c.args, Env(home));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(*base::Exists(home + "/Library"));
  EXPECT_FALSE(*base::Exists(data));

  // The keychain of this system holds nothing and takes nothing: no login to
  // show, and nothing to clear.
  Env keychain(home);
  keychain.Set("STROVIA_CREDENTIALS_BACKEND", "keychain");
  Result r = RunStrovia({"whoami", "--data-dir", data}, keychain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "whoami failed: not logged in (run strovia login)\n");
  r = RunStrovia({"logout", "--local-only", "--data-dir", data}, keychain);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("logged out (cleared macOS keychain (strovia-cloud))\n"));
}

// The reporting service on 127.0.0.1: the events it was sent.
class Receiver {
 public:
  Receiver() {
    server_.server().Post(R"(/api/(\d+)/envelope/)",
                          [this](const httplib::Request& r, httplib::Response& w) {
                            std::vector<std::string_view> lines = base::Split(r.body, "\n");
                            std::lock_guard lock(mu_);
                            events_.push_back(lines.size() > 2 ? std::string(lines[2]) : r.body);
                            w.set_content("{}", "application/json");
                          });
    url_ = server_.Start();
  }
  std::string dsn() const {
    return "http://public@" + url_.substr(std::string("http://").size()) + "/5";
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> events_;
  // Last, so that it stops, and its handlers finish, before what they record goes.
  http::testing::FakeServer server_;
};

// The built binary placed as the desktop application ships it, with the
// manifest that proves it. A hard link, so that the running executable's
// path is the one inside the bundle.
std::string bundle(const std::string& root, const std::string& version) {
  const std::string resources = root + "/Strovia.app/Contents/Resources";
  EXPECT_TRUE(base::MkdirAll(resources + "/bin").has_value());
  const std::string binary = resources + "/bin/strovia";
  if (::link(STROVIA_BINARY, binary.c_str()) != 0) {
    auto bytes = base::ReadFile(STROVIA_BINARY);
    EXPECT_TRUE(bytes.has_value());
    EXPECT_TRUE(base::WriteFile(binary, bytes.value_or(""), 0755).has_value());
  }
  EXPECT_TRUE(
      base::WriteFile(
          resources + "/observability.json",
          R"({"schemaVersion":2,"bundleProof":"strovia-desktop-bundle-v01","release":"strovia@)" +
              version + R"(","environment":"beta"})")
          .has_value());
  return binary;
}

TEST(CrashReportingTest, OnlyThePackagedBuildReportsAFailedServiceRun) {
  TempDir tmp;
  Receiver receiver;
  const std::string home = tmp / "home";
  const std::string data = tmp / "data";
  // An archive that cannot be opened makes the daemon fail at once.
  ASSERT_TRUE(base::MkdirAll(data + "/strovia.db").has_value());
  ASSERT_TRUE(base::MkdirAll(home).has_value());
  Env env(home);
  env.Set("STROVIA_SENTRY_DSN", receiver.dsn()).Set("STROVIA_SENTRY_ENVIRONMENT", "beta");
  const std::vector<std::string> run = {"daemon", "service",           "run",  "--data-dir",
                                        data,     "--service-version", "9.9.9"};

  Result r = RunStrovia(run, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(receiver.events(), ElementsAre()) << "a build outside the bundle never reports";

  r = RunProgram(bundle(tmp / "Applications", "9.9.9"), run, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(base::ReadFile(data + "/log/daemon.err.log").value_or(""),
              HasSubstr("daemon failed: open local store"));
  std::vector<std::string> events = receiver.events();
  ASSERT_EQ(events.size(), 1u);
  auto event = json::Parse(events[0]);
  ASSERT_TRUE(event.has_value()) << events[0];
  EXPECT_EQ(event->root().Find("message").String(), "strovia.daemon.failed");
  EXPECT_EQ(event->root().Find("release").String(), "strovia@9.9.9");
  EXPECT_EQ(event->root().Find("environment").String(), "beta");
  EXPECT_EQ(event->root().Find("tags").Find("exit_code").String(), "1");
  EXPECT_EQ(event->root().Find("tags").Find("channel").String(), "beta");
  EXPECT_THAT(events[0], Not(HasSubstr(tmp.path())));
  EXPECT_THAT(events[0], Not(HasSubstr("sqlite")));

  // A manifest for another version keeps the same bundle silent.
  r = RunProgram(bundle(tmp / "Other", "9.9.8"), run, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(receiver.events().size(), 1u);
}

}  // namespace
}  // namespace strovia::e2e
