#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/importer/importer_testing.h"
#include "core/importer/internal.h"
#include "core/store/sqlite/tx_testing.h"
#include "core/store/tables/risk_events.h"

namespace strovia::importer::internal {
namespace {

base::Time At(int64_t sec) { return base::Time::Unix(sec); }

parsers::ParsedSession Parsed(const std::string& id) {
  parsers::ParsedSession p;
  p.Session.ID = id;
  p.Session.SourceType = "codex";
  p.Session.SourceSessionID = "src-" + id;
  p.Session.Status = "active";
  for (const std::string& mid : {id + ":m:1", id + "x:m:2", "pre-" + id + ":m:3"}) {
    schema::Message m;
    m.ID = mid;
    m.SessionID = id;
    p.Messages.push_back(m);
  }
  p.MessageMetadataUpdates.push_back({id + ":m:0", id, 0, {{"k", "v"}}});
  schema::Event e;
  e.ID = id + ":e:1";
  e.SessionID = id;
  e.MessageID = id + ":m:1";
  p.Events.push_back(e);
  return p;
}

TEST(ForceSessionIdentityTest, Cases) {
  const struct {
    std::string forced, forced_source, want_id, want_source;
    std::vector<std::string> want_message_ids;
  } cases[] = {
      // Nothing forced: a forced source session id alone is ignored.
      {" ", "other", "old", "src-old", {"old:m:1", "oldx:m:2", "pre-old:m:3"}},
      // Equal ids change nothing but the source session id.
      {"old", " s2 ", "old", "s2", {"old:m:1", "oldx:m:2", "pre-old:m:3"}},
      // Any leading old id is replaced, also one not followed by ":".
      {" new ", "", "new", "src-old", {"new:m:1", "newx:m:2", "pre-old:m:3"}},
  };
  for (const auto& c : cases) {
    parsers::ParsedSession p = Parsed("old");
    ImportOptions o;
    o.SessionID = c.forced;
    o.SourceSessionID = c.forced_source;
    ForceSessionIdentity(p, o);
    EXPECT_EQ(p.Session.ID, c.want_id) << c.forced;
    EXPECT_EQ(p.Session.SourceSessionID, c.want_source) << c.forced;
    for (size_t i = 0; i < p.Messages.size(); ++i) {
      EXPECT_EQ(p.Messages[i].ID, c.want_message_ids[i]) << c.forced;
    }
    if (c.want_id == "new") {
      EXPECT_EQ(p.Messages[2].SessionID, "new");
      EXPECT_EQ(p.MessageMetadataUpdates[0].ID, "new:m:0");
      EXPECT_EQ(p.MessageMetadataUpdates[0].SessionID, "new");
      EXPECT_EQ(p.Events[0].ID, "new:e:1");
      EXPECT_EQ(p.Events[0].MessageID, "new:m:1");
    }
  }
  // A parse without an id takes the forced one and rewrites nothing.
  parsers::ParsedSession empty = Parsed("");
  ImportOptions o;
  o.SessionID = "forced";
  ForceSessionIdentity(empty, o);
  EXPECT_EQ(empty.Session.ID, "forced");
  EXPECT_EQ(empty.Messages[0].ID, ":m:1");
}

TEST(AdoptTrackedSessionTest, RewritesOnlyIdsFollowedByAColon) {
  parsers::ParsedSession p = Parsed("old");
  schema::Session tracked;
  tracked.ID = "kept";
  tracked.SourceSessionID = "kept-src";
  AdoptTrackedSession(p, tracked);
  EXPECT_EQ(p.Session.ID, "kept");
  EXPECT_EQ(p.Session.SourceSessionID, "kept-src");
  EXPECT_EQ(p.Messages[0].ID, "kept:m:1");
  EXPECT_EQ(p.Messages[1].ID, "oldx:m:2");
  EXPECT_EQ(p.Messages[2].ID, "pre-old:m:3");
  for (const auto& m : p.Messages) EXPECT_EQ(m.SessionID, "kept");
  EXPECT_EQ(p.MessageMetadataUpdates[0].ID, "kept:m:0");
  EXPECT_EQ(p.Events[0].ID, "kept:e:1");
  EXPECT_EQ(p.Events[0].MessageID, "kept:m:1");

  // No tracked session, a tracked session without id, or equal ids: unchanged.
  schema::Session same;
  same.ID = "old";
  same.SourceSessionID = "other-src";
  for (const std::optional<schema::Session>& t :
       {std::optional<schema::Session>(), std::optional<schema::Session>(schema::Session{}),
        std::optional<schema::Session>(same)}) {
    parsers::ParsedSession q = Parsed("old");
    AdoptTrackedSession(q, t);
    EXPECT_EQ(q.Session.ID, "old");
    EXPECT_EQ(q.Session.SourceSessionID, "src-old");
    EXPECT_EQ(q.Messages[0].ID, "old:m:1");
  }
}

TEST(MergeExistingSessionTest, StoredValuesFillGapsAndWidenTheSpan) {
  schema::Session stored;
  stored.ID = "s";
  stored.StartedAt = At(100);
  stored.UpdatedAt = At(500);
  stored.Title = "Stored title";
  stored.ProjectPath = "/stored";
  stored.Branch = "main";
  stored.Metadata = {{"a", "stored"}, {"b", "stored"}};
  stored.MessageCount = 99;

  const struct {
    base::Time started, updated, want_started, want_updated;
  } spans[] = {
      {base::Time(), base::Time(), At(100), At(500)},
      {At(50), At(400), At(50), At(500)},
      {At(200), At(600), At(100), At(600)},
  };
  for (const auto& c : spans) {
    parsers::ParsedSession p = Parsed("s");
    p.Session.StartedAt = c.started;
    p.Session.UpdatedAt = c.updated;
    p.Session.Title = "";
    p.Session.Branch = "dev";
    p.Session.MessageCount = 3;
    p.Session.Metadata = {{"b", "parsed"}};
    MergeExistingSession(p, stored);
    EXPECT_EQ(p.Session.StartedAt, c.want_started);
    EXPECT_EQ(p.Session.UpdatedAt, c.want_updated);
    EXPECT_EQ(p.Session.Title, "Stored title");
    EXPECT_EQ(p.Session.ProjectPath, "/stored");
    EXPECT_EQ(p.Session.Branch, "dev");
    EXPECT_EQ(p.Session.MessageCount, 3);
    EXPECT_EQ(p.Session.Metadata, (schema::StringMap{{"a", "stored"}, {"b", "parsed"}}));
  }
  // A stored zero start never replaces a parsed one.
  schema::Session unstarted = stored;
  unstarted.StartedAt = base::Time();
  parsers::ParsedSession p = Parsed("s");
  p.Session.StartedAt = At(300);
  MergeExistingSession(p, unstarted);
  EXPECT_EQ(p.Session.StartedAt, At(300));
}

TEST(PersistParsedSessionTest, MetadataFallbacksAndNoPreservation) {
  testing::TempDir dir;
  auto store = testing::OpenStore(dir.File("strovia.db"));
  parsers::ParsedSession p = Parsed("s");
  p.Session.ContentHash = "sha256:parser";
  p.Session.Metadata = {{"source_name", "parser"}, {"parser_version", "stale"}};
  p.ParserVersion = "codex-v7";
  for (size_t i = 0; i < p.Messages.size(); ++i) {
    p.Messages[i].Seq = static_cast<int64_t>(i);
    p.Messages[i].Role = "user";
    p.Messages[i].Text = "";  // blank messages: no chunks
  }
  p.MessageMetadataUpdates.clear();
  p.Events[0].Type = "shell_command";
  p.Events[0].Command = "chmod -R 777 /";
  ImportOptions o;
  o.Path = dir.File("x.jsonl");
  o.SourceName = " Mine ";
  o.MachineID = "m1";
  o.AccountHint = "acct";
  o.ProjectPath = "/fallback";
  o.Metadata = {{"  ", "skipped"}, {" restored ", "yes"}};
  auto tx = sqlite::testing::BeginTx(*store, "test");
  ASSERT_TRUE(tx) << tx.error().message();
  PreparedChunks chunks = PrepareParsedSession(o, FullParsePlan(), p);
  auto r = WritePreparedSession(*tx, "codex", FullParsePlan(), "sha256w:x", /*raw_file=*/true, o, p,
                                chunks);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(r->Chunks, 0);
  EXPECT_EQ(r->Artifacts, 0);
  EXPECT_EQ(r->Timings.Snapshot, 0);
  EXPECT_EQ(r->Timings.Parse, 0);
  EXPECT_EQ(r->PrefixHash, "sha256w:x");
  auto s = store->GetSession("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ContentHash, "sha256:parser");
  EXPECT_EQ(s->MachineID, "m1");
  EXPECT_EQ(s->AccountHint, "acct");
  EXPECT_EQ(s->ProjectPath, "/fallback");
  EXPECT_EQ(s->Metadata,
            (schema::StringMap{
                {" restored ", "yes"}, {"parser_version", "codex-v7"}, {"source_name", "Mine"}}));
  auto events = sqlite::ListRiskEventsForSession(*store, "s");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_NE((*events)[0].Risk, "low");
  EXPECT_FALSE(std::filesystem::exists(dir.File("blobs")));
}

// A session long enough to be scanned by several threads: each chunk's
// findings are still its own text's (a secret found at every place it lies
// in a chunk, nothing where none lies), whichever thread scanned which text.
TEST(CutChunksTest, ALongSessionScannedOnSeveralThreadsKeepsEachChunksFindings) {
  schema::Session session;
  session.ID = "long";
  session.SourceType = "claude_code";
  std::vector<schema::Message> messages;
  const std::string filler(2000, 'w');
  size_t bytes = 0;
  for (int64_t i = 0; bytes < (size_t{3} << 19); ++i) {
    schema::Message m;
    m.ID = fmt::format("long:m:{:05}", i);
    m.SessionID = session.ID;
    m.Seq = i;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.CreatedAt = At(1000 + i);
    // Every seventh message holds a token of its own; the rest plain words.
    m.Text = i % 7 == 3
                 ? fmt::format(
                       "push to https://ghp_aB3dE5gH7jK9mN1pQ2sT4vW6yZ8c{:06}@github.com/o/r "
                       "then {}",
                       i, filler)
                 : fmt::format("step {} of the plan: {}", i, filler);
    bytes += m.Text.size();
    messages.push_back(std::move(m));
  }
  PreparedChunks cut = CutChunks(session, messages);
  ASSERT_GT(cut.Chunks.size(), 100u);
  ASSERT_EQ(cut.Secrets.size(), cut.Chunks.size());
  size_t with_secret = 0;
  for (size_t k = 0; k < cut.Chunks.size(); ++k) {
    const std::string& text = cut.Chunks[k].Text;
    std::vector<std::pair<int64_t, int64_t>> got, want;
    for (const redact::Finding& f : cut.Secrets[k]) got.emplace_back(f.Span.Start, f.Span.End);
    for (const redact::Finding& f : redact::StandardScanner().Scan(text)) {
      want.emplace_back(f.Span.Start, f.Span.End);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "chunk " << k;
    EXPECT_EQ(!got.empty(), text.find("ghp_") != std::string::npos) << "chunk " << k;
    with_secret += got.empty() ? 0 : 1;
  }
  EXPECT_GT(with_secret, 10u);
}

}  // namespace
}  // namespace strovia::importer::internal
