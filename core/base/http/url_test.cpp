/*
 * Table-driven GoogleTest cases for URL parsing, the loopback rules and the host and port
 * splitters. The first two tests run the same spellings through several rules side by side, so a
 * change that makes one rule behave like another shows up as a failing column. The rest check the
 * parsed fields, the inputs that must be refused, and that an error message does not contain the
 * URL.
 */
#include "core/base/http/url.h"

#include <gtest/gtest.h>

namespace strovia::http {
namespace {

// A URL that does not parse counts as refused, so a false row does not tell whether ParseURL or
// the endpoint rule turned it down.
bool Control(const std::string& url) {
  auto u = ParseURL(url);
  return u && ValidControlEndpoint(*u);
}

bool Signed(const std::string& url) {
  auto u = ParseURL(url);
  return u && ValidSignedURL(*u);
}

TEST(URLTest, WhichURLsMayReceiveTheTokenOrTheBytes) {
  struct Case {
    std::string url;
    bool control;
    bool signed_url;
  };
  // The last two rows do parse and fall at the scheme check: "localhost:8080" reads as the scheme
  // "localhost", and the empty text has no scheme at all.
  const Case cases[] = {
      {"https://api.strovia.example", true, true},
      {"HTTPS://API.EXAMPLE/v1", true, true},
      {"https://10.0.0.5:8443", true, true},
      {"http://localhost:8080", true, true},
      {"http://LocalHost", true, true},
      {"http://127.0.0.1:9", true, true},
      {"HTTP://127.0.0.1", true, true},
      {"http://[::1]:8080", true, true},
      // Loopback literals in another spelling count for control calls only.
      {"http://[::ffff:127.0.0.1]:8080", true, false},
      {"http://[0:0:0:0:0:0:0:1]:8080", true, false},
      // Other loopback or private addresses never see a plain-text token.
      {"http://127.0.0.2:8080", false, false},
      {"http://10.0.0.5:8080", false, false},
      {"http://192.168.1.2", false, false},
      {"http://[::2]", false, false},
      {"http://example.com", false, false},
      {"http://localhost.example.com", false, false},
      {"ftp://localhost", false, false},
      {"ws://127.0.0.1", false, false},
      {"localhost:8080", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; without it the shared EXPECT lines would not show which
    // URL failed.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Control(c.url), c.control);
    EXPECT_EQ(Signed(c.url), c.signed_url);
  }
}

// The same host spellings through every surface's rule: where they differ,
// they differ on purpose.
TEST(URLTest, EachSurfaceKeepsItsOwnLoopbackRule) {
  struct Case {
    std::string host;
    bool control, signed_url, account, local_api;
  };
  const Case cases[] = {
      {"localhost", true, true, true, true},
      {"LocalHost", true, true, true, true},
      {"127.0.0.1", true, true, true, true},
      {"::1", true, true, true, true},
      {"127.0.0.2", false, false, true, true},
      {"127.255.255.254", false, false, true, true},
      {"::ffff:127.0.0.1", true, false, false, true},
      {"0:0:0:0:0:0:0:1", true, false, false, true},
      {"[::1]", false, false, true, false},
      {" localhost ", true, true, false, false},
      {"127.1", false, false, false, false},
      {"127.0.0.01", false, false, true, false},
      {"128.0.0.1", false, false, false, false},
      {"10.0.0.1", false, false, false, false},
      {"::2", false, false, false, false},
      {"::ffff:10.0.0.1", false, false, false, false},
      {"localhost.example", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    // The quotes make the blanks around " localhost " and the empty host visible in the trace.
    SCOPED_TRACE("\"" + c.host + "\"");
    EXPECT_EQ(IsControlLoopbackHost(c.host), c.control);
    EXPECT_EQ(IsSignedURLLoopbackHost(c.host), c.signed_url);
    EXPECT_EQ(IsAccountLoopbackHost(c.host), c.account);
    EXPECT_EQ(IsLocalAPILoopbackHost(c.host), c.local_api);
  }
  // The local API rule accepts "localhost" by comparing the name; the address rule beneath it must
  // not.
  EXPECT_FALSE(IsLoopbackIP("localhost"));
  EXPECT_TRUE(IsLoopbackIP("127.3.2.1"));
}

TEST(URLTest, ParseSeparatesWhatTheChecksLookAt) {
  // Mixed case, a user part, an escaped slash, a query and a fragment in one URL: the scheme is
  // lower-cased, while the host keeps its case and "%2F" stays undecoded.
  auto u = ParseURL("HTTPS://user:pw@Host.example:8443/a%2Fb/c?X-Sig=abc#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_TRUE(u->HasUser);
  EXPECT_EQ(u->Host, "Host.example:8443");
  EXPECT_EQ(u->Hostname(), "Host.example");
  EXPECT_EQ(u->Path, "/a%2Fb/c");
  EXPECT_EQ(u->RawQuery, "X-Sig=abc");
  EXPECT_EQ(u->Fragment, "frag");

  auto at = ParseURL("http://@127.0.0.1/");
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->HasUser);
  // No slash follows the scheme's colon, so "bucket/key" must land in Opaque and not be mistaken
  // for a host.
  auto opaque = ParseURL("https:bucket/key");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Opaque, "bucket/key");
  EXPECT_EQ(opaque->Host, "");
  auto v6 = ParseURL("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");

  // Each text trips a different part of the parser, among them the missing scheme, the port, the
  // host characters, the unclosed bracket, and the escapes in path, host and fragment.
  for (const char* bad : {"://x", "http://x:port/", "http://a b/", "http://x/%zz", "http://x/\n",
                          "http://[::1/", "http://%zz/", "http://x/#%4"}) {
    SCOPED_TRACE(bad);
    auto r = ParseURL(bad);
    // ASSERT and not EXPECT, because r.error() below has meaning only for a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(bad), std::string::npos);
  }
}

TEST(URLTest, HostWithoutPort) {
  // "::1" must survive whole, since its last colon is no port separator, and "[::1" comes back
  // unchanged because its bracket never closes.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:7357", "127.0.0.1"},
      {"localhost", "localhost"},
      {"[::1]:7357", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[::1", "[::1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(HostWithoutPort(in), want);
  }
  struct Split {
    std::string in;
    bool ok;
    std::string host, port;
  };
  // "host:" is valid with an empty port, but "host" is not, as the colon is required. "[::1]x:80"
  // fails because something other than the colon follows the bracket.
  const Split splits[] = {
      {"localhost:80", true, "localhost", "80"},
      {"[::1]:0", true, "::1", "0"},
      {"host:", true, "host", ""},
      {"host", false, "", ""},
      {"[::1]", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1:80", false, "", ""},
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok);
    // On refused rows there is no value to read, and the empty host and port in the table are just
    // fillers.
    if (hp) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort("065535"), 65535);
  // The 20-digit number would overflow an int if the parser did not cap it; "+80" and " 80" show
  // that signs and blanks are not skipped.
  for (const char* bad : {"", "0", "65536", "99999999999999999999", "8a", "+80", " 80"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParsePort(bad), std::nullopt);
  }
  EXPECT_TRUE(IsIPv6Literal("::1"));
  // Brackets belong to the URL form of an address, so callers must strip them before asking.
  EXPECT_FALSE(IsIPv6Literal("[::1]"));
  EXPECT_FALSE(IsIPv6Literal("127.0.0.1"));
}

}  // namespace
}  // namespace strovia::http
