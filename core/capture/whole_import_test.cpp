// A pass writes each file's result whole: a crash at any commit point of the
// import, a second importer of the same grown transcript, and a partial copy
// of a transcript beside its original all end, after a normal pass, in the
// archive a clean pass gives.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/agents/agents.h"
#include "core/base/files.h"
#include "core/base/realworld_testing.h"
#include "core/capture/reconcile_testing.h"
#include "core/capture/reconciler.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/importer/internal.h"
#include "core/store/tables/archive_digest_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import_state.h"

namespace strovia::capture {
namespace {

using WholeDigest = std::map<std::string, std::string>;

const std::string kWholeRealWorld = STROVIA_REALWORLD_DIR;
const std::string kClaudeAppend = kWholeRealWorld + "/claude_code/codemie-incremental-append";
const std::string kCodexAppend = kWholeRealWorld + "/codex/codemie-incremental-append";

std::string WholeRead(const std::string& path) {
  auto bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes.value_or("");
}

// A home of Claude Code and Codex transcripts that grow between two passes:
// the real appended ones, and small ones of each agent (so that a pass
// writes several files together).
class WholeGrowingHome {
 public:
  WholeGrowingHome() { Write(0); }

  // Stage 0: the first turn of every transcript; stage 1: each grown.
  void Write(int stage) {
    const std::string turn = stage == 0 ? "/turn-1.jsonl" : "/turn-2.jsonl";
    dir_.Write("claude/projects/-home-dev-app/3fb74381-1bf4-475e-8c6f-442d872b1bcf.jsonl",
               WholeRead(kClaudeAppend + turn));
    dir_.Write(
        "codex/sessions/2026/05/12/rollout-2026-05-12T10-00-00-a1b2c3d4-e5f6-7890-abcd-"
        "ef1234567890.jsonl",
        WholeRead(kCodexAppend + turn));
    for (int n = 1; n <= 3; ++n) {
      const std::string session = fmt::format("0f0e0d0c-0000-4000-8000-00000000000{}", n);
      std::string claude;
      for (int i = 1; i <= 3 + 2 * stage; ++i) {
        claude += i % 2
                      ? importer::testing::ClaudeUser(session, i, fmt::format("ask {} of {}", i, n))
                      : importer::testing::ClaudeCommand(session, i, fmt::format("run {}", i),
                                                         fmt::format("make test-{}", i));
      }
      dir_.Write(fmt::format("claude/projects/-home-dev-app/{}.jsonl", session), claude);
      dir_.Write(fmt::format("codex/sessions/2026/01/05/rollout-2026-01-05T10-00-00-{}.jsonl",
                             testing::ThreadID(n)),
                 testing::CodexRollout(n, 2 + 3 * stage));
    }
  }

  Reconciler For(sqlite::Store* store, int threads) const {
    Reconciler r;
    r.Store = store;
    r.Sources = {SourceConfig{"claude_code", dir_.Path("claude/projects"), "", "", ""},
                 SourceConfig{"codex", dir_.Path("codex/sessions"), "", "", ""}};
    r.Now = [] { return base::Time::Unix(1'800'000'000); };
    r.ImportThreads = threads;
    return r;
  }

  std::string Path(std::string_view rel) const { return dir_.Path(rel); }

 private:
  testing::TempDir dir_;
};

ReconcileSummary WholePass(sqlite::Store* store, const Reconciler& r) {
  ReconcileResult result = r.Reconcile(base::Context::Background());
  EXPECT_TRUE(result.Status) << result.Status.error().message();
  for (const FileError& e : result.Summary.Errors)
    ADD_FAILURE() << e.Path << ": " << e.Err.message();
  (void)store;
  return result.Summary;
}

std::unique_ptr<sqlite::Store> WholeOpen(const std::string& path) {
  auto store = sqlite::Store::Open(path);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// A whole parse groups into one chunk what a resume cut apart: the writers
// that parse whole are compared by what each message's chunks are.
constexpr auto kPerMessage = sqlite::testing::Chunks::kPerMessage;

// The archive after a pass over the first turns and one over the grown ones.
WholeDigest WholeCleanArchive(const std::string& db, int threads,
                              sqlite::testing::Chunks chunks = sqlite::testing::Chunks::kAsCut) {
  WholeGrowingHome home;
  auto store = WholeOpen(db);
  WholePass(store.get(), home.For(store.get(), threads));
  home.Write(1);
  WholePass(store.get(), home.For(store.get(), threads));
  return sqlite::testing::ArchiveDigest(*store, chunks);
}

TEST(WholeImport, ACrashAtAnyCommitPointIsRedoneByTheNextPass) {
  STROVIA_REQUIRE_REALWORLD();
  testing::TempDir dir;
  const char* points[] = {"sqlite.import_session.after_session_row",
                          "importer.after_session_import", "capture.after_import_before_watermark",
                          "importer.before_commit"};
  // One thread imports file by file; four write the small files in groups.
  for (int threads : {1, 4}) {
    const WholeDigest clean =
        WholeCleanArchive(dir.Path(fmt::format("clean-{}.db", threads)), threads);
    ASSERT_EQ(clean.size(), 8u);
    for (const char* point : points) {
      SCOPED_TRACE(fmt::format("{} with {} threads", point, threads));
      const std::string db = dir.Path(fmt::format("{}-{}.db", point, threads));
      WholeGrowingHome home;
      {
        auto store = WholeOpen(db);
        WholePass(store.get(), home.For(store.get(), threads));
      }
      home.Write(1);
      importer::testing::CrashAt(point, dir.Path(fmt::format("crash-{}-{}", point, threads)), [&] {
        auto store = sqlite::Store::Open(db);
        if (store) (void)home.For(store->get(), threads).Reconcile(base::Context::Background());
      });
      auto store = WholeOpen(db);
      WholePass(store.get(), home.For(store.get(), threads));
      sqlite::testing::ExpectSameArchive(sqlite::testing::ArchiveDigest(*store), clean);
    }
  }
}

// Another process imported the grown transcript after this one read its
// state: the resume planned on that state is planned again when written,
// rather than appending the same records a second time.
TEST(WholeImport, AResumePlannedOnAStateAnotherImportMovedIsPlannedAgain) {
  STROVIA_REQUIRE_REALWORLD();
  testing::TempDir dir;
  const WholeDigest clean = WholeCleanArchive(dir.Path("clean.db"), 1);
  WholeGrowingHome home;
  auto store = WholeOpen(dir.Path("archive.db"));
  Reconciler r = home.For(store.get(), 1);
  WholePass(store.get(), r);
  home.Write(1);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"claude_code",
       home.Path("claude/projects/-home-dev-app/3fb74381-1bf4-475e-8c6f-442d872b1bcf.jsonl")},
      {"codex",
       home.Path("codex/sessions/2026/05/12/rollout-2026-05-12T10-00-00-a1b2c3d4-e5f6-7890-"
                 "abcd-ef1234567890.jsonl")}};
  std::vector<sqlite::ImportState> read;
  for (const auto& [type, path] : files) {
    auto state = sqlite::GetImportState(*store, type, path);
    ASSERT_TRUE(state) << state.error().message();
    read.push_back(*state);
  }
  WholePass(store.get(), r);  // the other process

  for (size_t i = 0; i < files.size(); ++i) {
    importer::ImportOptions o;
    o.SourceType = files[i].first;
    o.Path = files[i].second;
    o.ImportState = read[i];
    sqlite::ImportState next = read[i];
    o.RecordResult = [&](sqlite::Tx& tx, const importer::ImportResult& result) {
      next.ParseOffset = result.ParseOffset;
      next.PrefixHash = result.PrefixHash;
      return sqlite::UpsertImportState(tx, next);
    };
    auto imported = importer::ImportFile(base::Context::Background(), store.get(), o);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->Messages, 0) << files[i].second;
  }
  sqlite::testing::ExpectSameArchive(sqlite::testing::ArchiveDigest(*store), clean);
}

// `import` and `reprocess` parse a grown transcript whole, without its
// state; the pass after them resumes where that parse ended.
TEST(WholeImport, AWholeParseOfAGrownFileMovesItsStateForTheNextPass) {
  STROVIA_REQUIRE_REALWORLD();
  testing::TempDir dir;
  const WholeDigest clean = WholeCleanArchive(dir.Path("clean.db"), 1, kPerMessage);
  WholeGrowingHome home;
  auto store = WholeOpen(dir.Path("archive.db"));
  Reconciler r = home.For(store.get(), 1);
  WholePass(store.get(), r);
  home.Write(1);
  for (const auto& [type, rel] : std::vector<std::pair<std::string, std::string>>{
           {"claude_code",
            "claude/projects/-home-dev-app/3fb74381-1bf4-475e-8c6f-442d872b1bcf.jsonl"},
           {"codex",
            "codex/sessions/2026/05/12/rollout-2026-05-12T10-00-00-a1b2c3d4-e5f6-7890-abcd-"
            "ef1234567890.jsonl"}}) {
    importer::ImportOptions o;
    o.SourceType = type;
    o.Path = home.Path(rel);
    auto imported = importer::ImportFile(base::Context::Background(), store.get(), o);
    ASSERT_TRUE(imported) << imported.error().message();
  }
  WholePass(store.get(), r);
  sqlite::testing::ExpectSameArchive(sqlite::testing::ArchiveDigest(*store, kPerMessage), clean);
}

// What a caller records fails: the file's rows are not written either.
TEST(WholeImport, AFailedRecordLeavesNothingOfTheFile) {
  testing::TempDir dir;
  const std::string path = dir.Write("rollout.jsonl", testing::CodexRollout(1, 3));
  auto store = WholeOpen(dir.Path("archive.db"));
  importer::ImportOptions o;
  o.SourceType = "codex";
  o.Path = path;
  o.RecordResult = [](sqlite::Tx&, const importer::ImportResult&) -> base::Status {
    return base::Fail(base::NewError("disk full"));
  };
  auto imported = importer::ImportFile(base::Context::Background(), store.get(), o);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "disk full");
  EXPECT_TRUE(sqlite::testing::ArchiveDigest(*store).empty());
}

// A sync tool's "conflicted copy": the first bytes of a real transcript, the
// same session id, beside the untouched original. Whichever comes first, the
// session ends with every message of the original, once.
TEST(WholeImport, APartialCopyNeverReplacesItsOriginal) {
  STROVIA_REQUIRE_REALWORLD();
  const std::string name = "4c2ddfdc-b619-4525-8d03-1950fb1b0257";
  const std::string original =
      WholeRead(kWholeRealWorld + "/claude_code/codemie-write-edit-bash-flat-agents/-tmp-private/" +
                name + ".jsonl");
  const std::string project = "claude/projects/-tmp-private/";
  for (bool copy_first : {false, true}) {
    SCOPED_TRACE(copy_first ? "copy first" : "original first");
    testing::TempDir dir;
    WholeDigest clean;
    {
      auto store = WholeOpen(dir.Path("clean.db"));
      dir.Write(project + name + ".jsonl", original);
      Reconciler r;
      r.Store = store.get();
      r.Sources = {SourceConfig{"claude_code", dir.Path("claude/projects"), "", "", ""}};
      WholePass(store.get(), r);
      clean = sqlite::testing::ArchiveDigest(*store);
      ASSERT_TRUE(base::RemoveAll(dir.Path("claude")));
    }
    ASSERT_EQ(clean.size(), 1u);

    auto store = WholeOpen(dir.Path("archive.db"));
    Reconciler r;
    r.Store = store.get();
    r.Sources = {SourceConfig{"claude_code", dir.Path("claude/projects"), "", "", ""}};
    const std::string copy_path = project + name + " (conflicted copy 2026-01-15).jsonl";
    dir.Write(copy_first ? copy_path : project + name + ".jsonl",
              copy_first ? original.substr(0, 700) : original);
    WholePass(store.get(), r);
    dir.Write(copy_first ? project + name + ".jsonl" : copy_path,
              copy_first ? original : original.substr(0, 700));
    ReconcileSummary second = WholePass(store.get(), r);

    const WholeDigest got = sqlite::testing::ArchiveDigest(*store);
    ASSERT_EQ(got.size(), 1u);
    const std::string& session = got.begin()->first;
    auto messages = store->ListMessages(session);
    ASSERT_TRUE(messages);
    auto want = WholeOpen(dir.Path("clean.db"))->ListMessages(session);
    ASSERT_TRUE(want);
    ASSERT_EQ(messages->size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) {
      EXPECT_EQ((*messages)[i].Text, (*want)[i].Text) << i;
      EXPECT_EQ((*messages)[i].Role, (*want)[i].Role) << i;
    }
    auto chunks = sqlite::ListChunks(*store, session, 1000);
    ASSERT_TRUE(chunks);
    EXPECT_FALSE(chunks->empty());
    // The pass names what it did with the later file.
    ASSERT_EQ(second.Merged.size(), 1u);
    EXPECT_EQ(second.Merged[0].SessionID, session);
    EXPECT_EQ(second.Merged[0].Added + second.Merged[0].Duplicates,
              copy_first ? static_cast<int64_t>(want->size()) : second.Merged[0].Duplicates);
    if (!copy_first) {
      EXPECT_EQ(second.Merged[0].Added, 0);
    }

    // Nothing changed: the next pass skips both.
    ReconcileSummary third = WholePass(store.get(), r);
    EXPECT_EQ(third.Skipped, 2);
    EXPECT_EQ(sqlite::testing::ArchiveDigest(*store), got);
  }
}

// Files that hold one session: each file's messages are left out only where
// rows of another file already hold them (never because the file repeats
// itself), and a file parsed again replaces its own rows and no other's.
TEST(WholeImport, EachFileOfASharedSessionKeepsItsOwnShare) {
  const std::string id = "0199a000-0000-7000-8000-0000000000cc";
  const std::string meta = importer::testing::CodexMeta(id);
  auto user = [](int at, const std::string& text) {
    return importer::testing::CodexMessage(at, "user", text);
  };
  auto agent = [](int at, const std::string& text) {
    return importer::testing::CodexMessage(at, "assistant", text);
  };
  struct Step {
    std::string file;     // under the test's directory
    std::string content;  // written there, then imported whole
    bool forced = false;  // imported under the session's id, as a restore does
    int64_t added = -1;   // what the import reports it adds beyond the other files
  };
  struct SharedCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want;  // the session's messages, in order
    bool any_order = false;
  };
  const std::string a = "a/rollout-2026-01-05T10-00-00-" + id + ".jsonl";
  const std::string b = "b/rollout-2026-01-05T10-00-00-" + id + ".jsonl";
  const std::string c = "c/rollout-2026-01-05T10-00-00-" + id + ".jsonl";
  const std::string two = meta + user(1, "start") + agent(2, "first answer");
  const std::string other = meta + user(1, "start") + agent(3, "from the other copy");
  const SharedCase cases[] = {
      {"the same answer twice, without ids",
       {{a, meta + user(1, "start")},
        {b, meta + user(5, "yes") + agent(5, "done step") + user(5, "yes") + agent(5, "done step"),
         false, 4}},
       {"start", "yes", "done step", "yes", "done step"}},
      {"a third file",
       {{a, meta + user(1, "start")},
        {b, meta + user(1, "start") + user(2, "next"), false, 1},
        {c, meta + user(2, "next") + user(3, "last") + user(3, "last"), false, 2}},
       {"start", "next", "last", "last"}},
      {"a file rewritten, not appended to",
       {{a, two}, {b, other}, {a, meta + user(1, "start") + agent(2, "a corrected answer")}},
       {"start", "a corrected answer", "from the other copy"}},
      {"each file parsed again, as reprocess does",
       {{a, two}, {b, other}, {a, two, false, 1}, {b, other, false, 1}},
       {"start", "first answer", "from the other copy"}},
      {"a restore, then each file parsed again",
       {{a, two},
        {b, other},
        {"restored.jsonl", two + agent(3, "from the other copy"), true},
        {a, two},
        {b, other}},
       {"first answer", "from the other copy", "start"},
       true},
  };
  // Text that no chunk may hold any more once the case has run.
  const std::map<std::string, std::string> replaced = {
      {"a file rewritten, not appended to", "first answer"}};
  for (const SharedCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    const auto gone = replaced.find(sc.name);
    testing::TempDir dir;
    auto store = WholeOpen(dir.Path("archive.db"));
    std::string session;
    for (const Step& step : sc.steps) {
      importer::ImportOptions o;
      o.SourceType = "codex";
      o.Path = dir.Write(step.file, step.content);
      if (step.forced) o.SessionID = session;
      auto imported = importer::ImportFile(base::Context::Background(), store.get(), o);
      ASSERT_TRUE(imported) << imported.error().message();
      session = imported->SessionID;
      if (step.added >= 0) {
        EXPECT_EQ(imported->Messages, step.added) << step.file;
      }
    }
    auto sessions = store->ListSessions();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    auto messages = store->ListMessages((*sessions)[0].ID);
    ASSERT_TRUE(messages);
    std::vector<std::string> texts;
    for (const schema::Message& m : *messages) texts.push_back(m.Text);
    if (sc.any_order) std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, sc.want);
    // Every chunk still starts at a stored message, and each message is in
    // the full-text index once.
    auto chunks = sqlite::ListChunks(*store, (*sessions)[0].ID, 1000);
    ASSERT_TRUE(chunks);
    std::set<int64_t> seqs;
    for (const schema::Message& m : *messages) seqs.insert(m.Seq);
    for (const schema::Chunk& ch : *chunks) {
      EXPECT_TRUE(seqs.contains(ch.MsgStart)) << ch.ID;
      if (gone != replaced.end()) {
        EXPECT_EQ(ch.Text.find(gone->second), std::string::npos) << ch.ID;
      }
    }
  }
}

}  // namespace
}  // namespace strovia::capture
