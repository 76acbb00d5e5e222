/*
 * These tests pin down the checks that decide whether a request to the local API is accepted: the
 * web origin, the loopback address of host and peer, the bearer token or session cookie, and
 * control characters in the path. Each test runs tables of accepted and refused inputs through one
 * guard function, or two for the token, and streams or traces the input so that a failure names
 * its row. Requests are built by hand with Headers and remote_addr, so no listener or connection
 * is involved.
 */
#include "cli/internal/apiserve/guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::apiserve {
namespace {

// An accepted origin has the http scheme, a loopback host and a port from 1 to 65535. Letter case
// and a leading zero in the port do not matter, so 05173 passes as 5173. A bare trailing "?" or
// "#" passes too, while a path, a non-empty query or fragment, or user info refuses the origin.
TEST(GuardTest, WebOriginsAreAllowedOnlyForPlainHttpLoopbackWithAPort) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:3000", true},
      {"HTTP://LocalHost:5173", true},
      {"http://127.8.9.10:1", true},
      {"http://[::1]:65535", true},
      {"http://localhost:05173", true},
      {"http://localhost", false},
      {"http://localhost:", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:99999999999999999999", false},
      {"http://localhost:51a", false},
      {"https://localhost:5173", false},
      {"http://localhost:5173/", false},
      {"http://localhost:5173/app", false},
      {"http://localhost:5173?x=1", false},
      {"http://localhost:5173#frag", false},
      {"http://user@localhost:5173", false},
      {"http://user:pw@127.0.0.1:5173", false},
      {"http:localhost:5173", false},
      {"//localhost:5173", false},
      {"null", false},
      {"", false},
      {"http://example.com:5173", false},
      {"http://localhost.example.com:5173", false},
      {"http://128.0.0.1:5173", false},
      {"http://0.0.0.0:5173", false},
      {"http://127.1:5173", false},
      {"http://[::2]:5173", false},
      {"http://::1:5173", false},
      {"http://[::1]", false},
      {"ftp://localhost:5173", false},
      {"http://localhost:5173?", true},
      {"http://localhost:5173#", true},
      {"http://[127.0.0.1]:5173", false},
      {"http://[localhost]:5173", false},
      {"http://local%68ost:5173", false},
      {"http://localhost:5173\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAllowedWebOrigin(c.origin), c.allowed) << c.origin;
  }
}

TEST(GuardTest, LoopbackIPLiterals) {
  for (std::string_view ip :
       {"127.0.0.1", "127.255.255.254", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(isLoopbackIP(ip)) << ip;
  }
  for (std::string_view ip : {"", "localhost", "[::1]", "10.0.0.1", "::", "::2", "0.0.0.0",
                              "::ffff:10.0.0.1", "127.0.0.01", "127.0.0.1:80"}) {
    EXPECT_FALSE(isLoopbackIP(ip)) << ip;
  }
}

TEST(GuardTest, LoopbackRequestNeedsLoopbackHostAndPeer) {
  struct Case {
    std::string host;
    std::string peer;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7357", "127.0.0.1", true},
      {"localhost:7357", "127.0.0.1", true},
      {"LOCALHOST", "::1", true},
      {"[::1]:7357", "::1", true},
      {"[::1]", "127.0.0.1", true},
      {"127.0.0.1", "[::1]:51000", true},
      {"evil.example:7357", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"127.0.0.1:7357", "192.168.1.20", false},
      {"localhost:7357", "", false},
  };
  for (const Case& c : cases) {
    Request r;
    // The row with an empty host leaves the header out altogether, so it covers a request without
    // Host, not one with a blank value.
    if (!c.host.empty()) r.headers.Set("Host", c.host);
    r.remote_addr = c.peer;
    EXPECT_EQ(isLoopbackRequest(r), c.loopback) << c.host << " from " << c.peer;
  }
}

// Blanks around the bearer token are dropped, but the scheme is matched with its exact case. Of
// two session cookies in one header the first decides, even when it is wrong and the second is
// right.
TEST(GuardTest, BearerHeaderAndSessionCookieMustCarryExactlyTheToken) {
  const std::string token = "s3cret-token_value";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool bearer;
    bool cookie;
  };
  const std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer s3cret-token_value"}}, true, false},
      {"blanks around", {{"Authorization", "  Bearer   s3cret-token_value \t"}}, true, false},
      {"lower-case scheme", {{"Authorization", "bearer s3cret-token_value"}}, false, false},
      {"no blank after scheme", {{"Authorization", "Bearers3cret-token_value"}}, false, false},
      {"prefix of the token", {{"Authorization", "Bearer s3cret-token"}}, false, false},
      {"token plus more", {{"Authorization", "Bearer s3cret-token_value2"}}, false, false},
      {"same length, other bytes", {{"Authorization", "Bearer s3cret-token_valuX"}}, false, false},
      {"empty bearer", {{"Authorization", "Bearer "}}, false, false},
      {"basic", {{"Authorization", "Basic s3cret-token_value"}}, false, false},
      {"cookie", {{"Cookie", "strovia_local_session=s3cret-token_value"}}, false, true},
      {"cookie among others",
       {{"Cookie", "theme=dark; strovia_local_session=s3cret-token_value; x=y"}},
       false,
       true},
      {"quoted cookie", {{"Cookie", "strovia_local_session=\"s3cret-token_value\""}}, false, true},
      {"first cookie decides",
       {{"Cookie", "strovia_local_session=wrong; strovia_local_session=s3cret-token_value"}},
       false,
       false},
      {"cookie in a second header",
       {{"Cookie", "a=b"}, {"Cookie", "strovia_local_session=s3cret-token_value"}},
       false,
       true},
      {"empty cookie", {{"Cookie", "strovia_local_session="}}, false, false},
      {"other cookie name",
       {{"Cookie", "strovia_local_session2=s3cret-token_value"}},
       false,
       false},
      {"wrong bearer, right cookie",
       {{"Authorization", "Bearer nope"}, {"Cookie", "strovia_local_session=s3cret-token_value"}},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // Add keeps repeated fields. Set would leave just the last Cookie header of the row that sends
    // two.
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    // Both checks run on every row, so a right cookie cannot make the bearer check pass, nor the
    // other way round.
    EXPECT_EQ(validBearerToken(r, token), c.bearer);
    EXPECT_EQ(validLocalSessionCookie(r, token), c.cookie);
    // A blank expected token never matches, whatever is sent.
    EXPECT_FALSE(validBearerToken(r, ""));
    EXPECT_FALSE(validLocalSessionCookie(r, ""));
  }
}

// UTF-8 text is not mistaken for control bytes: \xc2\xa0 (U+00A0) is allowed, while \xc2\x85
// (U+0085) is a control character.
TEST(GuardTest, ControlCharactersAnywhereInAPathAreFound) {
  for (std::string_view path :
       {"/", "/api/sessions/abc", "/assets/app.js", "/caf\xc3\xa9", "/\xc2\xa0", "/a b"}) {
    EXPECT_FALSE(hasControlCharacter(path)) << path;
  }
  // The explicit length 13 keeps the NUL and the ".html" after it in the view; without it the view
  // would end at "/app.js".
  for (std::string_view path : {std::string_view("/app.js\0.html", 13), std::string_view("/a\nb"),
                                std::string_view("/\x1b"), std::string_view("/\x7f"),
                                std::string_view("/\xc2\x85"), std::string_view("\t")}) {
    EXPECT_TRUE(hasControlCharacter(path)) << path;
  }
}

}  // namespace
}  // namespace strovia::apiserve
