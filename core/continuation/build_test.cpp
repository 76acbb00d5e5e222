#include <gtest/gtest.h>

#include "core/continuation/continuation.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::continuation {
namespace {

using sqlite::testing::MakeChunk;
using sqlite::testing::MakeSession;

constexpr char kAWSKey[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kAWSMarker[] = "[REDACTED:aws_access_key]";

PackOptions Options(std::string goal, int64_t limit = 0, int64_t max_tokens = 0,
                    std::string project = "") {
  PackOptions o;
  o.Goal = std::move(goal);
  o.Limit = limit;
  o.MaxTokens = max_tokens;
  o.Project = std::move(project);
  return o;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_TRUE(store_);
  }

  void Import(schema::Session session, std::vector<schema::Chunk> chunks) {
    sqlite::SessionImport in;
    in.Session = std::move(session);
    in.Chunks = std::move(chunks);
    auto st = sqlite::ImportSession(*store_, in);
    ASSERT_TRUE(st) << st.error().message();
  }

  base::Result<ContinuationPack> Run(PackOptions options) {
    return Build(base::Context::Background(), store_.get(), options);
  }

  static std::vector<std::string> ChunkIDs(const ContinuationPack& pack) {
    std::vector<std::string> ids;
    for (const Item& item : pack.Items) ids.push_back(item.ChunkID);
    return ids;
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
};

TEST_F(BuildTest, ItemsAreCitedAndEveryArchiveTextIsRedacted) {
  schema::Session s = MakeSession("s1");
  s.SourceType = "claude_code";
  s.Title = std::string("deploy with ") + kAWSKey;
  s.ProjectPath = std::string("/work/") + kAWSKey;
  s.RepoRemote = std::string("https://example.com/") + kAWSKey;
  s.Branch = std::string("fix-") + kAWSKey;
  s.SourceSessionID = std::string("src-") + kAWSKey;
  s.AccountHint = "dev@example.com";
  s.Metadata = {{kAWSKey, std::string("value ") + kAWSKey}};
  schema::Chunk c =
      MakeChunk("s1", "c1", std::string("  uploader deploy uses ") + kAWSKey + " now  ", 3, 7);
  c.FilePaths = {std::string("keys/") + kAWSKey + ".txt", "src/upload.cc"};
  c.Commands = {std::string("aws --key ") + kAWSKey};
  Import(s, {c});

  auto pack = Run(Options("  uploader deploy \n"));
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->Goal, "uploader deploy");
  ASSERT_EQ(pack->Items.size(), 1u);
  const Item& item = pack->Items[0];
  EXPECT_EQ(item.Citation, "s1:3-7");
  EXPECT_EQ(item.SessionID, "s1");
  EXPECT_EQ(item.ChunkID, "c1");
  EXPECT_EQ(item.MsgStart, 3);
  EXPECT_EQ(item.MsgEnd, 7);
  EXPECT_EQ(item.SourceType, "claude_code");
  EXPECT_EQ(item.Snippet, std::string("[uploader] [deploy] uses ") + kAWSMarker + " now");
  EXPECT_EQ(item.FilePaths,
            (schema::TextList{std::string("keys/") + kAWSMarker + ".txt", "src/upload.cc"}));
  EXPECT_EQ(item.Commands, (schema::TextList{std::string("aws --key ") + kAWSMarker}));

  const schema::Session& got = item.Session;
  EXPECT_EQ(got.Title, std::string("deploy with ") + kAWSMarker);
  EXPECT_EQ(got.ProjectPath, std::string("/work/") + kAWSMarker);
  EXPECT_EQ(got.RepoRemote, std::string("https://example.com/") + kAWSMarker);
  EXPECT_EQ(got.Branch, std::string("fix-") + kAWSMarker);
  EXPECT_EQ(got.SourceSessionID, std::string("src-") + kAWSMarker);
  // Keys and the fields that are not free text are kept as stored.
  EXPECT_EQ(got.Metadata, (schema::StringMap{{kAWSKey, std::string("value ") + kAWSMarker}}));
  EXPECT_EQ(got.AccountHint, "dev@example.com");
  EXPECT_EQ(got.ID, "s1");
  EXPECT_EQ(got.UpdatedAt, s.UpdatedAt);

  ASSERT_EQ(pack->Sections.size(), 7u);
  EXPECT_TRUE(pack->BudgetNotes.empty());
  EXPECT_EQ(pack->NextPrompt,
            "Continue the goal below using only the cited Strovia context.\n\n"
            "Goal: uploader deploy\nCitations to preserve: s1:3-7");
  // Nothing rendered from the archive carries the secret; only the metadata
  // key, which is not shown, kept it.
  EXPECT_EQ(RenderMarkdown(*pack).find(kAWSKey), std::string::npos);
}

TEST_F(BuildTest, TheGoalItselfIsNotRedacted) {
  Import(MakeSession("s1"), {MakeChunk("s1", "c1", std::string("rotate ") + kAWSKey)});
  auto pack = Run(Options(std::string("rotate ") + kAWSKey));
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->Sections[0].Items[0].Text, std::string("rotate ") + kAWSKey);
  EXPECT_EQ(pack->Items[0].Snippet.find(kAWSKey), std::string::npos);
}

TEST_F(BuildTest, DefaultLimitIsFiveHitsBestFirst) {
  std::vector<schema::Chunk> chunks;
  for (int i = 0; i < 7; ++i) {
    chunks.push_back(
        MakeChunk("s1", "c" + std::to_string(i), "migration step " + std::to_string(i)));
  }
  Import(MakeSession("s1"), chunks);
  for (int64_t limit : {0, -3}) {
    SCOPED_TRACE(limit);
    auto pack = Run(Options("migration", limit, -1));
    ASSERT_TRUE(pack) << pack.error().message();
    EXPECT_EQ(pack->Items.size(), 5u);
    EXPECT_TRUE(pack->BudgetNotes.empty());
  }
  auto two = Run(Options("migration", 2));
  ASSERT_TRUE(two) << two.error().message();
  auto direct = sqlite::SearchChunks(*store_, "migration", 2);
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 2u);
  EXPECT_EQ(ChunkIDs(*two), (std::vector<std::string>{(*direct)[0].ChunkID, (*direct)[1].ChunkID}));
}

TEST_F(BuildTest, FallbackSearchesTheGoalsDistinctiveWords) {
  Import(MakeSession("s1"), {MakeChunk("s1", "c1", "the auth token refresh races the logout")});
  auto pack = Run(Options("please continue the work on auth"));
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(ChunkIDs(*pack), (std::vector<std::string>{"c1"}));
  // The pack keeps the goal as given, not the fallback query.
  EXPECT_EQ(pack->Goal, "please continue the work on auth");
}

// The goal as a whole finds nothing; any one of its words is enough for the
// fallback, and a chunk with more of them ranks first.
TEST_F(BuildTest, FallbackFindsChunksHoldingAnyOfSeveralWords) {
  Import(MakeSession("s1"), {MakeChunk("s1", "c1", "the login form rejects the password"),
                             MakeChunk("s1", "c2", "rotate the signing keys weekly"),
                             MakeChunk("s1", "c3", "login retries and session cookie expiry"),
                             MakeChunk("s1", "c4", "an unrelated note about lunch")});
  auto pack = Run(Options("fix login cookie rotation", 10));
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(ChunkIDs(*pack), (std::vector<std::string>{"c3", "c1"}));
  // A word of a path stays in its phrase: src/auth.go is not any chunk with "go".
  Import(MakeSession("s2"), {MakeChunk("s2", "c5", "edited src/auth.go to add the check"),
                             MakeChunk("s2", "c6", "go to the auth page then src")});
  auto path = Run(Options("revert src/auth.go zebra", 10));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ChunkIDs(*path), (std::vector<std::string>{"c5"}));
}

TEST_F(BuildTest, NoContextAndSearchErrors) {
  Import(MakeSession("s1"), {MakeChunk("s1", "c1", "the auth token refresh")});
  struct Case {
    std::string name;
    std::string goal;
    bool no_context;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"only stop words", "the and of", true,
       "no local context found for continuation pack for \"the and of\""},
      {"one word without hits", "zebra", true,
       "no local context found for continuation pack for \"zebra\""},
      {"fallback without hits", "zebra giraffe", true,
       "no local context found for continuation pack for \"zebra giraffe\""},
      {"no searchable token", "!!! ???", false, "query must contain at least one searchable token"},
      {"fallback without searchable token", "of ...", false,
       "query must contain at least one searchable token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pack = Run(Options(c.goal));
    ASSERT_FALSE(pack);
    EXPECT_EQ(base::Is(pack.error(), ErrNoLocalContext), c.no_context);
    EXPECT_EQ(pack.error().message(), c.message);
  }
}

TEST_F(BuildTest, RefusesMissingStoreBlankGoalAndCancelledContext) {
  auto no_store = Build(base::Context::Background(), nullptr, Options("auth"));
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().message(), "store is required");

  auto blank = Run(Options(" \t\n "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "goal is required");

  Import(MakeSession("s1"), {MakeChunk("s1", "c1", "auth flow")});
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = Build(ctx, store_.get(), Options("auth"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

TEST_F(BuildTest, ProjectFilterMatchesPathOrRemoteEitherWay) {
  schema::Session app = MakeSession("app");
  app.ProjectPath = "/home/u/App";
  schema::Session widget = MakeSession("widget");
  widget.RepoRemote = "git@github.com:Org/Widget.git";
  schema::Session other = MakeSession("other");
  other.ProjectPath = "/home/u/other";
  schema::Session bare = MakeSession("bare");
  Import(app, {MakeChunk("app", "c-app", "cache layer")});
  Import(widget, {MakeChunk("widget", "c-widget", "cache layer")});
  Import(other, {MakeChunk("other", "c-other", "cache layer")});
  Import(bare, {MakeChunk("bare", "c-bare", "cache layer")});

  struct Case {
    std::string project;
    std::vector<std::string> sessions;
  };
  const std::vector<Case> cases = {
      {"/home/u/app/src", {"app"}},                 // a subdirectory of the project
      {"WIDGET", {"widget"}},                       // a word of the remote, any case
      {" /home/u ", {"app", "other"}},              // a parent of both projects
      {"   ", {"app", "bare", "other", "widget"}},  // blank: no filter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    auto pack = Run(Options("cache", 10, 0, c.project));
    ASSERT_TRUE(pack) << pack.error().message();
    std::vector<std::string> got;
    for (const Item& item : pack->Items) got.push_back(item.SessionID);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.sessions);
  }

  auto none = Run(Options("cache", 10, 0, " nowhere"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoLocalContext));
  EXPECT_EQ(none.error().message(),
            "no local context found for continuation pack for project \" nowhere\"");
}

TEST_F(BuildTest, UnreadableSessionEndsTheBuild) {
  Import(MakeSession("s1"), {MakeChunk("s1", "c1", "cache layer")});
  sqlite::testing::ExecOrDie(*store_, "UPDATE sessions SET status = 'bogus' WHERE id = 's1'");
  auto want = store_->GetSession("s1");
  ASSERT_FALSE(want);
  for (std::string project : {"", "anything"}) {
    SCOPED_TRACE(project);
    auto pack = Run(Options("cache", 0, 0, project));
    ASSERT_FALSE(pack);
    EXPECT_FALSE(base::Is(pack.error(), ErrNoLocalContext));
    EXPECT_EQ(pack.error().message(), want.error().message());
  }
}

}  // namespace
}  // namespace strovia::continuation
