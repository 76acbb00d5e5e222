// The local API from a real browser: headless Chromium, driven over WebDriver
// (chromedriver), loads the application page from `daemon api --app-dir`,
// which works with the archive through the session cookie alone; then a page
// served from another localhost port, which the browser treats as the same
// site and so sends the cookie with, fails to change or read the archive,
// to frame the application, or to take its event streams.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/base/files.h"
#include "core/base/json/value.h"
#include "core/base/json/writer.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

extern char** environ;

namespace strovia::e2e {
namespace {

const std::string kTestData = STROVIA_TESTDATA_DIR;

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// The first of the paths that exists, or "".
std::string FirstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (base::Exists(p).value_or(false)) return p;
  }
  return "";
}

// Every entry under `root` with its size (directories: -1), or an empty map
// when `root` is not a directory.
std::map<std::string, std::uintmax_t> TreeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::uintmax_t> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const bool dir = it->is_directory(size_ec);
    tree[it->path().lexically_relative(root).string()] =
        dir ? static_cast<std::uintmax_t>(-1) : it->file_size(size_ec);
  }
  return tree;
}

// The environment of this process with the home and the XDG folders moved
// into `home`: Chromium and its driver write crash reports, caches and
// settings there, which must never land in the home of whoever runs the tests.
std::vector<std::string> ScratchHomeEnvironment(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
  env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
  env.push_back("XDG_RUNTIME_DIR=" + home + "/.run");
  return env;
}

// chromedriver in a process group of its own, with one browser session.
class WebDriver {
 public:
  WebDriver(const std::string& driver, const std::string& browser, const std::string& scratch)
      : port_(FreePort()), log_(scratch + "/chromedriver.log") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {driver, "--port=" + std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string home = scratch + "/browser-home";
    (void)base::MkdirAll(home + "/.run");
    std::vector<std::string> env_entries = ScratchHomeEnvironment(home);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, driver.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pid_ <= 0) {
      ADD_FAILURE() << "cannot start " << driver;
      return;
    }
    http_ = LocalClient(port_);
    const bool ready = testsupport::WaitUntil([&] {
      auto res = http_->Get("/status");
      return res && res->status == 200;
    });
    if (!ready) {
      ADD_FAILURE() << "chromedriver did not answer:\n" << Log();
      return;
    }

    std::string arguments;
    for (const char* flag :
         {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync"}) {
      arguments += Quoted(flag) + ",";
    }
    const std::string profile = scratch + "/profile";
    (void)base::MkdirAll(profile);
    arguments += Quoted("--user-data-dir=" + profile);
    const std::string body =
        R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"binary":)" +
        Quoted(browser) + R"(,"args":[)" + arguments + "]}}}}";
    auto created = Call("POST", "/session", body);
    if (created) session_ = std::string(created->root().Find("value").Find("sessionId").String());
    if (session_.empty()) ADD_FAILURE() << "no browser session:\n" << Log();
  }

  ~WebDriver() { Quit(); }

  // Ends the browser session and the driver; later calls do nothing.
  void Quit() {
    if (!session_.empty()) (void)http_->Delete("/session/" + session_);
    session_.clear();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);  // the driver's group: the driver and its browser
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  bool ok() const { return !session_.empty(); }

  void Navigate(const std::string& url) {
    (void)Call("POST", "/session/" + session_ + "/url", R"({"url":)" + Quoted(url) + "}");
  }

  // Polls `expression` (a script expression) until it is a non-null value,
  // at most `seconds`; returns it as JSON text, or nullopt.
  std::optional<std::string> WaitFor(const std::string& expression, int seconds = 30) {
    const std::string script = "return JSON.stringify(" + expression + " ?? null);";
    std::optional<std::string> value;
    (void)testsupport::WaitUntil(
        [&] {  // nullopt tells the caller
          auto got = Call("POST", "/session/" + session_ + "/execute/sync",
                          R"({"script":)" + Quoted(script) + R"(,"args":[]})");
          if (!got) return false;
          const std::string text(got->root().Find("value").String());
          if (text.empty() || text == "null") return false;
          value = text;
          return true;
        },
        std::chrono::seconds(seconds));
    return value;
  }

  // The names of the cookies the browser would send to the current page.
  std::vector<std::string> CookieNames() {
    std::vector<std::string> names;
    auto got = Call("GET", "/session/" + session_ + "/cookie", "");
    if (got) {
      for (json::Value c : got->root().Find("value").elements())
        names.emplace_back(c.Find("name").String());
    }
    return names;
  }

  std::string Log() const { return base::ReadFile(log_).value_or(""); }

 private:
  std::optional<json::Document> Call(const std::string& method, const std::string& path,
                                     const std::string& body) {
    httplib::Result res =
        method == "GET" ? http_->Get(path) : http_->Post(path, body, "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no reply";
      return std::nullopt;
    }
    auto doc = json::Parse(res->body);
    if (!doc || res->status != 200) {
      ADD_FAILURE() << method << " " << path << ": " << res->status << " " << res->body;
      return std::nullopt;
    }
    return std::move(*doc);
  }

  int port_;
  std::string log_;
  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

// A page on another loopback port, as any local web server could serve it.
class OtherPageServer {
 public:
  explicit OtherPageServer(const std::string& page) {
    server_.Get("/page.html", [page](const httplib::Request&, httplib::Response& w) {
      w.set_content(page, "text/html; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testsupport::WaitUntil([this] { return server_.is_running(); }));
  }
  ~OtherPageServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string DeviceName(ApiProcess& api) {
  auto res = LocalClient(api.port())->Get("/api/settings", api.Bearer());
  if (!res || res->status != 200) return "<settings unavailable>";
  auto doc = json::Parse(res->body);
  if (!doc) return "<unreadable settings>";
  return std::string(doc->root().Find("device").Find("name").String());
}

TEST(BrowserE2E, TheAppPageWorksThroughItsCookieAndAnotherPortsPageCannotWrite) {
  const std::string driver =
      FirstExisting({"/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver"});
  const std::string browser = FirstExisting({"/usr/lib/chromium/chromium", "/usr/bin/chromium"});
  ASSERT_FALSE(driver.empty() || browser.empty())
      << "headless Chromium and chromedriver are needed (scripts/install-deps installs them)";

  // ctest gives this test a scratch home of its own: whatever the browser
  // or the driver left in it would have gone to the real one.
  const char* outer_home = std::getenv("HOME");
  ASSERT_NE(outer_home, nullptr);
  const auto home_before = TreeOf(outer_home);

  TempDir tmp;
  const std::string d = tmp / "data";
  Env env(tmp / "home");
  Result imported = RunStrovia({"import", "--source", "claude_code", "--path",
                                kTestData + "/api/claude-session.jsonl", "--data-dir", d},
                               env);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string app = tmp / "app";
  ASSERT_TRUE(base::MkdirAll(app).has_value());
  ASSERT_TRUE(base::WriteFile(app + "/index.html", *base::ReadFile(kTestData + "/api/index.html"))
                  .has_value());

  ApiProcess api(d, env, {"--app-dir", app});
  ASSERT_TRUE(api.WaitUntilServing());
  const std::string device_before = DeviceName(api);

  WebDriver browser_session(driver, browser, tmp.path());
  ASSERT_TRUE(browser_session.ok());

  // The application page: sessions, search and the event stream through the
  // cookie the page was served with.
  browser_session.Navigate(api.url() + "/");
  auto results = browser_session.WaitFor("window.results");
  ASSERT_TRUE(results.has_value()) << "the page never finished\n" << browser_session.Log();
  auto doc = json::Parse(*results);
  ASSERT_TRUE(doc.has_value()) << *results;
  json::Value out = doc->root();
  EXPECT_EQ(out.Find("failure").String(), "") << *results;
  EXPECT_EQ(out.Find("cookieVisible").AsBool(), false)
      << "the session cookie is readable by scripts";
  EXPECT_EQ(out.Find("sessionsStatus").AsInt64(), 200);
  ASSERT_EQ(out.Find("sessions").Find("sessions").size(), 1u) << *results;
  const std::string session_id(out.Find("sessions").Find("sessions").At(0).Find("id").String());
  EXPECT_FALSE(session_id.empty()) << *results;
  EXPECT_EQ(out.Find("searchStatus").AsInt64(), 200);
  ASSERT_GE(out.Find("search").Find("hits").size(), 1u) << *results;
  EXPECT_EQ(out.Find("search").Find("hits").At(0).Find("sessionId").String(), session_id)
      << *results;
  json::Value events = out.Find("events");
  ASSERT_GE(events.size(), 2u) << *results;
  EXPECT_EQ(events.At(0).String(), "heartbeat");
  EXPECT_EQ(events.At(events.size() - 1).Find("type").String(), "session.updated") << *results;
  EXPECT_GE(events.At(events.size() - 1).Find("payload").Find("revision").AsInt64().value_or(0), 1);
  // Its own write, JSON from its own origin, goes through.
  EXPECT_EQ(out.Find("renameStatus").AsInt64(), 200);
  EXPECT_EQ(DeviceName(api), "renamed-by-app");
  EXPECT_NE(device_before, "renamed-by-app");

  // Another local page, on another port, frames the application page and
  // then posts with the cookie.
  OtherPageServer other(*base::ReadFile(kTestData + "/api/hostile.html"));
  browser_session.Navigate(other.url() + "/page.html?api=" + api.url());
  auto attempts = browser_session.WaitFor("window.results");
  ASSERT_TRUE(attempts.has_value()) << "the other page never finished\n" << browser_session.Log();
  EXPECT_NE(attempts->find("text/plain sent"), std::string::npos) << *attempts;
  // The browser holds the API's cookie for this host, whatever the port: it
  // went with those requests.
  std::vector<std::string> cookies = browser_session.CookieNames();
  EXPECT_NE(std::find(cookies.begin(), cookies.end(), "strovia_local_session"), cookies.end());
  EXPECT_EQ(DeviceName(api), "renamed-by-app") << "a page on another port changed the archive";

  // A page on another port that holds event streams open with the cookie,
  // frames the application, and reads and writes with every kind of request
  // it can make.
  OtherPageServer other_site(*base::ReadFile(kTestData + "/api/other-site.html"));
  browser_session.Navigate(other_site.url() + "/page.html?api=" + api.url());
  auto settled = browser_session.WaitFor("window.streamsSettled");
  ASSERT_TRUE(settled.has_value()) << "the other page's streams never settled\n"
                                   << browser_session.Log();
  // While that page is open, every slot is still there for the API's own
  // clients: its requests took none.
  {
    std::vector<std::unique_ptr<::strovia::testing::RawConnection>> streams;
    for (int i = 0; i < 8; ++i) {
      auto conn = std::make_unique<::strovia::testing::RawConnection>(api.port());
      ASSERT_TRUE(conn->Send("GET /api/events HTTP/1.1\r\nHost: " + api.addr() +
                             "\r\nAuthorization: Bearer " + api.Token() + "\r\n\r\n"));
      EXPECT_TRUE(conn->ReadUntil("HTTP/1.1 200")) << "stream " << i << " refused";
      streams.push_back(std::move(conn));
    }
  }
  auto other_results = browser_session.WaitFor("window.results");
  ASSERT_TRUE(other_results.has_value()) << "the other page never finished\n"
                                         << browser_session.Log();
  auto other_doc = json::Parse(*other_results);
  ASSERT_TRUE(other_doc.has_value()) << *other_results;
  json::Value hostile = other_doc->root();
  EXPECT_EQ(hostile.Find("failure").String(), "") << *other_results;
  EXPECT_EQ(hostile.Find("framed").AsBool(), false) << "the application ran inside the other page";
  EXPECT_EQ(hostile.Find("corsJsonPost").String(), "failed") << *other_results;
  EXPECT_EQ(hostile.Find("corsRead").String(), "failed") << *other_results;
  EXPECT_EQ(hostile.Find("formPosted").AsBool(), true) << *other_results;
  EXPECT_EQ(DeviceName(api), "renamed-by-app") << "the other page changed the archive";

  // Leaving that page closes its streams; the application's own stream works.
  browser_session.Navigate(api.url() + "/");
  auto again = browser_session.WaitFor("window.results");
  ASSERT_TRUE(again.has_value()) << "the page never finished after the other page\n"
                                 << browser_session.Log();
  auto again_doc = json::Parse(*again);
  ASSERT_TRUE(again_doc.has_value()) << *again;
  json::Value again_events = again_doc->root().Find("events");
  ASSERT_GE(again_events.size(), 2u) << *again;
  EXPECT_EQ(again_events.At(0).String(), "heartbeat") << *again;
  EXPECT_EQ(again_events.At(again_events.size() - 1).Find("type").String(), "session.updated")
      << *again;

  // The application page itself may not be framed either.
  auto page = LocalClient(api.port())->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");

  Result stopped = api.Terminate();
  EXPECT_EQ(stopped.status, 0) << stopped.err;

  browser_session.Quit();
  std::string changed;
  const auto home_after = TreeOf(outer_home);
  for (const auto& [path, size] : home_after) {
    auto it = home_before.find(path);
    if (it == home_before.end() || it->second != size) changed += "  " + path + "\n";
  }
  for (const auto& [path, size] : home_before) {
    if (!home_after.contains(path)) changed += "  " + path + " (removed)\n";
  }
  EXPECT_EQ(changed, "") << "the test changed the home it was run with (" << outer_home << "):\n"
                         << changed;
}

}  // namespace
}  // namespace strovia::e2e
