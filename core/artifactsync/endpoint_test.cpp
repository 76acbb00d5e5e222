/*
 * Runs a table of URLs through the parser and both endpoint checks, then tests how the parser
 * splits a URL and how a path segment is escaped. A URL that fails to parse counts as refused,
 * just like one a check turns down.
 */
#include "core/artifactsync/endpoint.h"

#include <gtest/gtest.h>

namespace strovia::artifactsync {
namespace {

bool Control(const std::string& url) {
  auto u = ParseURL(url);
  return u && ValidControlEndpoint(*u);
}

bool Direct(const std::string& url) {
  auto u = ParseURL(url);
  return u && internal::ValidDirectOperationURL(*u);
}

TEST(EndpointTest, WhichHostsMayReceiveTheToken) {
  struct Case {
    std::string url;
    bool control;
    bool direct;
  };
  // "localhost:8080" is refused because its scheme reads as "localhost", and the empty text
  // because it parses with no scheme at all.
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
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Control(c.url), c.control);
    EXPECT_EQ(Direct(c.url), c.direct);
  }
}

TEST(EndpointTest, ParseSeparatesWhatTheChecksLookAt) {
  auto u = ParseURL("HTTPS://user:pw@Host.example:8443/a%2Fb/c?X-Sig=abc#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_TRUE(u->HasUser);
  EXPECT_EQ(u->Host, "Host.example:8443");
  EXPECT_EQ(u->Hostname(), "Host.example");
  // The escape must survive: decoded, "%2F" would become a further path separator.
  EXPECT_EQ(u->Path, "/a%2Fb/c");
  EXPECT_EQ(u->RawQuery, "X-Sig=abc");
  EXPECT_EQ(u->Fragment, "frag");

  auto at = ParseURL("http://@127.0.0.1/");
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->HasUser);
  auto opaque = ParseURL("https:bucket/key");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Opaque, "bucket/key");
  EXPECT_EQ(opaque->Host, "");

  // Each text trips a different check: missing scheme, port, host character, path escape, control
  // character, unclosed bracket.
  for (const char* bad : {"://x", "http://x:port/", "http://a b/", "http://x/%zz", "http://x/\n",
                          "http://[::1/"}) {
    SCOPED_TRACE(bad);
    auto r = ParseURL(bad);
    ASSERT_FALSE(r);
    // Messages must not quote the URL, since its query may hold a signature.
    EXPECT_EQ(r.error().message().find(bad), std::string::npos);
  }
}

TEST(EndpointTest, EscapePathSegmentKeepsOnlyUnreserved) {
  EXPECT_EQ(EscapePathSegment("AZaz09-._~"), "AZaz09-._~");
  // Escaping works on bytes, so the two UTF-8 bytes of "é" become two escapes.
  EXPECT_EQ(EscapePathSegment("a/b c%?#&+é"), "a%2Fb%20c%25%3F%23%26%2B%C3%A9");
  EXPECT_EQ(EscapePathSegment(""), "");
}

}  // namespace
}  // namespace strovia::artifactsync
