/*
 * Runs the cloud backend against a local HTTP server and checks both sides of each exchange: the
 * request that the server recorded and the result or error that the caller got. Most tests set a
 * reply on FakeCloud, take a backend pointing at it, make one call and then look at the last
 * request seen. The token must not reach the test output, so error texts are masked with Shown
 * before they are compared or printed, and the header check yields just a bool. Where masked and
 * unmasked text are compared, equality proves that the token was absent.
 */
#include "cli/internal/mcp/cloud.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/mcp/mcp_testing.h"
#include "core/base/http/http_testing.h"
#include "core/base/json/json.h"

namespace strovia::mcp {
namespace {

// Never printed: every text a test shows goes through Shown() first.
constexpr std::string_view kToken = "tok-3f9a-not-for-output";

// The text with the token masked, so that a failing expectation cannot print
// it; an expectation on the masked text still fails if the token was there.
std::string Shown(std::string text) {
  // Searching resumes at the replaced spot. The replacement does not contain the token, so the
  // loop ends.
  for (size_t at = text.find(kToken); at != std::string::npos; at = text.find(kToken, at)) {
    text.replace(at, kToken.size(), "<token>");
  }
  return text;
}
std::string Shown(const base::Error& err) { return Shown(err.message()); }

using testing::Args;

using Seen = http::testing::SeenRequest;

// Whether the request carried exactly the bearer token (kept out of any
// message a failing expectation prints).
bool BearerOK(const Seen& s) {
  return s.Header("Authorization") == "Bearer " + std::string(kToken);
}

// A fake cloud API on 127.0.0.1 that records every request and answers with
// what the test set (status 200 and an empty hit list until then).
class FakeCloud : public http::testing::RecordingServer {
 public:
  FakeCloud() : RecordingServer(200, R"({"hits":[]})") {}
  // Returns a new value each time, so a test can change the endpoint or the client without
  // touching another backend.
  CloudBackend Backend() const {
    return CloudBackend{.Endpoint = base(), .Token = std::string(kToken)};
  }
};

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

TEST(CloudSearchTest, PostsLimitAndQueryWithTheBearerTokenToTheSameAddress) {
  FakeCloud cloud;
  // Trailing slashes on the endpoint must not show up in the path. Arguments are read leniently:
  // the query is trimmed, the number 7 becomes the text "7", the text " 4 " becomes the number 4,
  // and a limit of -2 gives the default 10.
  struct Case {
    const char* endpoint_suffix;
    const char* args;
    const char* want_body;
  } cases[] = {
      {"", R"({"query":" deploy "})", R"({"limit":10,"query":"deploy"})"},
      {"/", R"({"query":"deploy","limit":3})", R"({"limit":3,"query":"deploy"})"},
      {"//", R"({"query":"deploy","limit":" 4 "})", R"({"limit":4,"query":"deploy"})"},
      {"", R"({"query":7,"limit":-2})", R"({"limit":10,"query":"7"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint_suffix) + " " + c.args);
    CloudBackend backend = cloud.Backend();
    backend.Endpoint += c.endpoint_suffix;
    auto got = backend.searchSessions(Ctx(), Args(c.args));
    ASSERT_TRUE(got.has_value()) << Shown(got.error());
    EXPECT_TRUE(got->empty());

    // The server is shared by the cases, so the last recorded request is the one this case sent.
    Seen seen = cloud.seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/search");
    EXPECT_EQ(seen.body, c.want_body);
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_TRUE(BearerOK(seen)) << "Authorization is not the bearer token";
  }
}

TEST(CloudSearchTest, GroupsHitsBySessionAndSortsStablyByBestScore) {
  FakeCloud cloud;
  // A and D tie at 0.5 and keep the order of their first hits; C's hits are
  // all negative, so its best score stays 0.
  cloud.Reply(200, R"({"queryKind":"hybrid","hits":[
    {"sessionId":"A","chunkId":"a1","msgStart":1,"msgEnd":2,"snippet":"first","score":0.2,"lexicalRank":1,"denseRank":3},
    {"sessionId":"C","chunkId":"c1","msgStart":0,"msgEnd":0,"snippet":"neg","score":-0.3},
    {"sessionId":"B","chunkId":"b1","msgStart":4,"msgEnd":9,"snippet":"best","score":0.9},
    {"sessionId":"A","chunkId":"a2","msgStart":5,"msgEnd":5,"snippet":"second","score":0.5},
    {"sessionId":"D","chunkId":"d1","msgStart":3,"msgEnd":3,"snippet":"tie","score":0.5},
    {"sessionId":"C","chunkId":"c2","msgStart":1,"msgEnd":1,"snippet":"neg2","score":-0.1},
    {"sessionId":"X","chunkId":"x1","msgStart":2,"msgEnd":2,"snippet":"extra","score":0.1,"unknown":[1]}]})");
  auto got = cloud.Backend().searchSessions(Ctx(), Args(R"({"query":"q"})"));
  ASSERT_TRUE(got.has_value()) << Shown(got.error());

  // Expected order: B at 0.9, then A and D at 0.5 with A first because its first hit came first,
  // then X at 0.1 and C at 0. X's unknown key does not disturb decoding.
  struct Want {
    std::string id;
    int64_t hits;
    double best;
    std::vector<std::string> chunks;
  } want[] = {
      {"B", 1, 0.9, {"b1"}}, {"A", 2, 0.5, {"a1", "a2"}}, {"D", 1, 0.5, {"d1"}},
      {"X", 1, 0.1, {"x1"}}, {"C", 2, 0.0, {"c1", "c2"}},
  };
  // Must stop the test on a mismatch, because the loop indexes the result by the expected count.
  ASSERT_EQ(got->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    const SessionSearchResult& s = (*got)[i];
    EXPECT_EQ(s.SessionID, want[i].id);
    EXPECT_EQ(s.HitCount, want[i].hits);
    // Exact comparison of doubles works here because scores are compared and copied but never
    // computed with.
    EXPECT_EQ(s.BestScore, want[i].best);
    // Evidence stays in the order of the reply and is not sorted by score: a1 at 0.2 comes before
    // a2 at 0.5.
    std::vector<std::string> chunks;
    for (const SearchResult& e : s.Evidence) chunks.push_back(e.ChunkID);
    EXPECT_EQ(chunks, want[i].chunks);
  }

  // The whole record as the tool writes it: no title, source or time from
  // the cloud, citations of the ranges, and null file paths and commands.
  std::string written = json::Marshal((*got)[1]).value();
  EXPECT_EQ(
      written,
      R"({"session_id":"A","title":"","source":"","updated_at":"","hit_count":2,"best_score":0.5,)"
      R"("evidence":[{"session_id":"A","chunk_id":"a1","msg_start":1,"msg_end":2,"snippet":"first",)"
      R"("citation":"A:1-2","file_paths":null,"commands":null},)"
      R"({"session_id":"A","chunk_id":"a2","msg_start":5,"msg_end":5,"snippet":"second",)"
      R"("citation":"A:5-5","file_paths":null,"commands":null}]})");
}

TEST(CloudSearchTest, NoHitsGiveAnEmptyList) {
  FakeCloud cloud;
  // An empty list, a null and a missing key must all read as no hits, and the tool must still
  // write [] and not null.
  for (const char* body : {R"({"hits":[]})", R"({"hits":null})", R"({})"}) {
    SCOPED_TRACE(body);
    cloud.Reply(200, body);
    auto got = cloud.Backend().searchSessions(Ctx(), Args(R"({"query":"q"})"));
    ASSERT_TRUE(got.has_value()) << Shown(got.error());
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(json::Marshal(SearchResponse{.Results = *got}).value(), R"({"results":[]})");
  }
}

TEST(CloudGetSessionTest, MessagesBecomeCitedChunksInTheCloudsOrder) {
  FakeCloud cloud;
  // The messages come with seq 9 before seq 2, so a result sorted by seq would fail the comparison
  // below.
  cloud.Reply(200, R"({"session":{"id":"s-1","sourceType":"codex","title":"Fix build"},
    "messages":[{"id":"m9","seq":9,"role":"assistant","text":"done"},
                {"id":"m2","seq":2,"role":"user","text":"token [REDACTED:aws]"}]})");
  // The padded id is trimmed before it goes into the path, and max_tokens leaves no trace in the
  // request.
  auto got = cloud.Backend().getSession(Ctx(), Args(R"({"id":" s-1 ","max_tokens":400})"));
  ASSERT_TRUE(got.has_value()) << Shown(got.error());

  Seen seen = cloud.seen().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/v1/sessions/s-1");
  EXPECT_EQ(seen.body, "");
  // A request without a body must not announce a content type.
  EXPECT_EQ(seen.Header("Content-Type"), "");
  EXPECT_TRUE(BearerOK(seen)) << "Authorization is not the bearer token";

  EXPECT_EQ(
      json::Marshal(*got).value(),
      R"({"session_id":"s-1","title":"Fix build","source":"codex","chunks":[)"
      R"({"chunk_id":"","msg_start":9,"msg_end":9,"text":"done","citation":"s-1:9-9"},)"
      R"({"chunk_id":"","msg_start":2,"msg_end":2,"text":"token [REDACTED:aws]","citation":"s-1:2-2"}],)"
      R"("suggestions":["What was decided?","What's unfinished?","Which files changed and why?"],)"
      R"("redacted":true})");
}

TEST(CloudGetSessionTest, ASessionWithoutMessagesHasNullChunks) {
  FakeCloud cloud;
  // The empty message list turns into null chunks, while the empty title stays an empty string.
  cloud.Reply(200,
              R"({"session":{"id":"s-2","sourceType":"claude_code","title":""},"messages":[]})");
  auto got = cloud.Backend().getSession(Ctx(), Args(R"({"id":"s-2"})"));
  ASSERT_TRUE(got.has_value()) << Shown(got.error());
  EXPECT_EQ(
      json::Marshal(*got).value(),
      R"({"session_id":"s-2","title":"","source":"claude_code","chunks":null,)"
      R"("suggestions":["What was decided?","What's unfinished?","Which files changed and why?"],)"
      R"("redacted":true})");
}

TEST(CloudGetSessionTest, IdsStayInOnePathSegmentOnTheEndpointsHost) {
  FakeCloud cloud;
  // A 404 puts the path as it was built into the error text, so each case can check the escaped
  // form there and the decoded form at the server.
  cloud.Reply(404, "");
  // "../../v1/search" keeps its dots, as it is not made of dots alone; with its slashes escaped
  // they cannot act as steps up. "@" and ":" may stay unescaped because they come after the host,
  // where they no longer separate anything.
  struct Case {
    const char* id;
    const char* want_path;  // as built, shown in the not-found text
  } cases[] = {
      {"a/b", "/v1/sessions/a%2Fb"},
      {"..", "/v1/sessions/%2E%2E"},
      {"../../v1/search", "/v1/sessions/..%2F..%2Fv1%2Fsearch"},
      {"x?limit=1#frag", "/v1/sessions/x%3Flimit=1%23frag"},
      {"@evil.example:80", "/v1/sessions/@evil.example:80"},
      {"a b;c,d%", "/v1/sessions/a%20b%3Bc%2Cd%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The argument is built as a node, so the id reaches the backend without passing through JSON
    // text.
    json::Node args = json::Node::Map();
    args.Set("id", json::Node::String(c.id));
    auto got = cloud.Backend().getSession(Ctx(), args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Shown(got.error()), std::string("not found: ") + c.want_path);
    // The fake cloud decodes the path: the whole id arrived as one segment.
    EXPECT_EQ(cloud.seen().back().path, std::string("/v1/sessions/") + c.id);
  }
}

TEST(CloudBackendTest, StatusesOtherThan200FailWithThePathAndNeverTheToken) {
  FakeCloud cloud;
  // 204 and 201 are successes in HTTP but are refused here. The 403 reply carries the token as its
  // body, so the expected text also shows that a reply body is not copied into the error.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, R"({"error":"expired"})",
       "cloud auth failed (status 401): cloud MCP mode requires a login: run strovia login"},
      {404, "", "not found: /v1/search"},
      {204, "", "cloud request /v1/search returned status 204"},
      {201, R"({"hits":[]})", "cloud request /v1/search returned status 201"},
      {403, std::string(kToken), "cloud request /v1/search returned status 403"},
      {500, "boom", "cloud request /v1/search returned status 500"},
      {302, "", "cloud request /v1/search returned status 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The redirect points to another address. Getting "status 302" back shows that it was reported
    // and not followed; a followed one would have ended in a different error.
    if (c.status == 302) {
      cloud.Serve([](const Seen&, httplib::Response& w) {
        w.set_redirect("http://127.0.0.2:1/v1/search");
      });
    } else {
      cloud.Reply(c.status, c.body);
    }
    auto got = cloud.Backend().searchSessions(Ctx(), Args(R"({"query":"q"})"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Shown(got.error()), c.want);
    // Only the 401 may carry the login sentinel, since callers use it to tell the user to log in.
    EXPECT_EQ(base::Is(got.error(), ErrCloudLoginRequired), c.status == 401);
  }
}

TEST(CloudBackendTest, A200BodyThatIsNotTheExpectedJsonFailsToParse) {
  FakeCloud cloud;
  // Covers an empty body, a body that is not JSON, and valid JSON of the wrong shape: text or a
  // fraction where an integer belongs, and an object where a list belongs. A fraction is refused,
  // not rounded.
  struct Case {
    std::string body;
    base::Error cause;
  } cases[] = {
      {"", json::ErrUnexpectedEnd},
      {"<html>", json::ErrSyntax},
      {R"({"hits":[{"sessionId":"A","msgStart":"one"}]})", json::ErrType},
      {R"({"hits":[{"sessionId":"A","msgStart":1.5}]})", json::ErrType},
      {R"({"hits":{}})", json::ErrType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    cloud.Reply(200, c.body);
    auto got = cloud.Backend().searchSessions(Ctx(), Args(R"({"query":"q"})"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Shown(got.error()).starts_with("parse cloud response /v1/search: "))
        << Shown(got.error());
    // The added path prefix must not hide the decoder's own error from base::Is.
    EXPECT_TRUE(base::Is(got.error(), c.cause)) << Shown(got.error());
  }
}

TEST(CloudBackendTest, ABodyBeyond32MiBIsCutAndThenFailsToDecode) {
  FakeCloud cloud;
  // The filler alone is 33,554,432 bytes, the whole limit, and the JSON around it adds 26. The cut
  // therefore falls inside the queryKind string, and the decoder reports an unexpected end.
  std::string body =
      R"({"queryKind":")" + std::string(kMaxCloudResponseBytes, 'k') + R"(","hits":[]})";
  cloud.Reply(200, body);
  auto got = cloud.Backend().searchSessions(Ctx(), Args(R"({"query":"q"})"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), json::ErrUnexpectedEnd)) << Shown(got.error());
  EXPECT_TRUE(Shown(got.error()).starts_with("parse cloud response /v1/search: "));

  // The same document within the limit decodes.
  cloud.Reply(
      200, R"({"queryKind":")" + std::string(kMaxCloudResponseBytes - 40, 'k') + R"(","hits":[]})");
  // With 40 filler bytes fewer and the same 26 around them, the body is 14 bytes under the limit.
  auto fits = cloud.Backend().searchSessions(Ctx(), Args(R"({"query":"q"})"));
  EXPECT_TRUE(fits.has_value()) << Shown(fits.error());
}

TEST(CloudBackendTest, TransportFailuresAreWrappedWithThePath) {
  std::string closed;
  {
    // The server lives only in this block; afterwards its address is still well formed but nobody
    // listens there, so connecting fails.
    FakeCloud gone;
    closed = gone.base();
  }
  CloudBackend refused{.Endpoint = closed, .Token = std::string(kToken)};
  auto got = refused.getSession(Ctx(), Args(R"({"id":"s-1"})"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Shown(got.error()).starts_with("cloud request /v1/sessions/s-1: "))
      << Shown(got.error());
  EXPECT_EQ(Shown(got.error()), got.error().message()) << "the token reached the error text";

  // A supplied client's time limit ends a cloud that never answers.
  FakeCloud slow;
  // The handler holds its answer until Release, so the client's time limit is what ends the call.
  slow.Serve([&slow](const Seen&, httplib::Response& w) {
    slow.WaitForRelease();
    w.set_content("{}", "application/json");
  });
  CloudBackend backend = slow.Backend();
  // Replaces the default client, whose 30 s limit would make the test wait that long.
  backend.HTTPClient =
      std::make_shared<http::Client>(http::ClientOptions{.timeout = 200 * base::kMillisecond});
  auto timed_out = backend.searchSessions(Ctx(), Args(R"({"query":"q"})"));
  // Released before the assertions: a failing ASSERT returns at once and would leave the handler
  // waiting.
  slow.Release();
  ASSERT_FALSE(timed_out.has_value());
  // The time-out must stay recognisable under the prefix that names the path.
  EXPECT_TRUE(base::Is(timed_out.error(), http::ErrTimeout)) << Shown(timed_out.error());
  EXPECT_TRUE(Shown(timed_out.error()).starts_with("cloud request /v1/search: "))
      << Shown(timed_out.error());
  EXPECT_EQ(Shown(timed_out.error()), timed_out.error().message())
      << "the token reached the error text";
}

TEST(CloudBackendTest, RequestsThatCannotBeMadeFailUnchangedAndSendNothing) {
  FakeCloud cloud;
  // An empty endpoint, a scheme that is not HTTP, and a token with a line break that would add a
  // header of its own. Each is refused while the request is being built.
  struct Case {
    std::string endpoint, token;
  } cases[] = {
      {"", std::string(kToken)},
      {"ftp://127.0.0.1", std::string(kToken)},
      {cloud.base(), std::string(kToken) + "\r\nX-Injected: 1"},
  };
  for (const Case& c : cases) {
    // Only the endpoint is traced, since the token must not be printed.
    SCOPED_TRACE(Shown(c.endpoint));
    CloudBackend backend{.Endpoint = c.endpoint, .Token = c.token};
    auto got = backend.searchSessions(Ctx(), Args(R"({"query":"q"})"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), http::ErrInvalidRequest)) << Shown(got.error());
    // The "cloud request" prefix belongs to transport failures; these calls never got that far.
    EXPECT_FALSE(Shown(got.error()).starts_with("cloud request")) << Shown(got.error());
    EXPECT_EQ(Shown(got.error()), got.error().message()) << "the token reached the error text";
  }
  // Checked once after the loop: none of the cases may have reached the server, not even the last,
  // whose endpoint is the server's own address.
  EXPECT_TRUE(cloud.seen().empty());
}

TEST(CloudBackendTest, RequiredArgumentsAreCheckedBeforeAnyRequest) {
  FakeCloud cloud;
  CloudBackend backend = cloud.Backend();
  // A blank query counts as missing, even next to a valid limit.
  auto search = backend.searchSessions(Ctx(), Args(R"({"query":"  ","limit":5})"));
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error().message(), "query is required");
  // getSession reads "id" alone, so an id given as "session_id" counts as missing.
  auto session = backend.getSession(Ctx(), Args(R"({"session_id":"s-1"})"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "id is required");
  EXPECT_TRUE(cloud.seen().empty());
}

TEST(EscapePathSegmentTest, KeepsUnreservedAndSubDelimitersAndEscapesTheRest) {
  // Dots are escaped only when the segment has nothing else, so "a.b" stays and "..." becomes
  // "%2E%2E%2E". "é" is two bytes in UTF-8 and gives two escapes. The case with a zero byte passes
  // its length, because a string built from the literal alone would stop before that byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"-._~$&+:=@", "-._~$&+:=@"},
      {"a.b", "a.b"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"/;,? #%", "%2F%3B%2C%3F%20%23%25"},
      {"é", "%C3%A9"},
      {std::string("\xff\x00", 2), "%FF%00"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::EscapePathSegment(c.in), c.want);
  }
}

}  // namespace
}  // namespace strovia::mcp
