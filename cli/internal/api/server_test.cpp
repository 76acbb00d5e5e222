#include "cli/internal/api/server.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/apiserve/apiserve_testing.h"
#include "core/base/files.h"
#include "tests/support/temp_dir.h"

namespace strovia::api {

using apiserve::HttpHandler;
using apiserve::Request;
using apiserve::ResponseWriter;

namespace {

namespace fs = std::filesystem;
using apiserve::testing::LiveServer;

constexpr const char* kServerToken = "tok-0123456789abcdef";
constexpr const char* kIndex = "<html>app</html>";

httplib::Headers Bearer(const std::string& token = kServerToken) {
  return {{"Authorization", "Bearer " + token}};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.path();
    ASSERT_TRUE(base::MkdirAll(app_ + "/assets").has_value());
    ASSERT_TRUE(base::WriteFile(app_ + "/index.html", kIndex).has_value());
    ASSERT_TRUE(base::WriteFile(app_ + "/assets/app.js", "console.log(1)").has_value());
  }

  Server WithToken(std::string token = kServerToken) {
    Server s;
    s.Token = std::move(token);
    return s;
  }

  testsupport::TempDir tmp_;
  std::string app_;
};

TEST_F(ServerTest, PreflightIsAnsweredForAnyPathAndCorsHeadersOnlyForAllowedOrigins) {
  LiveServer live(WithToken().Handler());
  auto client = live.Client();
  struct Case {
    std::string path;
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"/api/health", "http://localhost:5173", true},
      {"/api/no-such-route", "http://127.0.0.1:3000", true},
      {"/anything/else", "", false},
      {"/api/health", "https://localhost:5173", false},
      {"/api/health", "null", false},
      {"/api/health", "http://evil.example:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.origin);
    httplib::Headers h;
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    auto res = client->Options(c.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    EXPECT_EQ(res->has_header("Vary"), c.allowed);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"),
              c.allowed ? "GET, POST, OPTIONS" : "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
              c.allowed ? "Authorization, Content-Type" : "");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));

    // The request itself is served either way; the headers decide what a
    // browser lets the page read.
    httplib::Headers get = Bearer();
    get.insert(h.begin(), h.end());
    auto health = client->Get("/api/health", get);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
  }
}

// Health is liveness alone: it answers without an archive (the API of a
// damaged or foreign archive serves without one), and still only to an
// authenticated client.
TEST_F(ServerTest, HealthIsOkWithoutAnArchiveAndOnlyWithTheToken) {
  Server s = WithToken();
  s.Store = nullptr;
  LiveServer live(s.Handler());
  auto client = live.Client();
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"token", Bearer(), 200, "{\"status\":\"ok\"}\n"},
      {"no token", {}, 401, "{\"error\":\"unauthorized\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client->Get("/api/health", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  // The routes that read the archive say it is missing.
  auto sessions = client->Get("/api/sessions", Bearer());
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->status, 500);
}

TEST_F(ServerTest, EveryApiPathNeedsTheTokenAsBearerOrCookie) {
  LiveServer live(WithToken().Handler());
  auto client = live.Client();
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"bearer", "/api/health", Bearer(), 200},
      {"bearer with blanks",
       "/api/health",
       {{"Authorization", "Bearer   tok-0123456789abcdef  "}},
       200},
      {"lower-case scheme", "/api/health", {{"Authorization", "bearer tok-0123456789abcdef"}}, 401},
      {"prefix of the token", "/api/health", Bearer("tok-0123456789"), 401},
      {"nothing", "/api/health", {}, 401},
      {"cookie", "/api/health", {{"Cookie", "strovia_local_session=tok-0123456789abcdef"}}, 200},
      {"wrong bearer, right cookie",
       "/api/health",
       {{"Authorization", "Bearer wrong"},
        {"Cookie", "strovia_local_session=tok-0123456789abcdef"}},
       200},
      {"unknown path without token", "/api/no-such-route", {}, 401},
      {"unknown path with token", "/api/no-such-route", Bearer(), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client->Get(c.path, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    if (c.status == 404) {
      EXPECT_EQ(res->body, "404 page not found\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(ServerTest, BlankTokenLetsNothingInAndAuthDisabledLetsEverythingIn) {
  LiveServer blank(WithToken("  \n").Handler());
  auto client = blank.Client();
  for (const httplib::Headers& h :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer "}},
        httplib::Headers{{"Authorization", "Bearer \t"}},
        httplib::Headers{{"Cookie", "strovia_local_session="}}}) {
    auto res = client->Get("/api/health", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // A line feed inside a header line is no header the parser takes.
  auto broken = client->Get("/api/health", httplib::Headers{{"Authorization", "Bearer \n"}});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);

  Server open = WithToken("");
  open.AuthDisabled = true;
  LiveServer live(open.Handler());
  auto res = live.Client()->Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"status\":\"ok\"}\n");
}

TEST_F(ServerTest, HealthRouteAnswersGetAndHeadAndRefusesOtherMethods) {
  LiveServer live(WithToken().Handler());
  auto client = live.Client();

  auto get = client->Get("/api/health", Bearer());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(get->body, "{\"status\":\"ok\"}\n");

  auto head = client->Head("/api/health", Bearer());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  auto post = client->Post("/api/health", Bearer(), "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
}

TEST_F(ServerTest, TheHandlerKeepsItsOwnCopyOfTheRecord) {
  Server s = WithToken();
  HttpHandler handler = s.Handler();
  s.Token = "changed";
  s.AuthDisabled = true;
  LiveServer live(handler);
  auto client = live.Client();
  EXPECT_EQ(client->Get("/api/health", Bearer())->status, 200);
  EXPECT_EQ(client->Get("/api/health", Bearer("changed"))->status, 401);
  EXPECT_EQ(client->Get("/api/health")->status, 401);
}

TEST_F(ServerTest, WithoutAnAppDirectoryOtherPathsAreNotFound) {
  Server s = WithToken();
  s.AppDir = "  ";
  LiveServer live(s.Handler());
  for (const char* path : {"/", "/index.html", "/sessions/abc", "/api"}) {
    auto res = live.Client()->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
}

TEST_F(ServerTest, AppFilesAreServedAndEveryAppRouteGetsTheIndexWithTheSessionCookie) {
  Server s = WithToken();
  s.AppDir = app_ + "/";
  LiveServer live(s.Handler());
  auto client = live.Client();
  const std::string cookie =
      "strovia_local_session=tok-0123456789abcdef; Path=/; HttpOnly; SameSite=Strict";
  struct Case {
    std::string path;
    int status;
    std::string body;
    bool index;  // the application page: cookie and no-store
  };
  const std::vector<Case> cases = {
      {"/", 200, kIndex, true},
      {"/sessions/abc", 200, kIndex, true},
      {"/assets", 200, kIndex, true},
      {"/assets/", 200, kIndex, true},
      {"/assets/missing.js", 404, "404 page not found\n", false},
      {"/missing.css", 404, "404 page not found\n", false},
      {"/assets/app.js", 200, "console.log(1)", false},
      {"/assets/../assets/./app.js", 200, "console.log(1)", false},
      {"/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 200, kIndex, true},
      {"/../../../etc/hostname", 200, kIndex, true},
      {"/../../../etc/hostname.d/x.conf", 404, "404 page not found\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Set-Cookie"), c.index ? cookie : "");
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.index ? "no-store" : "");
    if (c.index) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
  }
  auto js = client->Get("/assets/app.js");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // index.html by name goes to its directory, where the cookie is set.
  auto by_name = client->Get("/index.html");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->status, 301);
  EXPECT_EQ(by_name->get_header_value("Location"), "./");

  // The cookie the page receives authenticates the page's API calls.
  auto page = client->Get("/");
  std::string set = page->get_header_value("Set-Cookie");
  auto api = client->Get("/api/health", {{"Cookie", set.substr(0, set.find(';'))}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
}

// The application's files honour one byte range as a part of the file;
// what a range cannot name gets 416, and everything else the whole file.
TEST_F(ServerTest, AppFilesAnswerRangesAndHead) {
  const std::string digits = "0123456789abcdefghij";  // 20 bytes
  ASSERT_TRUE(base::WriteFile(app_ + "/assets/digits.txt", digits).has_value());
  Server s = WithToken();
  s.AppDir = app_;
  LiveServer live(s.Handler());
  auto client = live.Client();
  struct Case {
    const char* name;
    std::string range;  // "" for none
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"no range", "", 200, digits, ""},
      {"first bytes", "bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"middle", "bytes=10-12", 206, "abc", "bytes 10-12/20"},
      {"open end", "bytes=17-", 206, "hij", "bytes 17-19/20"},
      {"end past the file", "bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"suffix", "bytes=-2", 206, "ij", "bytes 18-19/20"},
      {"suffix longer than the file", "bytes=-50", 206, digits, "bytes 0-19/20"},
      {"unit in other case, blanks", " Bytes = 1-1 ", 206, "1", "bytes 1-1/20"},
      {"start at the end", "bytes=20-", 416, "", "bytes */20"},
      {"empty suffix", "bytes=-0", 416, "", "bytes */20"},
      {"several ranges", "bytes=0-1,4-5", 200, digits, ""},
      {"reversed", "bytes=5-1", 200, digits, ""},
      {"another unit", "items=0-1", 200, digits, ""},
      {"not a number", "bytes=a-b", 200, digits, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = client->Get("/assets/digits.txt", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    }
  }
  // A range that names a version is not trusted: the whole file.
  auto conditional = client->Get("/assets/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "x"}});
  ASSERT_TRUE(conditional);
  EXPECT_EQ(conditional->status, 200);
  EXPECT_EQ(conditional->body, digits);

  auto head = client->Head("/assets/digits.txt");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "20");
  EXPECT_EQ(head->body, "");
}

TEST_F(ServerTest, AppRefusesForeignHostsAndPeersAndNeedsATokenUnlessAuthIsOff) {
  Server s = WithToken();
  s.AppDir = app_;
  LiveServer live(s.Handler());
  for (const char* host : {"evil.example:7357", "localhost.evil.example", "10.0.0.1"}) {
    auto res = live.Client()->Get("/assets/app.js", {{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << host;
    EXPECT_EQ(res->body, "{\"error\":\"local app is only available on loopback\"}\n");
  }

  // A peer that is not on the loopback interface (the listener never has
  // one, so the handler is called directly).
  Request r;
  r.method = "GET";
  r.path = "/assets/app.js";
  r.headers.Set("Host", "127.0.0.1:7357");
  r.remote_addr = "192.168.1.5";
  ResponseWriter w;
  s.Handler()(r, w);
  EXPECT_EQ(w.status(), 403);

  Server no_token = WithToken(" ");
  no_token.AppDir = app_;
  LiveServer blank(no_token.Handler());
  auto missing = blank.Client()->Get("/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->body, "{\"error\":\"local app token is unavailable\"}\n");
  // Files other than the page need no token.
  EXPECT_EQ(blank.Client()->Get("/assets/app.js")->status, 200);

  Server open = WithToken("");
  open.AppDir = app_;
  open.AuthDisabled = true;
  LiveServer dev(open.Handler());
  auto page = dev.Client()->Get("/sessions");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kIndex);
  EXPECT_FALSE(page->has_header("Set-Cookie"));
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
}

TEST_F(ServerTest, AppWithoutARegularIndexIsNotFound) {
  fs::remove(app_ + "/index.html");
  ASSERT_TRUE(base::MkdirAll(app_ + "/index.html").has_value());
  Server s = WithToken();
  s.AppDir = app_;
  LiveServer live(s.Handler());
  auto res = live.Client()->Get("/sessions/abc");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
}

TEST_F(ServerTest, DataDirAndCloudSessionDefaults) {
  Server s;
  EXPECT_EQ(s.dataDir(), ".");
  s.DataDir = " \t";
  EXPECT_EQ(s.dataDir(), ".");
  s.DataDir = " /data ";
  EXPECT_EQ(s.dataDir(), " /data ");

  EXPECT_EQ(s.cloudSession(base::Context::Background()).State, "signed_out");
  s.ResolveCloudSession = [](const base::Context&) {
    return CloudSession{"active", "https://cloud.example", "t", ""};
  };
  EXPECT_EQ(s.cloudSession(base::Context::Background()).Endpoint, "https://cloud.example");

  for (const char* known : {"active", "expired", "revoked", "signed_out"}) {
    EXPECT_EQ(reportedCloudSessionState(known), known);
  }
  for (const char* other : {"", "Active", "unknown"}) {
    EXPECT_EQ(reportedCloudSessionState(other), "signed_out") << other;
  }

  ResponseWriter w;
  EXPECT_EQ(requireStore(s, w), nullptr);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"store is required\"}\n");
}

}  // namespace
}  // namespace strovia::api
