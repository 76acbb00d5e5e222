#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/realworld_testing.h"
#include "core/base/sql/sql.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/importer/internal.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/parsers/parser.h"
#include "core/store/tables/archive_digest_testing.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/risk_events.h"

namespace strovia::importer {
namespace {

using namespace testing;

constexpr char kClaudeSession[] = "7F1C2A9E-0B6D-4C1E-9A53-2D8E4B6F1A00";
const std::string kClaudeID = "claude_code:7f1c2a9e-0b6d-4c1e-9a53-2d8e4b6f1a00";
constexpr char kCodexThread[] = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// Rollout files are named by their file name.
const std::string kCodexID = std::string("codex:rollout-2026-01-05t10-00-00-") + kCodexThread;

// A Claude Code transcript of `turns` user/assistant pairs, the assistant
// running a command each time.
std::string ClaudeTurns(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    out += ClaudeUser(kClaudeSession, 2 * i, "Please check step " + std::to_string(i));
    out += ClaudeCommand(kClaudeSession, 2 * i + 1, "Checking step " + std::to_string(i),
                         i == 1 ? "rm -rf /" : "git status");
  }
  return out;
}

std::string CodexTurns(int from, int to) {
  std::string out = from == 0 ? CodexMeta(kCodexThread) : "";
  for (int i = from; i < to; ++i) {
    out += CodexMessage(3 * i + 1, "user", "Please build part " + std::to_string(i));
    out += CodexCommand(3 * i + 2, "call_" + std::to_string(i), i == 1 ? "rm -rf /" : "make build");
    out += CodexMessage(3 * i + 3, "assistant", "Built part " + std::to_string(i));
  }
  return out;
}

struct Agent {
  std::string type, file, session_id;
  std::string (*turns)(int, int);
};
const Agent kAgents[] = {
    {"claude_code", std::string(kClaudeSession) + ".jsonl", kClaudeID, ClaudeTurns},
    {"codex", std::string("rollout-2026-01-05T10-00-00-") + kCodexThread + ".jsonl", kCodexID,
     CodexTurns},
};

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = OpenStore(dir_.File("strovia.db")); }

  ImportOptions Options(const Agent& agent, const std::string& path) {
    ImportOptions o;
    o.SourceType = agent.type;
    o.Path = path;
    o.SourceName = " work ";
    o.AccountHint = "local";
    o.BlobDir = dir_.File("blobs");
    o.CodexTitles = std::make_shared<schema::StringMap>();
    return o;
  }
  // That `store` holds the session as one clean pass over copies a and b
  // (imported in that order) makes it, but for `allowed` and the chunks,
  // which are cut per pass as any resume cuts them. A stored message that
  // keeps the id it was stored under, where a clean import numbers it by
  // its place (`moves`), may differ in its ids.
  void ExpectAsOneCleanPass(sqlite::Store& store, TempDir& dir, const Agent& agent,
                            const std::string& a, const std::string& b, SessionDifferences allowed,
                            bool moves) {
    auto clean = OpenStore(dir.File("clean.db"));
    ASSERT_TRUE(Import(*clean, agent, a));
    ASSERT_TRUE(Import(*clean, agent, b));
    SessionView got = ReadSession(store, agent.session_id);
    SessionView want = ReadSession(*clean, agent.session_id);
    allowed.chunks_differ = true;
    if (moves) {
      allowed.message = {"ID"};
      allowed.event = {"ID", "MessageID"};
    }
    ExpectSameSession(got, want, allowed);
    if (!moves) {
      EXPECT_EQ(CoveredMessageIDs(got), CoveredMessageIDs(want));
    }
  }

  // Imports like the reconciler: with the state recorded from the last result.
  base::Result<ImportResult> Import(sqlite::Store& store, const Agent& agent,
                                    const std::string& path) {
    ImportOptions o = Options(agent, path);
    auto state = sqlite::IfFound(sqlite::GetImportState(store, agent.type, path));
    EXPECT_TRUE(state) << state.error().message();
    if (state && *state) o.ImportState = **state;
    auto r = ImportFile(base::Context::Background(), &store, o);
    if (r) {
      sqlite::ImportState next;
      next.SourceType = agent.type;
      next.SourcePath = path;
      next.ParserVersion = r->ParserVersion;
      next.ParseOffset = r->ParseOffset;
      next.PrefixHash = r->PrefixHash;
      next.SessionID = r->SessionID;
      EXPECT_TRUE(sqlite::UpsertImportState(store, next));
    }
    return r;
  }

  TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
};

TEST_F(ImportTest, FullImportStoresMessagesRatedEventsChunksAndRawSource) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.type);
    const std::string path = dir_.File(agent.type + "/" + agent.file);
    const std::string text = agent.turns(0, 3);
    WriteText(path, text);
    auto r = Import(*store_, agent, path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->SessionID, agent.session_id);
    EXPECT_EQ(r->SourceType, agent.type);
    EXPECT_EQ(r->Sessions, 1);
    EXPECT_EQ(r->Artifacts, 1);
    EXPECT_TRUE(r->Replace);
    EXPECT_EQ(r->ParseOffset, static_cast<int64_t>(text.size()));
    EXPECT_EQ(r->PrefixHash, internal::HashFileWindow(path, r->ParseOffset).value());
    EXPECT_EQ(r->ParserVersion, ParserVersionForPath(agent.type, path));
    EXPECT_GT(r->Timings.Parse, 0);
    EXPECT_GT(r->Timings.Snapshot, 0);
    EXPECT_GT(r->Timings.Store, 0);
    EXPECT_GT(r->Timings.Chunk, 0);
    EXPECT_EQ(r->Timings.Embed, 0);

    SessionView v = ReadSession(*store_, agent.session_id);
    EXPECT_EQ(static_cast<int64_t>(v.Messages.size()), r->Messages);
    EXPECT_EQ(v.Session.MessageCount, r->Messages);
    EXPECT_GE(r->Messages, 6);
    EXPECT_EQ(v.Session.MachineID, "machine_unconfigured");
    EXPECT_EQ(v.Session.Metadata["source_name"], "work");
    EXPECT_EQ(v.Session.Metadata["parser_version"], r->ParserVersion);
    EXPECT_EQ(v.Session.ProjectPath, "/home/dev/shop");

    std::set<std::string> risks;
    for (const auto& e : v.Events) {
      if (!e.Command.empty()) risks.insert(e.Command + "=" + e.Risk);
      EXPECT_FALSE(e.Risk.empty()) << e.ID;
    }
    EXPECT_TRUE(risks.count("rm -rf /=critical")) << fmt::format("{}", fmt::join(risks, ","));
    EXPECT_EQ(static_cast<int64_t>(v.Events.size()), r->Events);

    EXPECT_EQ(static_cast<int64_t>(v.Chunks.size()), r->Chunks);
    EXPECT_GT(r->Chunks, 0);

    auto artifact = sqlite::GetArtifact(*store_, agent.session_id + ":artifact:raw-source");
    ASSERT_TRUE(artifact);
    EXPECT_EQ(artifact->ContentHash, base::ContentHash(text));
    EXPECT_EQ(artifact->Bytes, static_cast<int64_t>(text.size()));
    EXPECT_EQ(artifact->Metadata["raw_mutable"], "true");
    EXPECT_EQ(v.Session.ContentHash, artifact->ContentHash);
    EXPECT_EQ(ReadText(artifact->LocalPath), text);
  }
}

// A transcript that grew resumes where it stopped, and the archive equals
// that of one full import of the whole file.
TEST_F(ImportTest, ResumedImportEqualsFullImport) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.type);
    const std::string path = dir_.File(agent.type + "/" + agent.file);
    WriteText(path, agent.turns(0, 2));
    ASSERT_TRUE(Import(*store_, agent, path));
    auto first = store_->GetSession(agent.session_id);
    ASSERT_TRUE(first);
    WriteText(path, agent.turns(2, 4), /*append=*/true);
    auto r = Import(*store_, agent, path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->Replace);
    EXPECT_EQ(r->SessionID, agent.session_id);
    EXPECT_EQ(r->Messages,
              ReadSession(*store_, agent.session_id).Session.MessageCount - first->MessageCount)
        << "only the new records are parsed";

    auto full_store = OpenStore(dir_.File(agent.type + "-full.db"));
    ASSERT_TRUE(Import(*full_store, agent, path));
    SessionView got = ReadSession(*store_, agent.session_id);
    SessionView want = ReadSession(*full_store, agent.session_id);

    SessionDifferences chunks_cut_apart;
    chunks_cut_apart.chunks_differ = true;
    ExpectSameSession(got, want, chunks_cut_apart);
    // Chunks are cut per import, so a conversation group may end at the
    // resume point; every message is still covered exactly as often.
    EXPECT_EQ(CoveredMessageIDs(got), CoveredMessageIDs(want));
    EXPECT_EQ(
        sqlite::GetArtifact(*store_, agent.session_id + ":artifact:raw-source")->ContentHash,
        sqlite::GetArtifact(*full_store, agent.session_id + ":artifact:raw-source")->ContentHash);
  }
}

TEST_F(ImportTest, UnchangedFileWritesNothing) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.type);
    const std::string path = dir_.File(agent.type + "/" + agent.file);
    WriteText(path, agent.turns(0, 2));
    auto first = Import(*store_, agent, path);
    ASSERT_TRUE(first);
    const int64_t revision = store_->SessionRevision().value();
    auto again = Import(*store_, agent, path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Sessions, 0);
    EXPECT_EQ(again->SessionID, agent.session_id);
    EXPECT_EQ(again->ParseOffset, first->ParseOffset);
    EXPECT_EQ(again->PrefixHash, first->PrefixHash);
    EXPECT_FALSE(again->Replace);
    EXPECT_EQ(store_->SessionRevision().value(), revision);
  }
}

TEST_F(ImportTest, RewrittenPrefixIsParsedInFull) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.type);
    const std::string path = dir_.File(agent.type + "/" + agent.file);
    WriteText(path, agent.turns(0, 3));
    ASSERT_TRUE(Import(*store_, agent, path));
    // Same length, one word changed inside the consumed part.
    std::string text = ReadText(path);
    const size_t at = text.find(" 1\"");
    ASSERT_NE(at, std::string::npos);
    text[at + 1] = 'X';
    WriteText(path, text);
    auto r = Import(*store_, agent, path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Replace);

    auto full_store = OpenStore(dir_.File(agent.type + "-rewritten.db"));
    ASSERT_TRUE(Import(*full_store, agent, path));
    SessionView got = ReadSession(*store_, agent.session_id);
    SessionView want = ReadSession(*full_store, agent.session_id);
    ASSERT_EQ(got.Messages.size(), want.Messages.size());
    for (size_t i = 0; i < got.Messages.size(); ++i) {
      EXPECT_EQ(got.Messages[i].Text, want.Messages[i].Text);
    }
    EXPECT_EQ(got.Chunks.size(), want.Chunks.size());
    EXPECT_EQ(got.Session.ContentHash, base::ContentHash(text));
  }
}

TEST_F(ImportTest, MalformedTranscriptLeavesTheArchiveUnchanged) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.type);
    const std::string path = dir_.File(agent.type + "/" + agent.file);
    WriteText(path, agent.turns(0, 2));
    ASSERT_TRUE(Import(*store_, agent, path));
    auto before = ReadSession(*store_, agent.session_id);
    const int64_t revision = store_->SessionRevision().value();

    const std::string broken = dir_.File(agent.type + "/broken.jsonl");
    WriteText(broken, agent.turns(0, 2) + "{not json\n" + agent.turns(2, 3));
    // Both a new file and the grown file fail, whatever the plan.
    WriteText(path, "{not json\n", /*append=*/true);
    for (const std::string& p : {broken, path}) {
      auto r = Import(*store_, agent, p);
      ASSERT_FALSE(r) << p;
      EXPECT_TRUE(parsers::IsMalformed(r.error())) << r.error().message();
    }
    EXPECT_EQ(store_->SessionRevision().value(), revision);
    auto after = ReadSession(*store_, agent.session_id);
    EXPECT_EQ(after.Messages.size(), before.Messages.size());
    EXPECT_EQ(after.Chunks.size(), before.Chunks.size());
  }
}

TEST_F(ImportTest, SubAgentTranscriptGetsItsOwnSession) {
  const Agent& claude = kAgents[0];
  const std::string main_path = dir_.File("proj/" + claude.file);
  WriteText(main_path, ClaudeTurns(0, 2));
  const std::string agent_path =
      dir_.File(std::string("proj/") + kClaudeSession + "/subagents/agent-a1b2c3.jsonl");
  WriteText(agent_path, ClaudeUser(kClaudeSession, 90, "Search the docs") +
                            ClaudeCommand(kClaudeSession, 91, "Searching", "rg docs"));
  ASSERT_TRUE(Import(*store_, claude, main_path));
  auto sub = Import(*store_, claude, agent_path);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->SessionID, kClaudeID + "/agent-a1b2c3");

  SessionView parent = ReadSession(*store_, kClaudeID);
  EXPECT_EQ(parent.Messages.size(), 4u);
  EXPECT_EQ(parent.Messages[0].Text, "Please check step 0");
  SessionView child = ReadSession(*store_, sub->SessionID);
  EXPECT_EQ(child.Session.SourceSessionID, std::string(kClaudeSession) + "/agent-a1b2c3");
  EXPECT_EQ(child.Session.Metadata["parent_session_id"], kClaudeID);
  ASSERT_EQ(child.Messages.size(), 2u);
  EXPECT_EQ(child.Messages[0].ID, sub->SessionID + ":message:0000");
  ASSERT_EQ(child.Events.size(), 1u);
  EXPECT_EQ(child.Events[0].MessageID, sub->SessionID + ":message:0001");

  // The sub-agent grows and resumes under its own id.
  WriteText(agent_path, ClaudeUser(kClaudeSession, 92, "And the tests"), /*append=*/true);
  auto grown = Import(*store_, claude, agent_path);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_FALSE(grown->Replace);
  EXPECT_EQ(ReadSession(*store_, sub->SessionID).Messages.size(), 3u);
  EXPECT_EQ(ReadSession(*store_, kClaudeID).Messages.size(), 4u);
}

class FakeEmbedder : public Embedder {
 public:
  int64_t Dimensions() const override { return 3; }
  base::Result<std::vector<Embedding>> EmbedTexts(
      const base::Context&, const std::vector<std::string>& texts) const override {
    std::vector<Embedding> out;
    for (const auto& t : texts) out.push_back({t, {float(t.size()), 1, 0}});
    if (short_by_one && !out.empty()) out.pop_back();
    if (during) std::exchange(during, nullptr)();
    if (!archive.empty()) {
      // Another writer of the archive takes its write lock now, or cannot.
      auto conn = sql::Connection::Open(archive);
      if (!conn || !conn->Exec("PRAGMA busy_timeout = 0") || !conn->Exec("BEGIN IMMEDIATE")) {
        ++under_lock;
      } else {
        (void)conn->Exec("ROLLBACK");
      }
    }
    return out;
  }
  std::string Version() const override { return "fake-v1"; }
  bool short_by_one = false;
  std::string archive;  // when set, counts the calls made while it is locked
  mutable int under_lock = 0;
  mutable std::function<void()> during;  // run at the next call
};

TEST_F(ImportTest, EmbeddingsWithAnEmbedder) {
  const Agent& agent = kAgents[1];
  const std::string path = dir_.File(agent.file);
  WriteText(path, agent.turns(0, 2));
  ImportOptions o = Options(agent, path);
  auto embedder = std::make_shared<FakeEmbedder>();
  embedder->archive = dir_.File("strovia.db");
  o.Embedder = embedder;
  auto r = ImportFile(base::Context::Background(), store_.get(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->Timings.Embed, 0);
  // Embedding may take long: no other writer waits for it.
  EXPECT_EQ(embedder->under_lock, 0);
  SessionView v = ReadSession(*store_, agent.session_id);
  ASSERT_FALSE(v.Chunks.empty());
  for (const auto& c : v.Chunks) {
    auto e = sqlite::GetChunkEmbedding(*store_, c.ID, "fake-v1");
    ASSERT_TRUE(e) << c.ID;
    EXPECT_EQ(e->Dimensions, 3);
    EXPECT_EQ(e->Vector[0], float(base::TrimSpace(c.Text).size()));
  }

  // A miscounting embedder fails the import, whose writes are undone with it.
  embedder->short_by_one = true;
  auto bad = ImportFile(base::Context::Background(), store_.get(), o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), fmt::format("embed chunks: got {} embeddings for {} chunks",
                                               v.Chunks.size() - 1, v.Chunks.size()));
}

// The chunks of a stored session are cut again from its rows before the
// lock is taken; rows another writer changed meanwhile are cut again, so
// the chunks always follow the messages stored.
TEST_F(ImportTest, RebuildChunksCutsBeforeTheLockFromTheRowsStored) {
  const Agent& agent = kAgents[1];
  const std::string path = dir_.File(agent.file);
  WriteText(path, agent.turns(0, 2));
  ASSERT_TRUE(ImportFile(base::Context::Background(), store_.get(), Options(agent, path)));
  auto embedder = std::make_shared<FakeEmbedder>();
  embedder->archive = dir_.File("strovia.db");
  for (bool grows : {false, true}) {
    SCOPED_TRACE(grows);
    if (grows) {
      embedder->during = [&] {
        WriteText(path, agent.turns(2, 4), /*append=*/true);
        auto grown = ImportFile(base::Context::Background(), store_.get(), Options(agent, path));
        ASSERT_TRUE(grown) << grown.error().message();
      };
    }
    auto rebuilt =
        RebuildChunks(base::Context::Background(), store_.get(), agent.session_id, embedder);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(embedder->under_lock, 0);
    SessionView v = ReadSession(*store_, agent.session_id);
    EXPECT_EQ(*rebuilt, static_cast<int64_t>(v.Chunks.size()));
    const std::string last = v.Messages.back().Text;
    EXPECT_TRUE(std::any_of(v.Chunks.begin(), v.Chunks.end(), [&](const schema::Chunk& c) {
      return c.Text.find(last) != std::string::npos;
    })) << last;
    for (const auto& c : v.Chunks) {
      EXPECT_TRUE(sqlite::GetChunkEmbedding(*store_, c.ID, "fake-v1")) << c.ID;
    }
  }
}

// The crash point stops the import after the session's rows, before its
// artifact row, chunks and commit: nothing of it is stored.
TEST_F(ImportTest, CrashPointAfterSessionImport) {
  const Agent& agent = kAgents[0];
  const std::string path = dir_.File(agent.file);
  WriteText(path, agent.turns(0, 2));
  const std::string db = dir_.File("crash.db");
  const std::string crash_dir = dir_.File("crash");
  { ASSERT_TRUE(OpenStore(db)); }

  CrashAt("importer.after_session_import", crash_dir, [&] {
    auto store = sqlite::Store::Open(db);
    if (!store) _exit(2);
    (void)ImportFile(base::Context::Background(), store->get(), Options(agent, path));
  });
  auto store = OpenStore(db);
  EXPECT_EQ(sqlite::IfFound(store->GetSession(agent.session_id)).value(), std::nullopt);
  auto stats = store->DiagnosticsStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Messages, 0);
  EXPECT_EQ(stats->Chunks, 0);
  EXPECT_EQ(sqlite::IfFound(sqlite::GetArtifact(*store, agent.session_id + ":artifact:raw-source"))
                .value(),
            std::nullopt);
}

}  // namespace
}  // namespace strovia::importer

namespace strovia::importer {
namespace {

// Real Claude Code sessions with their sub-agents' transcripts beside them:
// every file keeps a session of its own, whatever the import order.
// A copy read only to be united with others is parsed and settled exactly as
// one read to be written, its chunks left to be cut from the union.
TEST_F(ImportTest, AReadForTheUnionIsTheReadForAWriteWithoutItsChunks) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.type);
    const std::string path = dir_.File(agent.type + "/" + agent.file);
    WriteText(path, agent.turns(0, 3));
    const agents::Agent& reader = *agents::Find(agent.type);
    const std::string version = ParserVersionForPath(agent.type, path);
    auto cut = internal::PrepareTranscript(Options(agent, path), reader, version,
                                           internal::FullParsePlan());
    auto uncut = internal::PrepareTranscript(Options(agent, path), reader, version,
                                             internal::FullParsePlan(), /*cut=*/false);
    ASSERT_TRUE(cut) << cut.error().message();
    ASSERT_TRUE(uncut) << uncut.error().message();
    EXPECT_FALSE(cut->Chunks.Chunks.empty());
    EXPECT_TRUE(uncut->Chunks.Chunks.empty());
    EXPECT_TRUE(uncut->Chunks.Secrets.empty());
    const parsers::ParsedSession& a = cut->Parsed;
    const parsers::ParsedSession& b = uncut->Parsed;
    EXPECT_EQ(a.Session.ID, b.Session.ID);
    EXPECT_EQ(a.Session.Metadata, b.Session.Metadata);
    EXPECT_EQ(b.Session.Metadata.at("source_name"), "work");
    EXPECT_EQ(a.ParseOffset, b.ParseOffset);
    EXPECT_EQ(cut->PrefixHash, uncut->PrefixHash);
    ASSERT_EQ(a.Messages.size(), b.Messages.size());
    for (size_t i = 0; i < a.Messages.size(); ++i) {
      EXPECT_EQ(a.Messages[i].ID, b.Messages[i].ID);
      EXPECT_EQ(a.Messages[i].Text, b.Messages[i].Text);
      EXPECT_EQ(a.Messages[i].Metadata, b.Messages[i].Metadata);
    }
    ASSERT_EQ(a.Events.size(), b.Events.size());
    bool rated = false;
    for (size_t i = 0; i < a.Events.size(); ++i) {
      EXPECT_EQ(a.Events[i].ID, b.Events[i].ID);
      EXPECT_EQ(a.Events[i].Risk, b.Events[i].Risk);
      rated = rated || !b.Events[i].Risk.empty();
    }
    EXPECT_TRUE(rated) << "the events of a read for the union are rated too";
  }
}

// Once a copy's going is taken in, the session is this file's alone again:
// an append to it is read from where the last pass ended, not whole with
// the copies, and leaves what a clean import of the file leaves.
TEST_F(ImportTest, ACopyThatWentNoLongerMakesEveryAppendAWholeRead) {
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.type);
    const std::string a = dir_.File(agent.type + "/a/" + agent.file);
    const std::string b = dir_.File(agent.type + "/b/" + agent.file);
    WriteText(a, agent.turns(0, 3));
    WriteText(b, agent.turns(0, 3));
    ASSERT_TRUE(Import(*store_, agent, a));
    ASSERT_TRUE(Import(*store_, agent, b));
    ASSERT_TRUE(std::filesystem::remove(b));

    WriteText(a, agent.turns(0, 4));
    auto went = Import(*store_, agent, a);  // takes the going in
    ASSERT_TRUE(went) << went.error().message();
    for (int turns = 5; turns <= 6; ++turns) {
      WriteText(a, agent.turns(0, turns));
      auto r = Import(*store_, agent, a);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->Replace) << "after " << turns << " turns";
    }

    auto clean = OpenStore(dir_.File(agent.type + "-clean.db"));
    ASSERT_TRUE(Import(*clean, agent, a));
    SessionView got = ReadSession(*store_, agent.session_id);
    SessionView want = ReadSession(*clean, agent.session_id);
    SessionDifferences chunks_cut_apart;
    chunks_cut_apart.chunks_differ = true;  // cut per pass, as any resume cuts them
    ExpectSameSession(got, want, chunks_cut_apart);
    EXPECT_EQ(CoveredMessageIDs(got), CoveredMessageIDs(want));

    // The file put back is a copy again once it is read: what it alone
    // holds comes back, and a later pass over either keeps it.
    WriteText(a, agent.turns(0, 7));
    WriteText(b, agent.turns(0, 8));
    auto back = Import(*store_, agent, b);
    ASSERT_TRUE(back) << back.error().message();
    WriteText(a, agent.turns(0, 7) + agent.turns(8, 9));
    auto after = Import(*store_, agent, a);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(ReadSession(*store_, agent.session_id).Session.MessageCount,
              want.Session.MessageCount + 3 * 2);  // three turns of two messages
  }
}

// A line added to one copy of a session several files hold is read from
// where the last pass ended, as for a file without copies, where the union
// of the copies would add it after every stored row; anywhere else the
// session is derived from its copies whole. Either way it ends as a clean
// import of the copies leaves it.
TEST_F(ImportTest, ALineAddedWhereTheUnionEndsIsReadAsALine) {
  // A change to one copy: the turns [from, to) added to it (or, `rewrite`,
  // all it holds), then, unless `quiet`, that copy imported.
  struct Change {
    char copy;
    int from, to;
    bool quiet = false;
    bool rewrite = false;
  };
  struct Case {
    std::string name;
    int a, b;  // the turns each copy starts with
    std::vector<Change> changes;
    bool resumed;  // whether the last import only reads its new lines
    // A stored message keeps the id it was stored under, where a clean
    // import numbers it by its place.
    bool moves = false;
  };
  // Copy b comes after copy a in the union's order (by path). Where both
  // start alike, the second import is of a file the session's one copy
  // holds byte for byte.
  const std::vector<Case> cases = {
      {"added to the copy that comes last", 3, 3, {{'b', 3, 4}, {'b', 4, 6}}, true},
      {"added to a copy ahead of the other", 3, 5, {{'b', 5, 6}}, true},
      {"added to the copy that comes first", 3, 3, {{'a', 3, 4}, {'a', 4, 5}}, true},
      {"added to the first copy, the other its beginning", 5, 3, {{'a', 5, 6}}, true},
      // Lines the other copy holds already: nothing to add, read as a line.
      {"added to the first copy, the other ahead of it", 3, 5, {{'a', 3, 4}}, true},
      {"added to the first copy, the other forked", 3, 3, {{'b', 7, 8}, {'a', 3, 4}}, false, true},
      {"added to the first copy, the other shorter but forked",
       5,
       3,
       {{'b', 7, 8}, {'a', 5, 6}},
       false,
       true},
      {"added to the last copy, lines the other holds", 4, 3, {{'b', 3, 4}}, true},
      // Both grew: what each grew by is read, not either whole. The clean
      // import reads a first, whose later turn keeps the id it took there.
      {"added to the last copy, the other grown since",
       3,
       3,
       {{'a', 7, 8, true}, {'b', 3, 5}},
       true,
       true},
      {"a copy cut back to the bytes of the other", 5, 3, {{'a', 0, 3, false, true}}, false},
  };
  for (const Agent& agent : kAgents) {
    for (const Case& c : cases) {
      SCOPED_TRACE(agent.type + ": " + c.name);
      TempDir dir;
      const std::string a = dir.File("a/" + agent.file), b = dir.File("b/" + agent.file);
      WriteText(a, agent.turns(0, c.a));
      WriteText(b, agent.turns(0, c.b));
      auto store = OpenStore(dir.File("strovia.db"));
      ASSERT_TRUE(Import(*store, agent, a));
      ASSERT_TRUE(Import(*store, agent, b));
      base::Result<ImportResult> last = ImportResult{};
      for (const Change& change : c.changes) {
        const std::string& path = change.copy == 'a' ? a : b;
        WriteText(path, agent.turns(change.from, change.to), /*append=*/!change.rewrite);
        if (change.quiet) continue;
        last = Import(*store, agent, path);
        ASSERT_TRUE(last) << last.error().message();
      }
      // A Codex command is an event of no message, which only a whole read
      // of the copies places.
      if (agent.type == "claude_code") {
        EXPECT_EQ(!last->Replace, c.resumed);
      }

      SessionDifferences allowed;
      // The session names the file written last, and its hash.
      if (c.changes.back().copy != 'b') allowed.session = {"Metadata", "ContentHash"};
      // A session keeps the latest time it has held.
      if (c.changes.back().rewrite) allowed.session.push_back("UpdatedAt");
      ExpectAsOneCleanPass(*store, dir, agent, a, b, allowed, c.moves);
    }
  }
}

// A Claude Code transcript whose turns are long enough that a copy read on
// from its known end reads again only its last lines, not the session.
std::string LongClaudeTurns(int from, int to) {
  std::string out;
  const std::string pad(1500, 'x');
  for (int i = from; i < to; ++i) {
    out += ClaudeUser(kClaudeSession, 2 * i, "Please check step " + std::to_string(i) + pad);
    out += ClaudeCommand(kClaudeSession, 2 * i + 1, "Checking step " + std::to_string(i) + pad,
                         "git status");
  }
  return out;
}

TEST_F(ImportTest, GrownCopiesOfALongSessionAreReadFromWhereTheyTieIn) {
  // A session of 40 turns (80 messages) in two copies, a and b; each case
  // appends lines to them and imports a, then b, as a pass does. Where the
  // lines the copies grew by tie into the session's last stored rows, only
  // those rows are read with what the copies add; the session is then what
  // one clean pass over both copies makes of it.
  const Agent& agent = kAgents[0];
  // A line the session holds already, sent again.
  const std::string resent = ClaudeUser(kClaudeSession, 6, "Please check step 3");
  // A line of a new message dated before the session's last rows.
  std::string early = ClaudeUser(kClaudeSession, 8, "A late reply");
  early.replace(early.find("\"u-8\""), 5, "\"u-late\"");
  // A new message dated between the turns 40 and 41.
  std::string between = ClaudeUser(kClaudeSession, 81, "Between the turns");
  between.replace(between.find("\"u-81\""), 6, "\"u-between\"");
  between.replace(between.find(".000Z"), 5, ".500Z");
  struct Case {
    std::string name;
    std::string to_a, to_b;
    bool from_tie;  // whether the passes read the stored rows from the tie only
    // What each copy holds beyond the 40 turns before the case: the union
    // of the two written, as a pass writes it, before their lines are added.
    std::string had_a = LongClaudeTurns(50, 51), had_b = LongClaudeTurns(50, 51);
    // A stored message keeps the id it was stored under, where a clean
    // import numbers it by its place.
    bool moves = false;
  };
  const std::vector<Case> cases = {
      {"both grew by the same turns", LongClaudeTurns(40, 42), LongClaudeTurns(40, 42), true},
      {"one grew", LongClaudeTurns(40, 41), "", true},
      {"the other grew", "", LongClaudeTurns(40, 41), true},
      {"each grew by turns of its own", LongClaudeTurns(40, 41), LongClaudeTurns(41, 43), true},
      {"one grew by a message dated before the last rows", early, "", true},
      // The message is the session's own: its place lies before the rows
      // the tails tie into, which only the session whole tells.
      {"one grew by a line the session holds", resent, LongClaudeTurns(40, 41), false},
      {"both grew by a line the session holds", LongClaudeTurns(40, 41) + resent,
       LongClaudeTurns(40, 41) + resent, false},
      // The copies held a turn each; the one adds a message that goes
      // between them.
      {"one grew by a message between the rows of the other", between, "", false,
       LongClaudeTurns(40, 41), LongClaudeTurns(41, 42), true},
      // The turn b held alone was stored under the id b's read gave it,
      // where a clean import numbers it by its place after a's.
      {"each held a turn of its own and grew after it", LongClaudeTurns(42, 43),
       LongClaudeTurns(43, 44), true, LongClaudeTurns(40, 41), LongClaudeTurns(41, 42), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string a = dir.File("a/" + agent.file), b = dir.File("b/" + agent.file);
    WriteText(a, LongClaudeTurns(0, 40));
    WriteText(b, LongClaudeTurns(0, 40));
    auto store = OpenStore(dir.File("strovia.db"));
    ASSERT_TRUE(Import(*store, agent, a));
    ASSERT_TRUE(Import(*store, agent, b));
    // Lines added to each, so that the union record stands for both copies.
    WriteText(a, c.had_a, /*append=*/true);
    WriteText(b, c.had_b, /*append=*/true);
    ASSERT_TRUE(Import(*store, agent, a));
    ASSERT_TRUE(Import(*store, agent, b));
    const int64_t stored = store->GetSession(agent.session_id)->MessageCount;

    WriteText(a, c.to_a, /*append=*/true);
    WriteText(b, c.to_b, /*append=*/true);
    const int64_t before = internal::StoredMessagesUnited();
    for (const std::string& path : {a, b}) {
      auto r = Import(*store, agent, path);
      ASSERT_TRUE(r) << r.error().message();
    }
    const int64_t read = internal::StoredMessagesUnited() - before;
    if (c.from_tie) {
      EXPECT_GT(read, 0);
      EXPECT_LT(read, stored / 2);
    } else {
      EXPECT_GE(read, stored);
    }

    SessionDifferences allowed;
    allowed.session = {"Metadata", "ContentHash"};
    ExpectAsOneCleanPass(*store, dir, agent, a, b, allowed, c.moves);
  }
}

TEST(RealWorldImportTest, SubAgentsNeverOverwriteTheirSession) {
  STROVIA_REQUIRE_REALWORLD();
  const std::string dir = std::string(STROVIA_REALWORLD_DIR) +
                          "/claude_code/codemie-write-edit-bash-flat-agents/-tmp-private";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real-world transcripts";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u);

  TempDir tmp;
  std::map<std::string, int64_t> alone;  // session id -> messages when imported alone
  for (size_t i = 0; i < files.size(); ++i) {
    auto store = OpenStore(tmp.File("alone-" + std::to_string(i) + ".db"));
    ImportOptions o;
    o.SourceType = "claude_code";
    o.Path = files[i];
    auto r = ImportFile(base::Context::Background(), store.get(), o);
    ASSERT_TRUE(r) << files[i] << ": " << r.error().message();
    EXPECT_TRUE(alone.emplace(r->SessionID, r->Messages).second) << "shared id " << r->SessionID;
  }
  for (bool reversed : {false, true}) {
    auto store = OpenStore(tmp.File(reversed ? "reversed.db" : "together.db"));
    std::vector<std::string> order = files;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const std::string& f : order) {
      ImportOptions o;
      o.SourceType = "claude_code";
      o.Path = f;
      ASSERT_TRUE(ImportFile(base::Context::Background(), store.get(), o));
    }
    for (const auto& [id, messages] : alone) {
      EXPECT_EQ(static_cast<int64_t>(store->ListMessages(id).value().size()), messages) << id;
    }
  }
}

}  // namespace
}  // namespace strovia::importer

namespace strovia::importer {
namespace {

TEST(MemoryFileImportTest, MarkdownGoesToTheMemoryParserWhateverTheType) {
  TempDir dir;
  auto store = OpenStore(dir.File("strovia.db"));
  const std::string md = dir.File(".claude/projects/-home-dev-shop/memory/NOTES.MD");
  WriteText(md, "# Build notes\n\nRun make before pushing.\n");
  ImportOptions o;
  o.SourceType = "claude";
  o.Path = md;
  auto r = ImportFile(base::Context::Background(), store.get(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ParserVersion, "agent_memory-v1");
  EXPECT_EQ(r->Sessions, 1);
  EXPECT_TRUE(r->Replace);
  EXPECT_EQ(r->Redactions, 0);
  EXPECT_EQ(store->GetSession(r->SessionID).value().Metadata["parser_version"], "agent_memory-v1");

  o.SourceType = "cline";
  auto refused = ImportFile(base::Context::Background(), store.get(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "native memory does not support source \"cline\"");
}

}  // namespace
}  // namespace strovia::importer

namespace strovia::importer {
namespace {

// The whole-file parsers are reached through their source types, and their
// events are rated like every other.
TEST(WholeFileImportTest, ClineCursorAndPi) {
  TempDir dir;
  auto store = OpenStore(dir.File("strovia.db"));
  const struct {
    std::string type, name, text, version;
  } cases[] = {
      {"pi", "pi/s.jsonl",
       "{\"type\":\"session\",\"id\":\"p1\",\"timestamp\":1772000000,\"cwd\":\"/srv/app\"}\n"
       "{\"type\":\"message\",\"timestamp\":1772000001,\"message\":{\"role\":\"user\",\"content\":"
       "\"run the tests\"}}\n"
       "{\"type\":\"message\",\"timestamp\":1772000002,\"message\":{\"role\":\"bash_execution\","
       "\"command\":\"rm -rf /\",\"output\":\"\",\"exitCode\":0}}\n",
       "pi-v1"},
      {"Cursor", "cursor/export.json",
       "{\"messages\":[{\"role\":\"user\",\"text\":\"hello\"},{\"role\":\"assistant\",\"text\":"
       "\"running\",\"terminal\":{\"command\":\"rm -rf /\"}}]}",
       "cursor-v2"},
      {"cline", "cline/task.messages.json",
       "{\"version\":1,\"sessionId\":\"t1\",\"messages\":[{\"id\":\"m1\",\"role\":\"user\","
       "\"content\":\"hello\"},{\"id\":\"m2\",\"role\":\"assistant\",\"content\":[{\"type\":"
       "\"tool_use\",\"id\":\"c1\",\"name\":\"execute_command\",\"input\":{\"command\":\"rm -rf "
       "/\"}}]}]}",
       "cline-v1"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File(c.name);
    WriteText(path, c.text);
    ImportOptions o;
    o.SourceType = c.type;
    o.Path = path;
    auto r = ImportFile(base::Context::Background(), store.get(), o);
    ASSERT_TRUE(r) << c.type << ": " << r.error().message();
    EXPECT_EQ(r->ParserVersion, c.version);
    EXPECT_EQ(r->Sessions, 1);
    EXPECT_TRUE(r->Replace);
    EXPECT_GE(r->Messages, 1) << c.type;
    auto risky = sqlite::ListRiskEventsForSession(*store, r->SessionID);
    ASSERT_TRUE(risky);
    ASSERT_EQ(risky->size(), 1u) << c.type;
    EXPECT_EQ((*risky)[0].Risk, "critical");
  }
}

// A whole parse made before another writer imported the grown file is not
// written over that writer's rows: the writing transaction sees the file's
// import state moved and parses again.
TEST(WholeParseTest, AParseOlderThanTheArchiveIsMadeAgain) {
  STROVIA_REQUIRE_REALWORLD();
  const std::string real =
      std::string(STROVIA_REALWORLD_DIR) + "/claude_code/codemie-incremental-append";
  TempDir dir;
  const std::string path = dir.File("3fb74381-1bf4-475e-8c6f-442d872b1bcf.jsonl");
  const agents::Agent& claude = *agents::Find("claude_code");
  ImportOptions o;
  o.SourceType = "claude_code";
  o.Path = path;
  const std::string version = ParserVersionForPath("claude_code", path);

  WriteText(path, ReadText(real + "/turn-2.jsonl"));
  auto clean_store = OpenStore(dir.File("clean.db"));
  ASSERT_TRUE(ImportFile(base::Context::Background(), clean_store.get(), o));
  const auto clean = sqlite::testing::ArchiveDigest(*clean_store);

  WriteText(path, ReadText(real + "/turn-1.jsonl"));
  auto store = OpenStore(dir.File("archive.db"));
  ASSERT_TRUE(ImportFile(base::Context::Background(), store.get(), o));
  auto plan = internal::PlanImport(*store, "claude_code", version, o);
  ASSERT_TRUE(plan) << plan.error().message();
  auto old = internal::PrepareTranscript(o, claude, version, *plan);
  ASSERT_TRUE(old) << old.error().message();
  WriteText(path, ReadText(real + "/turn-2.jsonl"));
  ASSERT_TRUE(ImportFile(base::Context::Background(), store.get(), o));  // the other writer
  internal::TranscriptUnit unit(base::Context::Background(), claude, version, o);
  unit.write().Given(std::move(*old));
  base::Status written = sqlite::Commit(*store, unit);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(unit.Result().Messages, 26);
  sqlite::testing::ExpectSameArchive(sqlite::testing::ArchiveDigest(*store), clean);
}

}  // namespace
}  // namespace strovia::importer
