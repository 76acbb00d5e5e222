/*
 * Sends tables of requests through a complete server handler in-process and checks which ones are
 * refused for where they come from or for the type of their body. Each row gets its own
 * CountingServer, so the counter tells whether the route behind the checks ran for that one
 * request. The first test sets a token and contrasts requests that carry it in a cookie with those
 * that carry it as a bearer header. The second turns authentication off and contrasts origins.
 * Both fill a Request from the row, call the handler, then compare status, counter and error body.
 */
#include "cli/internal/apiserve/cookie_rules.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/reply.h"

namespace strovia::api {

using apiserve::HttpHandler;
using apiserve::kBodyLimit8KiB;
using apiserve::kNoBody;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::RouteHandler;
using apiserve::writeJSON;

namespace {

// kCookie repeats this value after the cookie name. Change both together, or the cookie rows no
// longer present the server's token.
constexpr const char* kToken = "tok-0123456789abcdef";
constexpr const char* kCookie = "strovia_local_session=tok-0123456789abcdef";
constexpr const char* kHost = "127.0.0.1:7357";
constexpr const char* kOwnOrigin = "http://127.0.0.1:7357";

// A server whose routes only count that they ran.
struct CountingServer {
  // Raised by all three routes, so it shows that some route ran but not which one.
  int reached = 0;
  HttpHandler handler;
  explicit CountingServer(bool auth_disabled = false) {
    // This Server is a local that ends with the constructor, while the handler made from it is
    // used for as long as the struct lives.
    Server s;
    s.Token = auth_disabled ? "" : kToken;
    s.AuthDisabled = auth_disabled;
    // Captures this, so the struct has to stay at its address while the handler is in use. A
    // copy's handler would go on raising the counter of the original.
    RouteHandler ok = [this](const Server&, Request&, ResponseWriter& w) {
      ++reached;
      writeJSON(w, 200, healthResponse{"ok"});
    };
    // The two POST routes differ in their body rule, which lets a row test the content type on a
    // route that takes no body. No HEAD route is listed; the one HEAD row expects a 403.
    handler = s.Handler({{"GET", "/api/thing", ok, kNoBody},
                         {"POST", "/api/thing", ok, kBodyLimit8KiB},
                         {"POST", "/api/thing/act", ok, kNoBody}});
  }
};

// One request and the reply it must get. A new row needs no code of its own, because the loop
// below reads everything from these fields.
struct Case {
  const char* name;
  std::string method;
  std::string path;
  // Pairs in a list keep the order in which the row names them, and the loop adds them to the
  // request in that order.
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string error;  // the error text of a refusal
};

// Cookie-authenticated requests that change state are JSON from the API's
// own origin, and those that read are not from another site; bearer requests
// are held to neither.
TEST(CookieRulesTest, CookieOnlyWritesMustBeJsonFromTheOwnOriginAndReadsNotFromAnotherSite) {
  // The pairs from here to bearer are the building blocks of the rows. A row leaves one out or
  // writes its own pair instead, so what sets it apart from an accepted request is easy to see.
  const std::pair<std::string, std::string> host{"Host", kHost};
  const std::pair<std::string, std::string> cookie{"Cookie", kCookie};
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const std::pair<std::string, std::string> own{"Origin", kOwnOrigin};
  const std::pair<std::string, std::string> bearer{"Authorization",
                                                   std::string("Bearer ") + kToken};
  // Both texts are compared as part of the whole body, so a change of wording in the server has to
  // be repeated here.
  const std::string kCross = "cross-origin request refused";
  const std::string kType = "content type must be application/json";
  const std::vector<Case> cases = {
      // The application page's own calls.
      {"own page, JSON", "POST", "/api/thing", {host, cookie, json, own}, 200, ""},
      {"own page, JSON with charset, origin in other case",
       "POST",
       "/api/thing",
       {host,
        cookie,
        {"Content-Type", "Application/JSON; charset=utf-8"},
        {"Origin", "HTTP://127.0.0.1:7357"}},
       200,
       ""},
      {"own page, no Origin but same-origin fetch metadata",
       "POST",
       "/api/thing",
       {host, cookie, json, {"Sec-Fetch-Site", "same-origin"}},
       200,
       ""},
      {"own page, body-less action", "POST", "/api/thing/act", {host, cookie, json, own}, 200, ""},
      // A page on another localhost port carries the same cookie.
      {"other port",
       "POST",
       "/api/thing",
       {host, cookie, json, {"Origin", "http://127.0.0.1:8000"}},
       403,
       kCross},
      {"other loopback name",
       "POST",
       "/api/thing",
       {host, cookie, json, {"Origin", "http://localhost:7357"}},
       403,
       kCross},
      {"opaque origin",
       "POST",
       "/api/thing",
       {host, cookie, json, {"Origin", "null"}},
       403,
       kCross},
      {"origin with a path",
       "POST",
       "/api/thing",
       {host, cookie, json, {"Origin", "http://127.0.0.1:7357/"}},
       403,
       kCross},
      {"no Origin, same-site fetch metadata",
       "POST",
       "/api/thing",
       {host, cookie, json, {"Sec-Fetch-Site", "same-site"}},
       403,
       kCross},
      {"neither header", "POST", "/api/thing", {host, cookie, json}, 403, kCross},
      {"origin without a Host", "POST", "/api/thing", {cookie, json, own}, 403, kCross},
      // What a form or a simple request can send.
      {"form body",
       "POST",
       "/api/thing",
       {host, cookie, own, {"Content-Type", "application/x-www-form-urlencoded"}},
       415,
       kType},
      {"plain text",
       "POST",
       "/api/thing",
       {host, cookie, own, {"Content-Type", "text/plain"}},
       415,
       kType},
      {"json-like type",
       "POST",
       "/api/thing",
       {host, cookie, own, {"Content-Type", "application/jsonx"}},
       415,
       kType},
      {"no content type", "POST", "/api/thing/act", {host, cookie, own}, 415, kType},
      // Reads: refused when the browser says another page asked for them;
      // bearer requests are unchanged.
      {"cookie read, no fetch metadata", "GET", "/api/thing", {host, cookie}, 200, ""},
      {"cookie read, same-origin",
       "GET",
       "/api/thing",
       {host, cookie, {"Sec-Fetch-Site", "same-origin"}},
       200,
       ""},
      {"cookie read, typed by the user",
       "GET",
       "/api/thing",
       {host, cookie, {"Sec-Fetch-Site", "none"}},
       200,
       ""},
      {"cookie read, own origin", "GET", "/api/thing", {host, cookie, own}, 200, ""},
      {"cookie read from another origin",
       "GET",
       "/api/thing",
       {host, cookie, {"Origin", "http://127.0.0.1:8000"}},
       403,
       kCross},
      {"cookie read, same-site (another port)",
       "GET",
       "/api/thing",
       {host, cookie, {"Sec-Fetch-Site", "same-site"}},
       403,
       kCross},
      {"cookie read, cross-site",
       "HEAD",
       "/api/thing",
       {host, cookie, {"Sec-Fetch-Site", "cross-site"}},
       403,
       kCross},
      {"cookie read, same-origin metadata but a foreign Origin",
       "GET",
       "/api/thing",
       {host, cookie, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://localhost:7357"}},
       403,
       kCross},
      {"bearer read from another site",
       "GET",
       "/api/thing",
       {host, bearer, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:8000"}},
       200,
       ""},
      {"bearer write without origin or JSON", "POST", "/api/thing/act", {host, bearer}, 200, ""},
      {"bearer write from another origin",
       "POST",
       "/api/thing",
       {host, bearer, {"Origin", "http://127.0.0.1:8000"}, {"Content-Type", "text/plain"}},
       200,
       ""},
      {"wrong bearer, right cookie, foreign origin",
       "POST",
       "/api/thing",
       {host, cookie, json, {"Authorization", "Bearer wrong"}, {"Origin", "http://127.0.0.1:8000"}},
       403,
       kCross},
      {"no credentials", "POST", "/api/thing", {host, json, own}, 401, "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row starts the counter at 0, so the check below can expect exactly 1
    // or 0.
    CountingServer server;
    Request r;
    r.method = c.method;
    r.path = c.path;
    // The same loopback address for all rows, so that differences in the result come from the
    // method, path and headers.
    r.remote_addr = "127.0.0.1";
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    // POST rows send a two-byte body even to the kNoBody route, and the accepted ones still expect
    // 200 there. Other methods send none.
    r.body = c.method == "POST" ? std::string_view("{}") : std::string_view();
    ResponseWriter w;
    server.handler(r, w);
    EXPECT_EQ(w.status(), c.status) << w.body();
    // A refusal has to come before the route runs. The status alone would not show a write that
    // was carried out and then answered with 403.
    EXPECT_EQ(server.reached, c.status == 200 ? 1 : 0);
    // No reply of the API may be framed, refusals included.
    EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.headers().Get("Content-Security-Policy"), "frame-ancestors 'none'");
    // Rows that expect 200 leave the error empty and skip this. For a refusal the whole body
    // counts, including the newline at its end.
    if (!c.error.empty()) {
      EXPECT_EQ(w.body(), "{\"error\":\"" + c.error + "\"}\n");
    }
  }
}

// Without authentication any loopback origin with a port (wherever a
// development front end runs) may read and write; any other origin a
// browser marks as another site's stays refused.
TEST(CookieRulesTest, WithoutAuthOnlyLoopbackOriginsPassTheCrossSiteRule) {
  const std::pair<std::string, std::string> host{"Host", kHost};
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const std::string kCross = "cross-origin request refused";
  // Has no path and no error text: all rows use /api/thing, and 403 has a single text in this
  // test.
  struct DevCase {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<DevCase> cases = {
      {"vite dev server writes JSON",
       "POST",
       {host, json, {"Origin", "http://localhost:5173"}, {"Sec-Fetch-Site", "same-site"}},
       200},
      {"second dev server writes JSON",
       "POST",
       {host, json, {"Origin", "http://127.0.0.1:3000"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
      {"dev origin in upper case reads", "GET", {host, {"Origin", "HTTP://LOCALHOST:5173"}}, 200},
      {"dev origin still sends JSON only",
       "POST",
       {host, {"Origin", "http://localhost:5173"}, {"Content-Type", "text/plain"}},
       415},
      {"another localhost port", "POST", {host, json, {"Origin", "http://localhost:3000"}}, 200},
      {"another loopback address and port",
       "POST",
       {host, json, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
      {"IPv6 loopback", "POST", {host, json, {"Origin", "http://[::1]:5173"}}, 200},
      {"loopback without a port", "POST", {host, json, {"Origin", "http://localhost"}}, 403},
      {"a name that is not loopback",
       "POST",
       {host, json, {"Origin", "http://example.com:5173"}},
       403},
      {"the null origin", "POST", {host, json, {"Origin", "null"}}, 403},
      {"dev origin with a path", "POST", {host, json, {"Origin", "http://localhost:5173/"}}, 403},
      {"dev origin over https", "POST", {host, json, {"Origin", "https://localhost:5173"}}, 403},
      {"cross-site metadata without an origin",
       "GET",
       {host, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"a client that is no browser", "POST", {host, json}, 200},
  };
  for (const DevCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag also leaves the server without a token, so these rows exercise the origin and
    // content type rules on their own.
    CountingServer server(/*auth_disabled=*/true);
    Request r;
    r.method = c.method;
    r.path = "/api/thing";
    r.remote_addr = "127.0.0.1";
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    r.body = c.method == "POST" ? std::string_view("{}") : std::string_view();
    ResponseWriter w;
    server.handler(r, w);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(server.reached, c.status == 200 ? 1 : 0);
    // Only the 403 text is compared. The row that expects 415 is checked by its status and the
    // counter.
    if (c.status == 403) {
      EXPECT_EQ(w.body(), "{\"error\":\"" + kCross + "\"}\n");
    }
  }
}

}  // namespace
}  // namespace strovia::api
