#include <limits>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

using testing::MakeChunk;
using testing::MakeSession;

std::vector<std::string> ChunkIDs(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.ChunkID);
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
  }
  Store& store() { return *store_; }

  void Import(SessionImport in) {
    auto st = sqlite::ImportSession(store(), in);
    ASSERT_TRUE(st) << st.error().message();
  }
  // One session with the given chunks.
  void ImportChunks(const std::string& session, std::vector<schema::Chunk> chunks) {
    SessionImport in;
    in.Session = MakeSession(session);
    in.Chunks = std::move(chunks);
    Import(std::move(in));
  }
  std::vector<std::string> Search(std::string_view query, SearchOptions o = {}) {
    auto got = sqlite::SearchChunksWithOptions(store(), query, o);
    EXPECT_TRUE(got) << got.error().message();
    return got ? ChunkIDs(*got) : std::vector<std::string>{"<error>"};
  }

  std::unique_ptr<Store> store_;
};

TEST_F(SearchTest, ResultFieldsSnippetAndScore) {
  schema::Chunk c =
      MakeChunk("s1", "c1", "the parser crashed on a truncated line of the transcript", 2, 4);
  c.FilePaths = {"src/parser.go"};
  ImportChunks("s1", {c, MakeChunk("s1", "c2", "parser parser parser fixed")});
  auto got = sqlite::SearchChunks(store(), "TRUNCATED parser", 10);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const SearchResult& r = (*got)[0];
  EXPECT_EQ(r.ChunkID, "c1");
  EXPECT_EQ(r.SessionID, "s1");
  EXPECT_EQ(r.SessionTitle, "title s1");
  EXPECT_EQ(r.SourceType, "codex");
  EXPECT_EQ(r.UpdatedAt, MakeSession("s1").UpdatedAt);
  EXPECT_EQ(r.Type, "conversation");
  EXPECT_EQ(r.MsgStart, 2);
  EXPECT_EQ(r.MsgEnd, 4);
  EXPECT_EQ(r.Text, c.Text);
  EXPECT_EQ(r.FilePaths, c.FilePaths);
  EXPECT_TRUE(r.Commands.empty());
  EXPECT_LT(r.Score, 0);  // bm25: more negative is better
  EXPECT_NE(r.Snippet.find("[parser]"), std::string::npos) << r.Snippet;
  EXPECT_NE(r.Snippet.find("[truncated]"), std::string::npos) << r.Snippet;
}

TEST_F(SearchTest, UnicodeTextIsFound) {
  ImportChunks("s1", {MakeChunk("s1", "fr", "on a bu un café crème"),
                      MakeChunk("s1", "ru", "Ошибка при импорте файла"),
                      MakeChunk("s1", "zh", "数据库 迁移失败了"),
                      MakeChunk("s1", "ascii", "cafe caf plain")});
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The index folds diacritics, so both spellings find both texts.
      {"café", {"ascii", "fr"}}, {"CRÈME", {"fr"}},  {"ошибка импорте", {"ru"}},
      {"ИМПОРТЕ", {"ru"}},       {"数据库", {"zh"}}, {"迁移失败了", {"zh"}},
      {"caf", {"ascii"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> got = Search(c.query);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SearchTest, QueryTextNeverActsAsSyntax) {
  ImportChunks("s1", {MakeChunk("s1", "both", "alpha or beta and not near the column text"),
                      MakeChunk("s1", "alpha", "alpha only"),
                      MakeChunk("s1", "quote", "he said \"alpha\" and not or near beta text")});
  const char* queries[] = {
      R"(alpha OR beta)",              // OR is a required word, not an operator
      R"(NEAR(alpha beta) or)",        // no NEAR group
      R"("alpha" beta" or near)",      // unbalanced quotes
      R"(text:alpha beta* ^or near)",  // no column filter, prefix or initial-token marks
      R"(alpha AND beta NOT or near)",
      R"(-alpha +beta {or near} "")",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    std::vector<std::string> got = Search(q);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"both", "quote"}));
  }
  auto bad = sqlite::SearchChunks(store(), "\"*\" ^ (:)", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "query must contain at least one searchable token");
}

TEST_F(SearchTest, OptionErrorsAndLimits) {
  std::vector<schema::Chunk> chunks;
  for (int i = 0; i < 25; ++i) {
    chunks.push_back(
        MakeChunk("s1", fmt::format("c{:02}", i), "shared word number " + std::to_string(i)));
  }
  ImportChunks("s1", chunks);
  EXPECT_EQ(Search("shared").size(), 20u);
  SearchOptions three;
  three.Limit = 3;
  EXPECT_EQ(Search("shared", three).size(), 3u);

  struct Case {
    std::string name;
    SearchOptions o;
    std::string want;
  };
  std::vector<Case> cases(4);
  cases[0] = {"blank source type", {}, "unknown source type \"  \""};
  cases[0].o.SourceType = "  ";
  cases[1] = {"chunk type", {}, "unknown chunk type \"prose\""};
  cases[1].o.ChunkType = "prose";
  cases[2] = {"risk", {}, "unknown risk level \"severe\""};
  cases[2].o.Risk = "severe";
  cases[3] = {"dates", {}, "to date cannot be before from date"};
  cases[3].o.From = base::Time::Unix(2000);
  cases[3].o.To = base::Time::Unix(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sqlite::SearchChunksWithOptions(store(), "shared", c.o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(SearchTest, SessionAndChunkFilters) {
  SessionImport a;
  a.Session = MakeSession("a");
  a.Session.SourceType = "claude_code";
  a.Session.AccountHint = "work";
  a.Session.MachineID = "m1";
  a.Session.UpdatedAt = base::Time::Unix(1767000000);
  schema::Chunk a1 = MakeChunk("a", "a1", "deploy the service");
  a1.Type = "command";
  a1.Commands = {"git push origin main", "make deploy"};
  a1.FilePaths = {"deploy/run.sh"};
  a.Chunks = {a1};
  Import(a);
  schema::Chunk b1 = MakeChunk("b", "b1", "deploy the service again");
  b1.Commands = {"git push"};
  b1.FilePaths = {"deploy/run.sh.bak"};
  ImportChunks("b", {b1});  // codex, updated 1767349000, no account or machine

  auto with = [](auto set) {
    SearchOptions o;
    set(o);
    return o;
  };
  struct Case {
    std::string name;
    SearchOptions o;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"source type", with([](SearchOptions& o) { o.SourceType = " Claude_Code "; }), {"a1"}},
      {"chunk type", with([](SearchOptions& o) { o.ChunkType = "conversation"; }), {"b1"}},
      {"account", with([](SearchOptions& o) { o.AccountHint = " work "; }), {"a1"}},
      {"machine", with([](SearchOptions& o) { o.MachineID = "m1"; }), {"a1"}},
      {"from", with([](SearchOptions& o) { o.From = base::Time::Unix(1767349000); }), {"b1"}},
      {"to", with([](SearchOptions& o) { o.To = base::Time::Unix(1767348999); }), {"a1"}},
      // Commands and paths match whole elements only.
      {"command exact", with([](SearchOptions& o) { o.Command = "git push"; }), {"b1"}},
      {"command element", with([](SearchOptions& o) { o.Command = " make deploy "; }), {"a1"}},
      {"command part", with([](SearchOptions& o) { o.Command = "git"; }), {}},
      {"file path", with([](SearchOptions& o) { o.FilePath = "deploy/run.sh"; }), {"a1"}},
      {"both",
       with([](SearchOptions& o) {
         o.Command = "git push";
         o.SourceType = "claude_code";
       }),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Search("deploy service", c.o), c.want);
  }
}

TEST_F(SearchTest, SelectiveSessionFiltersOverManyHits) {
  // 300 better-ranked hits in codex sessions, then two in a pi session.
  for (int s = 0; s < 3; ++s) {
    std::vector<schema::Chunk> chunks;
    for (int i = 0; i < 100; ++i) {
      chunks.push_back(MakeChunk("codex" + std::to_string(s), fmt::format("x{}-{:03}", s, i),
                                 "needle needle needle"));
    }
    ImportChunks("codex" + std::to_string(s), chunks);
  }
  SessionImport pi;
  pi.Session = MakeSession("pi");
  pi.Session.SourceType = "pi";
  pi.Chunks = {MakeChunk("pi", "p1", "needle " + std::string(300, 'z')),
               MakeChunk("pi", "p2", "needle " + std::string(600, 'z'))};
  Import(pi);
  SearchOptions o;
  o.SourceType = "pi";
  EXPECT_EQ(Search("needle", o), (std::vector<std::string>{"p1", "p2"}));
  o.Limit = 1;
  EXPECT_EQ(Search("needle", o), (std::vector<std::string>{"p1"}));
  o.SourceType = "codex";
  o.Limit = 400;
  EXPECT_EQ(Search("needle", o).size(), 300u);
  // The limit has no upper bound: the largest one still returns every hit.
  o.Limit = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Search("needle", o).size(), 300u);
}

TEST_F(SearchTest, FiltersSkipBetterRankedHits) {
  // The conversation chunks outrank the command chunks; a chunk-type filter
  // still fills its limit from further down, in score order.
  std::vector<schema::Chunk> chunks;
  for (int i = 0; i < 30; ++i) {
    std::string text = "needle";
    for (int k = 0; k < 30 - i; ++k) text += " needle";
    text += std::string(static_cast<size_t>(i) * 8, 'z');
    chunks.push_back(MakeChunk("s", fmt::format("c{:02}", i), text));
    if (i >= 20) chunks.back().Type = "command";
  }
  ImportChunks("s", chunks);
  SearchOptions o;
  o.Limit = 3;
  o.ChunkType = "command";
  EXPECT_EQ(Search("needle", o), (std::vector<std::string>{"c20", "c21", "c22"}));
  o.Limit = 50;
  EXPECT_EQ(Search("needle", o).size(), 10u);
}

TEST_F(SearchTest, RiskFilterFollowsTheChunksMessages) {
  // Chunk c covers messages 3 to 7; the high-risk event sits on message 5,
  // on message 9, or on no stored message.
  struct Case {
    std::string name;
    std::string event_message;  // "" for none
    std::string risk;
    std::string filter;
    bool want;
  };
  const Case cases[] = {
      {"inside the range", "m5", "high", "high", true},
      {"on the range's edge", "m7", "high", "high", true},
      {"outside the range", "m9", "high", "high", false},
      {"no message", "", "high", "high", true},
      {"message not stored", "ghost", "high", "high", true},
      {"exact level only", "m5", "critical", "high", false},
      {"filter word normalised", "m5", "critical", " CRITICAL ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(n++);
    SessionImport in;
    in.Session = MakeSession(id);
    for (int seq : {3, 5, 7, 9}) {
      schema::Message m = testing::MakeMessage(id, seq, "message text");
      m.ID = id + ":m" + std::to_string(seq);
      in.Messages.push_back(m);
    }
    schema::Event e = testing::MakeEvent(id, id + ":e");
    e.Risk = c.risk;
    e.MessageID = c.event_message.empty() ? "" : id + ":" + c.event_message;
    schema::Event low = testing::MakeEvent(id, id + ":low");  // low risk inside the range
    low.MessageID = id + ":m5";
    in.Events = {e, low};
    in.Chunks = {MakeChunk(id, id + ":c", "risky rm command " + id, 3, 7)};
    Import(in);

    SearchOptions o;
    o.Risk = c.filter;
    std::vector<std::string> got = Search("risky " + id, o);
    EXPECT_EQ(got, c.want ? std::vector<std::string>{id + ":c"} : std::vector<std::string>{});
  }
}

// Sessions A, B, A, C, B in rank order: each hit's text repeats the word
// fewer times than the one before.
TEST_F(SearchTest, SessionGroupingLimitsAndEvidence) {
  const std::pair<std::string, int> hits[] = {{"A", 9}, {"B", 7}, {"A", 5}, {"C", 3}, {"B", 1}};
  std::map<std::string, std::vector<schema::Chunk>> chunks;
  int n = 0;
  for (const auto& [session, times] : hits) {
    std::string text = "  ";
    for (int i = 0; i < times; ++i) text += "needle ";
    text += std::string(40, 'x');
    chunks[session].push_back(MakeChunk(session, session + std::to_string(n++), text));
  }
  for (auto& [session, list] : chunks) ImportChunks(session, list);

  SearchOptions two;
  two.Limit = 2;
  auto got = sqlite::SearchSessionsWithOptions(store(), "needle", 3, two);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].SessionID, "A");
  EXPECT_EQ((*got)[0].Title, "title A");
  EXPECT_EQ((*got)[0].HitCount, 2);
  EXPECT_EQ((*got)[1].SessionID, "B");
  EXPECT_EQ((*got)[1].HitCount, 2);
  ASSERT_EQ((*got)[0].Evidence.size(), 2u);
  EXPECT_EQ((*got)[0].Evidence[0].ChunkID, "A0");
  EXPECT_EQ((*got)[0].Evidence[1].ChunkID, "A2");
  EXPECT_DOUBLE_EQ((*got)[0].BestScore, (*got)[0].Evidence[0].Score);
  EXPECT_LT((*got)[0].BestScore, (*got)[1].BestScore);
  const std::string& snippet = (*got)[0].Evidence[0].Snippet;
  EXPECT_EQ(snippet, base::TrimSpace(snippet));
  EXPECT_EQ(snippet.rfind("[needle]", 0), 0u) << snippet;

  // Evidence limit 1 keeps one piece while counting every hit.
  got = sqlite::SearchSessionsWithOptions(store(), "needle", 1, SearchOptions{});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].HitCount, 2);
  EXPECT_EQ((*got)[0].Evidence.size(), 1u);
  EXPECT_EQ((*got)[2].SessionID, "C");
}

TEST_F(SearchTest, SessionEvidenceDefaultsToThree) {
  std::vector<schema::Chunk> chunks;
  for (int i = 0; i < 5; ++i)
    chunks.push_back(MakeChunk("s", "c" + std::to_string(i), "needle " + std::to_string(i)));
  ImportChunks("s", chunks);
  for (int64_t evidence : {0, -1}) {
    auto got = sqlite::SearchSessionsWithOptions(store(), "needle", evidence, SearchOptions{});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].HitCount, 5);
    EXPECT_EQ((*got)[0].Evidence.size(), 3u);
  }
}

// Searches read with a small page cache of their own; the connection gets
// its large one back for the writes that follow.
TEST_F(SearchTest, TheConnectionKeepsItsPageCacheSize) {
  ImportChunks("s", {MakeChunk("s", "c", "needle")});
  const std::string before = testing::QueryText(store(), "PRAGMA cache_size");
  ASSERT_EQ(before, "-65536");
  ASSERT_TRUE(sqlite::SearchChunks(store(), "needle", 5));
  ASSERT_TRUE(sqlite::SearchSessionsWithOptions(store(), "needle", 3, SearchOptions{}));
  EXPECT_FALSE(sqlite::SearchChunks(store(), "!!!", 5));  // a failed search too
  EXPECT_EQ(testing::QueryText(store(), "PRAGMA cache_size"), before);
}

class FusedSearchTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    std::vector<schema::Chunk> chunks = {
        MakeChunk("s", "lex1", "parser parser crash"),
        MakeChunk("s", "lex2", "parser notes"),
        MakeChunk("s", "vec", "  completely\tdifferent words " + Words(30)),
    };
    ImportChunks("s", chunks);
    std::vector<ChunkEmbedding> embeddings = {
        {"lex1", "s", "v1", 2, {0.0f, 1.0f}, {}},
        {"lex2", "s", "v1", 2, {0.6f, 0.8f}, {}},
        {"vec", "s", "v1", 2, {1.0f, 0.0f}, {}},
    };
    ASSERT_TRUE(sqlite::UpsertChunkEmbeddings(store(), embeddings));
  }
  static std::string Words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += " w" + std::to_string(i);
    return out;
  }
  SearchOptions Fused(std::string version) {
    SearchOptions o;
    o.EmbeddingVersion = std::move(version);
    o.QueryVector = {1.0f, 0.0f};
    return o;
  }
};

TEST_F(FusedSearchTest, VectorOnlyHitsJoinTheRanking) {
  auto got = sqlite::SearchChunksWithOptions(store(), "parser", Fused(" v1 "));
  ASSERT_TRUE(got) << got.error().message();
  // "parser" is an exact query: lexical 1.0, vector 0.35. lex1 and lex2 rank
  // 1 and 2 by text; by vector vec, lex2, lex1.
  ASSERT_EQ(ChunkIDs(*got), (std::vector<std::string>{"lex1", "lex2", "vec"}));
  EXPECT_NEAR((*got)[0].Score, -(1.0 / 61 + 0.35 / 63), 1e-12);
  EXPECT_NEAR((*got)[1].Score, -(1.0 / 62 + 0.35 / 62), 1e-12);
  EXPECT_NEAR((*got)[2].Score, -(0.35 / 61), 1e-12);
  EXPECT_NE((*got)[0].Snippet.find("[parser]"), std::string::npos);
  const std::string& plain = (*got)[2].Snippet;
  EXPECT_EQ(plain, "completely different words" + Words(21));
  EXPECT_EQ(plain.find_first_of("[]"), std::string::npos);

  SearchOptions limited = Fused("v1");
  limited.Limit = 1;
  EXPECT_EQ(ChunkIDs(*sqlite::SearchChunksWithOptions(store(), "parser", limited)),
            std::vector<std::string>{"lex1"});
}

TEST_F(FusedSearchTest, WithoutStoredVectorsTheFullTextRankingStands) {
  auto plain = sqlite::SearchChunks(store(), "parser", 10);
  auto got = sqlite::SearchChunksWithOptions(store(), "parser", Fused("v2"));
  ASSERT_TRUE(plain && got);
  ASSERT_EQ(ChunkIDs(*got), ChunkIDs(*plain));
  EXPECT_DOUBLE_EQ((*got)[0].Score, (*plain)[0].Score);

  // A query vector of another length compares with nothing.
  SearchOptions other = Fused("v1");
  other.QueryVector = {1.0f, 0.0f, 0.0f};
  EXPECT_EQ(ChunkIDs(*sqlite::SearchChunksWithOptions(store(), "parser", other)), ChunkIDs(*plain));

  auto bad = sqlite::SearchChunksWithOptions(store(), "!!", Fused("v1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "query must contain at least one searchable token");
}

TEST_F(FusedSearchTest, DamagedVectorFailsTheSearch) {
  testing::ExecOrDie(store(), "UPDATE chunk_embeddings SET dimensions = 3 WHERE chunk_id = 'vec'");
  auto got = sqlite::SearchChunksWithOptions(store(), "parser", Fused("v1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "stored vector length 2 does not match dimensions 3");
}

TEST(SearchCandidateCountTest, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (auto [limit, want] : {std::pair<int64_t, int64_t>{1, 21},
                             {3, 23},
                             {5, 25},
                             {20, 80},
                             {50, 200},
                             {500, 200},
                             {kMax / 4 + 1, 200},
                             {kMax, 200}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(SearchCandidateCount(limit), want);
  }
}

}  // namespace
}  // namespace strovia::sqlite
