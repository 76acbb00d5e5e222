/*
 * Tests the search route from request to reply over sessions imported into the fixture's store,
 * and the option parser on its own. The first test decodes a successful reply and checks grouping,
 * redaction and filtering. The second compares exact status codes and bodies for blank, refused
 * and accepted requests. The last calls searchOptionsFromRequest directly, because a reply does
 * not show the options that were parsed.
 */
#include "cli/internal/api/search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/session_routes_testing.h"
#include "core/base/text.h"
#include "core/store/tables/import.h"

namespace strovia::api {

using apiserve::Request;

namespace {

using sqlite::testing::MakeChunk;
using testing::kMarker;
using testing::kSecret;
using testing::SessionRoutesTest;

// Keys and values go in as they are, without percent-decoding, so they are written here in plain
// form, unlike those in a URL passed to Get.
Request SearchQuery(std::vector<std::pair<std::string, std::string>> values) {
  Request r;
  for (auto& [k, v] : values) r.query.emplace(std::move(k), std::move(v));
  return r;
}

TEST_F(SessionRoutesTest, SearchGroupsRedactedEvidenceBySession) {
  schema::Session first = Session("s1", "claude_code", 0);
  // The same secret goes into the title, the chunk text, a path and a command, so the one search
  // of the reply body below covers them all.
  first.Title = std::string("about ") + kSecret;
  // The 250000000 nanoseconds must come out as .25, with the trailing zeros dropped.
  first.UpdatedAt = base::Time::Unix(1767349000, 250000000);
  sqlite::SessionImport a;
  a.Session = first;
  for (int i = 0; i < 5; ++i) {
    // Chunk i has the id s1c<i> and covers messages i to i+1, which lets the range be worked out
    // from the id later. The blanks at both ends give the trimming something to remove.
    schema::Chunk c =
        MakeChunk("s1", "s1c" + std::to_string(i),
                  "  needle number " + std::to_string(i) + " " + kSecret + "  ", i, i + 1);
    c.FilePaths = {std::string("/k/") + kSecret};
    c.Commands = {std::string("echo ") + kSecret};
    a.Chunks.push_back(c);
  }
  Import(a);
  sqlite::SessionImport b;
  b.Session = Session("s2", "codex", 50);
  // Only s2c contains the word, so the hit must count one chunk although the session has two.
  b.Chunks = {MakeChunk("s2", "s2c", "a needle here", 2, 3), MakeChunk("s2", "s2x", "unrelated")};
  Import(b);

  auto res = Get("/api/search?q=needle");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body.find(kSecret), std::string::npos) << res->body;
  auto hits = Decode<searchResponse>(res).hits;
  ASSERT_EQ(hits.size(), 2u) << res->body;
  // The order of the two sessions is not part of what is tested, so each is found by its id.
  const searchHitDTO* s1 = hits[0].sessionId == "s1" ? &hits[0] : &hits[1];
  const searchHitDTO* s2 = hits[0].sessionId == "s1" ? &hits[1] : &hits[0];

  EXPECT_EQ(s1->source, "claude_code");
  EXPECT_EQ(s1->updatedAt, "2026-01-02T10:16:40.25Z");
  EXPECT_EQ(s1->hitCount, 5);
  EXPECT_EQ(s1->title, std::string("about ") + kMarker);
  // Five chunks match but at most three are shown; the assert also guards the index below.
  ASSERT_EQ(s1->evidence.size(), 3u);
  const searchEvidenceDTO& e = s1->evidence[0];
  EXPECT_EQ(s1->id, e.chunkId);
  EXPECT_EQ(s1->snippet, e.snippet);
  EXPECT_EQ(s1->range, e.range);
  EXPECT_FALSE(base::HasPrefix(e.snippet, " "));
  EXPECT_FALSE(base::HasSuffix(e.snippet, " "));
  EXPECT_NE(e.snippet.find(kMarker), std::string::npos) << e.snippet;
  EXPECT_EQ(e.filePaths, (std::vector<std::string>{std::string("/k/") + kMarker}));
  EXPECT_EQ(e.commands, (std::vector<std::string>{std::string("echo ") + kMarker}));
  // Any of the five chunks may rank first, so the expected range is derived from its id: s1c2
  // gives "2" and so "2-3".
  const std::string n = e.chunkId.substr(3);
  EXPECT_EQ(e.range, n + "-" + std::to_string(std::stoi(n) + 1));

  EXPECT_EQ(s2->id, "s2c");
  EXPECT_EQ(s2->title, "src-s2");
  EXPECT_EQ(s2->range, "2-3");
  EXPECT_EQ(s2->hitCount, 1);
  // This is 50 seconds after the time of s1, in line with the 50 given to Session; a whole second
  // is written without a fraction.
  EXPECT_EQ(s2->updatedAt, "2026-01-02T10:17:30Z");
  // Checked on the raw text: empty lists must be written as [], not left out or null. Only the
  // chunk of s2 has neither paths nor commands.
  EXPECT_NE(res->body.find(R"("filePaths":[],"commands":[])"), std::string::npos);

  // Filters reach the store: only the Codex session is left.
  auto codex = Decode<searchResponse>(Get("/api/search?q=needle&source=%20Codex%20&limit=1")).hits;
  ASSERT_EQ(codex.size(), 1u);
  // limit=1 alone would also leave one hit, so the size does not prove that the source filter
  // worked; the id is needed too.
  EXPECT_EQ(codex[0].sessionId, "s2");
}

// `times` copies of `text`, and `count` words "<prefix><n>" joined by
// encoded blanks.
std::string Repeated(const std::string& text, int times) {
  // For the long query below, 3000 copies of "invoice%20" decode to 24000 bytes, and trimming the
  // last blank gives the 23999 in the expected error.
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}
// Numbered("w", 3) gives w0%20w1%20w2. The numbers make every word distinct, so 65 of them exceed
// the bound of 64 distinct words by one.
std::string Numbered(const std::string& prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? "%20" : "") + prefix + std::to_string(i);
  return out;
}

// No session is imported, so an accepted request answers an empty list, and a 200 shows only that
// nothing in the request was refused.
TEST_F(SessionRoutesTest, SearchRefusesBadOptionsOnlyWithAQuery) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The second row has bad filters that go unseen because q is blank. The rows with several bad
  // filters list them in reverse, so a check that followed the order of the URL would name the
  // wrong one. The same day in from and to is accepted, since to means the end of that day.
  const std::vector<Case> cases = {
      {"", 200, R"({"hits":[]})"},
      {"?q=%20%20&from=2024-13-40&source=nope", 200, R"({"hits":[]})"},
      {"?q=x&from=2024-13-40", 400,
       R"({"error":"from: expected RFC3339 timestamp or YYYY-MM-DD date"})"},
      {"?q=x&to=yesterday", 400,
       R"({"error":"to: expected RFC3339 timestamp or YYYY-MM-DD date"})"},
      // Blanks around a bound are not part of it, and a blank bound is none.
      {"?q=x&from=%20%09&to=%202025-03-01%09", 200, R"({"hits":[]})"},
      {"?q=x&source=unknownagent", 400, R"({"error":"unknown source type \"unknownagent\""})"},
      {"?q=x&source_type=b%22ad", 400, R"({"error":"unknown source type \"b\\\"ad\""})"},
      {"?q=x&type=bogus", 400, R"({"error":"unknown chunk type \"bogus\""})"},
      {"?q=x&chunk_type=bogus", 400, R"({"error":"unknown chunk type \"bogus\""})"},
      {"?q=x&risk=severe", 400, R"({"error":"unknown risk level \"severe\""})"},
      // The first failing option in the order source, chunk type, risk, from, to.
      {"?q=x&to=bad&from=bad&risk=bad&type=bad&source=bad", 400,
       R"({"error":"unknown source type \"bad\""})"},
      {"?q=x&to=bad&from=bad&risk=bad", 400, R"({"error":"unknown risk level \"bad\""})"},
      {"?q=x&to=bad&from=bad", 400,
       R"({"error":"from: expected RFC3339 timestamp or YYYY-MM-DD date"})"},
      {"?q=nothing&source=Claude_Code&type=DIFF&risk=%20high", 200, R"({"hits":[]})"},
      // Queries the archive cannot search are the request's fault too.
      {"?q=%E2%98%83", 400, R"({"error":"query must contain at least one searchable token"})"},
      {"?q=%21%3F%20--", 400, R"({"error":"query must contain at least one searchable token"})"},
      // A pasted blob is refused at once, past the query's bounds.
      {"?q=" + Repeated("invoice%20", 3000), 400,
       R"x({"error":"query is too long: 23999 bytes (at most 16384)"})x"},
      {"?q=" + Numbered("w", 65), 400,
       R"x({"error":"query has too many distinct words: 65 (at most 64)"})x"},
      {"?q=x&from=2025-03-02&to=2025-03-01", 400,
       R"({"error":"to date cannot be before from date"})"},
      {"?q=x&from=2025-03-01&to=2025-03-01", 200, R"({"hits":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get("/api/search" + c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The reply ends with a newline that the table leaves out.
    EXPECT_EQ(res->body, c.body + "\n");
  }
}

TEST(SearchOptionsTest, KeysAndNormalization) {
  // Both account keys are given, and account_hint must win although it is added second. file_path
  // is blank, so file is used instead. Mixed case and outer blanks must be gone from the parsed
  // source, chunk type and risk.
  auto o = searchOptionsFromRequest(SearchQuery({{"source", " Claude_Code "},
                                                 {"account", "acct-b"},
                                                 {"account_hint", " acct-a "},
                                                 {"machine", "m-2"},
                                                 {"file", "/a.go"},
                                                 {"file_path", "  "},
                                                 {"command", " make "},
                                                 {"chunk_type", "Diff"},
                                                 {"risk", "HIGH"},
                                                 {"limit", "500"},
                                                 {"from", "2025-03-01T10:00:00+02:00"},
                                                 {"to", "2025-03-01"}}));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->SourceType, "claude_code");
  EXPECT_EQ(o->AccountHint, "acct-a");
  EXPECT_EQ(o->MachineID, "m-2");
  EXPECT_EQ(o->FilePath, "/a.go");
  EXPECT_EQ(o->Command, "make");
  EXPECT_EQ(o->ChunkType, "diff");
  EXPECT_EQ(o->Risk, "high");
  // The requested 500 is lowered to 100.
  EXPECT_EQ(o->Limit, 100);
  // 10:00 at +02:00 is 08:00 UTC; the offset of 7200 seconds is kept with the time.
  EXPECT_EQ(o->From, base::Time::Unix(1740816000));
  EXPECT_EQ(o->From.Offset(), 7200);
  // The last nanosecond of 2025-03-01 in UTC, because a bare date in to covers its whole day.
  EXPECT_EQ(o->To, base::Time::Unix(1740873599, 999999999));
  // No request parameter sets these two, so they keep their defaults.
  EXPECT_TRUE(o->EmbeddingVersion.empty());
  EXPECT_TRUE(o->QueryVector.empty());

  // Without parameters the filters stay empty, and a zero From stands for no lower bound.
  auto defaults = searchOptionsFromRequest(SearchQuery({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Limit, 10);
  EXPECT_TRUE(defaults->From.IsZero());
  EXPECT_TRUE(defaults->SourceType.empty());
}

}  // namespace
}  // namespace strovia::api
