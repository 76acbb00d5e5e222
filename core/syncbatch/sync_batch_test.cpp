#include <regex>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/redact/redact.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/import.h"
#include "core/syncbatch/sync_batch.h"
#include "tests/support/clock.h"

namespace strovia::sqlite {
namespace {

// The view's JSON form, declared here independently of the store.
struct ViewJSON {
  std::vector<syncmodel::SessionRecord> Sessions;
  std::vector<syncmodel::MessageRecord> Messages;
  std::vector<syncmodel::ChunkRecord> Chunks;
  std::vector<syncmodel::RedactionFinding> RedactionFindings;
};
constexpr auto JsonFields(const ViewJSON*) {
  return std::tuple{json::Field{"sessions", &ViewJSON::Sessions},
                    json::Field{"messages", &ViewJSON::Messages},
                    json::Field{"chunks", &ViewJSON::Chunks},
                    json::Field{"redactionFindings", &ViewJSON::RedactionFindings}};
}

std::string WatermarkOf(std::string_view view_json) {
  base::Sha256Hasher h;
  h.Write(std::string_view("strovia-sync-view-v2\0", 21));
  h.Write(view_json);
  return "local:v3:sha256=" + base::HexEncode(h.Sum());
}

schema::RedactionFinding MakeQueueFinding(const std::string& session, const std::string& id,
                                          schema::StringMap metadata) {
  return testing::MakeFinding(session, id,
                              {.RuleID = "openai_key",
                               .Severity = "critical",
                               .Span = {3, 10},
                               .Status = "detected",
                               .CreatedAt = base::Time::Unix(1767348500),
                               .Metadata = std::move(metadata)});
}

class SyncQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::Open(":memory:", clock_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  Store& store() { return *store_; }

  void Import(const std::string& id, std::vector<schema::Message> messages = {},
              std::vector<schema::Chunk> chunks = {},
              std::vector<schema::RedactionFinding> findings = {},
              schema::StringMap metadata = {}) {
    SessionImport in;
    in.Session = testing::MakeSession(id);
    in.Session.Metadata = std::move(metadata);
    in.Messages = std::move(messages);
    in.Chunks = std::move(chunks);
    in.RedactionFindings = std::move(findings);
    in.Replace = true;
    auto st = sqlite::ImportSession(store(), in);
    ASSERT_TRUE(st) << st.error().message();
  }

  SyncQueueEntry PlanOne() {
    auto planned = sqlite::PlanSyncQueue(store());
    EXPECT_TRUE(planned) << planned.error().message();
    if (!planned || planned->size() != 1) {
      ADD_FAILURE() << "expected one entry";
      return {};
    }
    return (*planned)[0];
  }

  syncmodel::BatchRequest Build(const SyncQueueEntry& e, std::string_view client = "") {
    auto batch = sqlite::BuildSyncBatch(store(), e, client);
    EXPECT_TRUE(batch) << batch.error().message();
    return batch ? *batch : syncmodel::BatchRequest{};
  }

  std::string Watermark() {
    auto planned = sqlite::PlanSyncQueue(store());
    EXPECT_TRUE(planned) << planned.error().message();
    return planned && !planned->empty() ? (*planned)[0].Watermark : "";
  }

  testsupport::FakeClock clock_{base::Time::Unix(1767348000, 500000000)};
  std::unique_ptr<Store> store_;
};

TEST_F(SyncQueueTest, GoldenWatermarkOfOneSessionArchive) {
  schema::Message m = testing::MakeMessage("s1", 0, "hi <there>");
  schema::Chunk c = testing::MakeChunk("s1", "c1", "chunk & text", 0, 0);
  c.Symbols = {"main"};
  Import("s1", {m}, {c},
         {MakeQueueFinding("s1", "f1", {{"message_id", " s1:m0 "}, {"message_seq", "0"}})});

  const std::string view =
      R"({"sessions":[{"id":"s1","sourceType":"codex","sourceSessionId":"src-s1","title":"title s1",)"
      R"("status":"active","startedAt":"2026-01-02T10:00:00Z","updatedAt":"2026-01-02T10:16:40Z",)"
      R"("messageCount":0,"eventCount":0}],)"
      R"("messages":[{"id":"s1:m0","sessionId":"s1","seq":0,"role":"user","text":"hi \u003cthere\u003e",)"
      R"("createdAt":"2026-01-02T10:00:00Z"}],)"
      R"("chunks":[{"id":"c1","sessionId":"s1","type":"conversation","text":"chunk \u0026 text",)"
      R"("msgStart":0,"msgEnd":0,"symbols":["main"]}],)"
      R"("redactionFindings":[{"id":"f1","sessionId":"s1","messageId":"s1:m0","messageSeq":0,)"
      R"("ruleId":"openai_key","severity":"critical","spanStart":3,"spanEnd":10,"status":"detected",)"
      R"("createdAt":"2026-01-02T10:08:20Z"}]})";
  const SyncQueueEntry e = PlanOne();
  EXPECT_EQ(e.Watermark, WatermarkOf(view));
  // Pinned: the fingerprint is shared with the cloud and must never drift.
  EXPECT_EQ(e.Watermark,
            "local:v3:sha256=5f0beb9edc921d1d1d6b50bb86acbc6955dfb285551c214fd252c423e8223628");
  EXPECT_EQ(e.ID, "sync_" + base::HexEncode(base::Sha256(e.Watermark)).substr(0, 32));
  EXPECT_EQ(e.Status, "planned");
  EXPECT_EQ(e.RedactionGate, "ok");
  EXPECT_EQ(e.SessionCount, 1);
  EXPECT_EQ(e.ChunkCount, 1);
  EXPECT_EQ(e.FindingCount, 1);
  EXPECT_EQ(e.Metadata, (schema::StringMap{{"dry_run", "true"}}));
}

TEST_F(SyncQueueTest, StreamedWatermarkEqualsTheWholeViewEncoded) {
  Import("b",
         {testing::MakeMessage("b", 1, "password = 'abcdefghijklmnop' ok"),
          testing::MakeMessage("b", 0, "first")},
         {testing::MakeChunk("b", "cb2", "later", 1, 1), testing::MakeChunk("b", "cb1", "x", 0, 1)},
         {MakeQueueFinding("b", "f2", {}), MakeQueueFinding("b", "f1", {{"message_seq", "x"}})});
  Import("a", {testing::MakeMessage("a", 0, "alpha")});
  const SyncQueueEntry e = PlanOne();
  const syncmodel::BatchRequest batch = Build(e);
  ViewJSON view{batch.Sessions, batch.Messages, batch.Chunks, batch.RedactionFindings};
  auto text = json::Marshal(view);
  ASSERT_TRUE(text);
  EXPECT_EQ(e.Watermark, WatermarkOf(*text));
  // View order: sessions by id; messages by seq; chunks by first, last message, id.
  ASSERT_EQ(batch.Sessions.size(), 2u);
  EXPECT_EQ(batch.Sessions[0].ID, "a");
  ASSERT_EQ(batch.Messages.size(), 3u);
  EXPECT_EQ(batch.Messages[1].ID, "b:m0");
  EXPECT_EQ(batch.Messages[2].Text, "[REDACTED:sensitive_assignment]' ok");
  ASSERT_EQ(batch.Chunks.size(), 2u);
  EXPECT_EQ(batch.Chunks[0].ID, "cb1");
  ASSERT_EQ(batch.RedactionFindings.size(), 2u);
  EXPECT_EQ(batch.RedactionFindings[0].ID, "f1");
  EXPECT_FALSE(batch.RedactionFindings[0].MessageSeq.has_value());
}

TEST_F(SyncQueueTest, FreeTextsAreRedactedAndIdentifiersAreNot) {
  const std::string secret = "token=abcdefghijklmnopqrst";
  const std::string marker = "[REDACTED:sensitive_assignment]";
  SessionImport in;
  in.Session = testing::MakeSession("s1");
  in.Session.Title = "fix " + secret;
  in.Session.ProjectPath = "/p/" + secret;
  in.Session.Branch = secret;
  in.Session.AccountHint = secret;
  in.Session.RepoRemote = secret;
  in.Session.MachineID = "machine " + secret;
  in.Session.ContentHash = secret;
  schema::Chunk c = testing::MakeChunk("s1", "c1", "run " + secret);
  c.Commands = {"export " + secret, "ls"};
  c.FilePaths = {secret};
  in.Chunks = {c};
  ASSERT_TRUE(sqlite::ImportSession(store(), in));

  const syncmodel::BatchRequest b = Build(PlanOne());
  ASSERT_EQ(b.Sessions.size(), 1u);
  const syncmodel::SessionRecord& r = b.Sessions[0];
  EXPECT_EQ(r.Title, "fix " + marker);
  EXPECT_EQ(r.ProjectPath, "/p/" + marker);
  EXPECT_EQ(r.Branch, marker);
  EXPECT_EQ(r.AccountHint, marker);
  EXPECT_EQ(r.RepoRemote, marker);
  EXPECT_EQ(r.MachineID, "machine " + secret);
  EXPECT_EQ(r.ContentHash, secret);
  ASSERT_EQ(b.Chunks.size(), 1u);
  EXPECT_EQ(b.Chunks[0].Text, "run " + marker);
  EXPECT_EQ(b.Chunks[0].Commands, (std::vector<std::string>{"export " + marker, "ls"}));
  EXPECT_EQ(b.Chunks[0].FilePaths, (std::vector<std::string>{marker}));
  EXPECT_TRUE(b.Chunks[0].Symbols.empty());
}

// Ids leave as stored: an agent's session id is often random enough for
// the entropy rule, and two such sessions would reach the cloud under one
// id. Only a credential in an id (an MCP note named after a token) is taken
// out, by the credential rules alone, the same way wherever the id stands.
TEST_F(SyncQueueTest, IdsLeaveAsStoredButForACredential) {
  const std::string rollout = "019b7c2e-4f1a-7d3c-9e8b-5a6f2d1c0b9e-Zq7xK2pL9mV4nR8s";
  ASSERT_NE(redact::RedactStandard(rollout), rollout) << "the entropy rule takes this id";
  const std::string token = "ghp_q7kr2mx9vl4tn8wp3sy6zb1cd5fh0jk2ae7w";
  const std::string note = "import:note:" + token;
  const std::string note_shown = "import:note:[REDACTED:github_token]";
  for (const std::string& id : {rollout, note}) {
    SessionImport in;
    in.Session = testing::MakeSession(id);
    in.Session.SourceSessionID = id;
    in.Messages = {testing::MakeMessage(id, 0, "hello")};
    in.Chunks = {testing::MakeChunk(id, id + ":c0", "hello", 0, 0)};
    in.RedactionFindings = {MakeQueueFinding(id, id + ":f0", {{"message_id", id + ":m0"}})};
    ASSERT_TRUE(sqlite::ImportSession(store(), in));
  }

  const syncmodel::BatchRequest b = Build(PlanOne());
  ASSERT_EQ(b.Sessions.size(), 2u);
  ASSERT_EQ(b.Messages.size(), 2u);
  ASSERT_EQ(b.Chunks.size(), 2u);
  ASSERT_EQ(b.RedactionFindings.size(), 2u);
  // Sessions in id order: the rollout ("0...") before the note ("i...").
  const std::string shown[2] = {rollout, note_shown};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(shown[i]);
    EXPECT_EQ(b.Sessions[i].ID, shown[i]);
    EXPECT_EQ(b.Sessions[i].SourceSessionID, shown[i]);
    EXPECT_EQ(b.Messages[i].SessionID, shown[i]);
    EXPECT_EQ(b.Messages[i].ID, shown[i] + ":m0");
    EXPECT_EQ(b.Chunks[i].SessionID, shown[i]);
    EXPECT_EQ(b.Chunks[i].ID, shown[i] + ":c0");
    EXPECT_EQ(b.RedactionFindings[i].SessionID, shown[i]);
    EXPECT_EQ(b.RedactionFindings[i].ID, shown[i] + ":f0");
    EXPECT_EQ(b.RedactionFindings[i].MessageID, shown[i] + ":m0");
  }
}

TEST_F(SyncQueueTest, BatchShape) {
  schema::Session s = testing::MakeSession("s1");
  Import("s1", {}, {testing::MakeChunk("s1", "c1", "a<b")},
         {MakeQueueFinding("s1", "f0", {{"message_seq", "0"}}),
          MakeQueueFinding("s1", "f-3", {{"message_seq", " -3 "}})});
  const SyncQueueEntry e = PlanOne();

  struct Case {
    std::string client;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"", "local"}, {"   ", "local"}, {"  mac-1 ", "mac-1"}}) {
    EXPECT_EQ(Build(e, c.client).ClientID, c.want) << "client " << c.client;
  }
  const syncmodel::BatchRequest b = Build(e, "m");
  EXPECT_EQ(b.SourceType, "import");
  EXPECT_EQ(b.SourceWatermark, e.Watermark);
  EXPECT_EQ(b.IdempotencyKey, e.ID);
  EXPECT_EQ(b.PreviousServerWatermark, "");
  auto text = json::Marshal(b);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"messages\""), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("text":"a\u003cb")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("id":"f0","sessionId":"s1","messageSeq":0,)"), std::string::npos);
  EXPECT_NE(text->find(R"("id":"f-3","sessionId":"s1","messageSeq":-3,)"), std::string::npos);
  EXPECT_EQ(text->find("previousServerWatermark"), std::string::npos);

  // After an upload the cloud's watermark becomes the previous one.
  SyncQueueEntry uploaded = e;
  uploaded.Metadata["server_watermark"] = "srv-9";
  EXPECT_EQ(Build(uploaded).PreviousServerWatermark, "srv-9");
}

TEST_F(SyncQueueTest, NothingToPlan) {
  auto plan = [&] {
    auto got = sqlite::PlanSyncQueue(store());
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->size() : 99u;
  };
  EXPECT_EQ(plan(), 0u);
  Import("restored", {testing::MakeMessage("restored", 0, "x")}, {}, {},
         {{"restore_classification", "normalized"}});
  Import("local", {testing::MakeMessage("local", 0, "x")});
  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(store(), {"local"}));
  EXPECT_EQ(plan(), 0u);
  EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM sync_queue"), 0);
  // An empty classification is no classification.
  Import("kept", {}, {}, {}, {{"restore_classification", ""}});
  EXPECT_EQ(plan(), 1u);
}

TEST_F(SyncQueueTest, PlanningAgainReplacesAPlannedEntryAndKeepsAFinalOne) {
  Import("s1", {testing::MakeMessage("s1", 0, "x")});
  const SyncQueueEntry first = PlanOne();
  EXPECT_TRUE(std::regex_match(first.Watermark, std::regex("local:v3:sha256=[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(first.ID, std::regex("sync_[0-9a-f]{32}")));
  ASSERT_TRUE(sqlite::UpsertSyncQueueEntries(store(), {[&] {
                                               SyncQueueEntry e = first;
                                               e.Metadata["server_watermark"] = "old";
                                               return e;
                                             }()}));

  clock_.Advance(60 * base::kSecond);
  const SyncQueueEntry second = PlanOne();
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Watermark, first.Watermark);
  EXPECT_EQ(second.CreatedAt, clock_.Now());
  auto listed = sqlite::ListSyncQueueEntries(store(), 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Metadata, (schema::StringMap{{"dry_run", "true"}}));
  EXPECT_EQ((*listed)[0].CreatedAt, clock_.Now());

  ASSERT_TRUE(sqlite::MarkSyncQueueUploaded(store(), second, "srv-1", 7));
  clock_.Advance(60 * base::kSecond);
  const SyncQueueEntry third = PlanOne();
  EXPECT_EQ(third.Status, "uploaded");
  EXPECT_EQ(third.CreatedAt, second.CreatedAt);
  EXPECT_EQ(third.Metadata.at("server_watermark"), "srv-1");
  EXPECT_EQ(third.Metadata.at("applied_count"), "7");
  EXPECT_EQ(third.Metadata.at("dry_run"), "false");
  EXPECT_EQ(third.Metadata.at("uploaded_at"), "2026-01-02T10:01:00.5Z");
}

TEST_F(SyncQueueTest, ChangesThatReachTheViewMoveTheWatermark) {
  Import("s1", {testing::MakeMessage("s1", 0, "x")});
  Import("s2");
  const std::string base = Watermark();
  ASSERT_FALSE(base.empty());

  // Not carried: metadata other than restore_classification, artifacts.
  testing::ExecOrDie(store(),
                     "UPDATE sessions SET metadata = '{\"source_path\":\"/x\"}' WHERE id = 's1'");
  schema::Artifact a;
  a.ID = "art";
  a.SessionID = "s1";
  a.ContentHash = "sha256:00";
  a.CreatedAt = base::Time::Unix(1);
  ASSERT_TRUE(sqlite::UpsertArtifacts(store(), {a}));
  EXPECT_EQ(Watermark(), base);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"new message",
       [&] {
         testing::ExecOrDie(store(),
                            "INSERT INTO messages(id, session_id, seq, role, text, created_at) "
                            "VALUES('n', 's1', 5, 'user', 'y', '')");
       }},
      {"edited title",
       [&] {
         ASSERT_TRUE(store().UpdateSessionTitles({{"s2", "new title"}}));
       }},
      {"new finding",
       [&] {
         ASSERT_TRUE(sqlite::UpsertRedactionFindings(store(), {MakeQueueFinding("s1", "fn", {})}));
       }},
      {"newly excluded",
       [&] { ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(store(), {"s2"})); }},
  };
  std::set<std::string> seen = {base};
  for (const Case& c : cases) {
    c.change();
    const std::string now = Watermark();
    EXPECT_TRUE(seen.insert(now).second) << c.name << " left the watermark as it was";
  }
}

TEST_F(SyncQueueTest, BuildRefusesAViewChangedAfterPlanning) {
  Import("s1", {testing::MakeMessage("s1", 0, "x")});
  const SyncQueueEntry e = PlanOne();
  Import("s1", {testing::MakeMessage("s1", 0, "x"), testing::MakeMessage("s1", 1, "y")});
  auto batch = sqlite::BuildSyncBatch(store(), e, "");
  ASSERT_FALSE(batch);
  const std::string current = PlanOne().Watermark;
  EXPECT_EQ(batch.error().message(), "sync view changed after planning: planned \"" + e.Watermark +
                                         "\", current \"" + current + "\"");
}

TEST_F(SyncQueueTest, UpsertValidatesEveryEntryAndStoresAllOrNothing) {
  SyncQueueEntry good{"sync_a", "w", "planned", "ok", 1, 2, 3, {}, {}};
  struct Case {
    SyncQueueEntry bad;
    std::string want;
  };
  std::vector<Case> cases = {
      {{" ", "w", "planned", "ok", 0, 0, 0, {}, {}}, "validate sync queue entry 1: id is required"},
      {{"sync_b", "\t", "planned", "ok", 0, 0, 0, {}, {}},
       "validate sync queue entry 1: watermark is required"},
      {{"sync_b", "w", "Planned", "ok", 0, 0, 0, {}, {}},
       "validate sync queue entry 1: unsupported sync status \"Planned\""},
      {{"sync_b", "w", "planned", "OK", 0, 0, 0, {}, {}},
       "validate sync queue entry 1: unsupported redaction gate \"OK\""},
  };
  for (const Case& c : cases) {
    auto st = sqlite::UpsertSyncQueueEntries(store(), {good, c.bad});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM sync_queue"), 0);
  }
  ASSERT_TRUE(sqlite::UpsertSyncQueueEntries(store(), {good}));
  EXPECT_EQ(testing::QueryText(store(), "SELECT created_at FROM sync_queue"),
            "2026-01-02T10:00:00.500000000Z");
}

TEST_F(SyncQueueTest, RejectionAndListing) {
  SyncQueueEntry e{"sync_b", "w", "planned", "ok", 1, 0, 0, base::Time::Unix(100), {}};
  ASSERT_TRUE(sqlite::MarkSyncQueueRejected(store(), e, "  secret leaked \n"));
  ASSERT_TRUE(sqlite::UpsertSyncQueueEntries(
      store(), {{"sync_a", "w", "blocked", "blocked", 0, 0, 0, base::Time::Unix(100), {}},
                {"sync_c", "w", "planned", "ok", 0, 0, 0, base::Time::Unix(200), {}}}));
  testing::ExecOrDie(
      store(),
      "INSERT INTO sync_queue(id, watermark, status, redaction_gate, created_at, metadata) "
      "VALUES('sync_z', 'w', 'weird', 'gate', 'not a time', '[1]')");
  auto all = sqlite::ListSyncQueueEntries(store(), -1);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& x : *all) ids.push_back(x.ID);
  // "not a time" sorts after the digits of every real time text.
  EXPECT_EQ(ids, (std::vector<std::string>{"sync_z", "sync_c", "sync_a", "sync_b"}));
  EXPECT_TRUE((*all)[0].CreatedAt.IsZero());
  EXPECT_TRUE((*all)[0].Metadata.empty());
  EXPECT_EQ((*all)[0].Status, "weird");
  const SyncQueueEntry& rejected = (*all)[3];
  EXPECT_EQ(rejected.Status, "rejected");
  EXPECT_EQ(rejected.RedactionGate, "blocked");
  EXPECT_EQ(rejected.CreatedAt, base::Time::Unix(100));
  EXPECT_EQ(rejected.Metadata, (schema::StringMap{{"dry_run", "false"},
                                                  {"rejected_at", "2026-01-02T10:00:00.5Z"},
                                                  {"rejection_reason", "secret leaked"}}));
  auto two = sqlite::ListSyncQueueEntries(store(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace strovia::sqlite
