// Groups of staged artifacts: which file is parsed, what is preserved and
// recorded, and what a group does to a session the archive already holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/base/sql/sql.h"
#include "core/importer/importer_testing.h"
#include "core/restore/grouping.h"
#include "core/restore/runner.h"
#include "core/restore/runner_testing.h"
#include "core/store/cloudledger/restore_state.h"
#include "core/store/sqlite/committer_testing.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/syncmodel/syncmodel.h"

namespace strovia::restore {
namespace {

using importer::testing::CodexMessage;
using importer::testing::CodexMeta;
using testing::FakeDownloader;
using testing::ManifestOf;
using testing::SourceEntry;

// A Codex transcript with `messages` messages after its header.
std::string Transcript(int messages) {
  // The header id is fixed and messages are only appended, so Transcript(4) is Transcript(2) with
  // two more lines: a later generation of the same growing file.
  std::string t = CodexMeta("0194a1b2-0000-7000-8000-000000000001");
  for (int i = 1; i <= messages; ++i)
    t += CodexMessage(i, i % 2 ? "user" : "assistant", fmt::format("line {}", i));
  return t;
}

// Relabels a plain source entry as one piece of a growing log. Checksum and size still come from
// `bytes`, so these must be the very bytes given to the downloader for the entry.
Entry Segment(std::string id, std::string_view bytes, uint64_t generation,
              std::string session = "sess-1") {
  Entry e = SourceEntry(std::move(id), bytes, generation, std::move(session));
  e.Artifact->ArtifactKind = "growing_log_segment";
  e.Artifact->Coverage.Mode = "segment";
  e.Artifact->SourceFormat = "growing_log_segment";
  return e;
}

// Runs whole restores against a scratch archive, with the artifacts' bytes served from memory. A
// test registers bytes with Add, may change the runner's options with Reset, then calls Apply.
// Reset keeps the archive and the durable files, which lets a second Apply meet what the first one
// left.
class GroupTest : public testing::RunnerFixture {
 protected:
  // Tests with several cases call this again for each case. The downloader is replaced as well, so
  // neither the bytes nor the recorded calls of one case reach the next.
  void SetUp() override {
    RunnerFixture::SetUp();
    down_ = FakeDownloader();
  }
  // Hands the entry back so that it can be built and registered in one expression, even inside the
  // braces of an Apply call.
  Entry Add(Entry e, std::string bytes) {
    down_.Put(e, std::move(bytes));
    return e;
  }
  // A second restore in the same test passes another manifest id; repeating "rm_1" stands for a
  // rerun of the same manifest.
  ApplyOutcome Apply(std::vector<Entry> entries, std::string manifest_id = "rm_1") {
    return runner().Apply(ctx_, &down_, ManifestOf(std::move(entries), std::move(manifest_id)));
  }
  // A missing session is recorded as a failure and an empty one returned, so the checks that
  // follow still run instead of reading an absent value.
  schema::Session Session(const std::string& id) {
    auto s = store_->GetSession(id);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(schema::Session{});
  }
  // A session captured here, as the archive would hold it.
  void Capture(const std::string& id, schema::StringMap metadata = {}) {
    // No messages are given, so the session holds a MessageCount of 0. A refused restore can then
    // be told from an applied one by the count alone.
    sqlite::SessionImport import;
    import.Session.ID = id;
    import.Session.SourceType = "codex";
    import.Session.SourceSessionID = "rollout-" + id;
    import.Session.MachineID = "machine_a";
    import.Session.Status = "active";
    import.Session.Metadata = std::move(metadata);
    auto st = sqlite::ImportSession(*store_, import);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Applies `e` in a child process that the crash hook kills at `point`;
  // `with` sets more of the runner's options.
  void ApplyKilledAt(const char* point, const Entry& e,
                     const std::function<void(Options&)>& with = nullptr) {
    // The child opens the same database file for itself instead of using `store_`, because an
    // SQLite connection must not be carried into a forked process.
    const std::string db = base::filepath::Join(tmp_.path(), "strovia.db");
    importer::testing::CrashAt(
        point, base::filepath::Join(tmp_.path(), std::string("crash-") + point), [&] {
          auto store = sqlite::Store::Open(db);
          // _exit ends the child at once, without the exit handlers and destructors it shares with
          // the test process.
          if (!store) _exit(2);
          // Same data directory and clock as the fixture's runner, so that a rerun in the parent
          // meets exactly the files and rows the killed run left.
          Options o{.Store = store->get(), .DataDir = data_dir_, .Now = [this] { return now_; }};
          if (with) with(o);
          auto runner = NewRunner(std::move(o));
          if (!runner) _exit(2);
          (void)runner->Apply(ctx_, &down_, ManifestOf({e}, "rm_1"));
        });
  }

  // The killed child works on its own copy of this object, so its downloads do not show in the
  // calls recorded here.
  FakeDownloader down_;
};

// An entry with no artifact, such as the legacy session s9, joins no group. The s1 group comes
// first although an s2 entry leads the input, because groups are ordered by key.
TEST(GroupEntries, GroupsBySessionInKeyOrderAndSortsByGeneration) {
  auto e = [](std::string id, std::string session, uint64_t gen) {
    return SourceEntry(id, "x", gen, session);
  };
  // Generations 3, 1 and 2 of s1 arrive as b, a, d and must leave as a, d, b. The legacy entry
  // sits between them to show that it does not split the group.
  std::vector<Entry> entries = {e("c", "s2", 1), e("b", "s1", 3), e("a", "s1", 1),
                                Entry{.Session = LegacySession{.SessionID = "s9"}},
                                e("d", "s1", 2)};
  std::vector<entryGroup> groups = groupEntries(entries);
  ASSERT_EQ(groups.size(), 2u);
  // The key's five parts are joined by the unit separator 0x1f. The session id and the machine are
  // both among them, so the same session from two machines makes two groups.
  EXPECT_EQ(groups[0].key, "codex\x1fsrc-1\x1frollout-s1\x1fs1\x1fmachine_a");
  std::vector<std::string> ids;
  for (const Entry& x : groups[0].entries) ids.push_back(x.Artifact->ArtifactID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d", "b"}));
  EXPECT_EQ(groups[1].entries.at(0).Artifact->ArtifactID, "c");

  // The generation is padded to 20 digits, the width of the largest uint64, so that comparing text
  // orders 7 before 10. The expected literal is split after \x1f because the zeros that follow are
  // hex digits and would be read as part of the escape.
  EXPECT_EQ(entrySortKey(e("a", "s1", 7)),
            "a\x1f"
            "00000000000000000007\x1frollout-s1");
  EXPECT_EQ(entrySortKey(Entry{.Session = LegacySession{.SessionID = "s9"}}), "legacy\x1fs9");
  // With neither an artifact nor a session to name, the key is the bare word with no trailing
  // separator.
  EXPECT_EQ(entrySortKey(Entry{}), "legacy");
}

// Two complete versions of one file make one group. The newest supplies the session, hence 4
// messages and not 2 + 4 = 6, while both versions are preserved as artifacts.
TEST_F(GroupTest, OfSeveralCompleteArtifactsOnlyTheNewestIsParsedAndAllArePreserved) {
  Entry g1 = Add(SourceEntry("art-g1", Transcript(2), 1), Transcript(2));
  Entry g2 = Add(SourceEntry("art-g2", Transcript(4), 2), Transcript(4));
  // The staging rows are read after the run has succeeded, so the run is told to keep them.
  Reset([](Options& o) { o.KeepStagingOnSuccess = true; });
  // Newest first on purpose: the result must follow the generations, not the order in the
  // manifest.
  ApplyOutcome out = Apply({g2, g1});
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result.Sessions, 1);
  EXPECT_EQ(out.Result.Messages, 4);
  EXPECT_EQ(out.Result.RestoredArtifacts, 2);
  EXPECT_EQ(out.Result.StagedArtifacts, 2);

  schema::Session s = Session("sess-1");
  EXPECT_EQ(s.SourceSessionID, "rollout-sess-1");
  EXPECT_EQ(s.MachineID, "machine_a");
  // Parsed from the session's restored copy, which is the newest version's
  // bytes under a name of the group's own.
  const std::string copy =
      Data("restored-source-artifacts/session-" + safeID(groupKey(*g2.Artifact)) + ".jsonl");
  EXPECT_EQ(s.Metadata["source_path"], copy);
  EXPECT_EQ(base::testing::MustRead(copy), base::testing::MustRead(DurablePath(g2)));
  EXPECT_EQ(s.Metadata["restore_classification"], "source_backed");
  EXPECT_EQ(s.Metadata["restore_manifest_id"], "rm_1");
  // The provenance names the last entry of the chain that was applied, so the older art-g1 appears
  // nowhere in the session's metadata.
  EXPECT_EQ(s.Metadata["restore_artifact_id"], "art-g2");
  EXPECT_EQ(s.Metadata["restore_generation"], "2");
  EXPECT_EQ(s.Metadata["restore_source_checksum"], g2.Artifact->Checksum);
  EXPECT_EQ(s.Metadata["restore_source_parser_version"], "codex-v7");
  EXPECT_EQ(s.Metadata["restore_coverage"], "complete");

  // Preservation covers every applied entry, not just the parsed one; entries past a gap in the
  // chain would be left out, and there is no gap here.
  for (const Entry& e : {g1, g2}) {
    SCOPED_TRACE(e.Artifact->ArtifactID);
    // The record's id is derived from the manifest and the artifact, so a test can compute it
    // without searching for the record.
    auto artifact = sqlite::GetArtifact(*store_, restoredArtifactID("rm_1", *e.Artifact));
    ASSERT_TRUE(artifact) << artifact.error().message();
    EXPECT_EQ(artifact->SessionID, "sess-1");
    EXPECT_EQ(artifact->ContentHash,
              "sha256:" + testing::Sha256Hex(base::testing::MustRead(DurablePath(e))));
    EXPECT_TRUE(artifact->LocalOnly);
    EXPECT_EQ(artifact->Codec, "application/x-ndjson");
    EXPECT_EQ(artifact->CreatedAt, testing::kNow);
    EXPECT_EQ(artifact->Metadata["kind"], "restored_source_artifact");
    EXPECT_EQ(artifact->Metadata["source_artifact_id"], e.Artifact->ArtifactID);
    EXPECT_EQ(artifact->Metadata["generation"], std::to_string(e.Artifact->Generation));
    // The verified file is the preserved copy: the bytes are stored once.
    EXPECT_EQ(artifact->LocalPath, *base::filepath::Abs(DurablePath(e)));
    EXPECT_FALSE(*base::Exists(Data("blobs")));
    EXPECT_EQ(Row("rm_1", e)->State, "applied");
  }
}

TEST_F(GroupTest, SegmentsAreJoinedInGenerationOrderAndParsedOnce) {
  const std::string whole = Transcript(6);
  // Each cut searches for a newline from one third, then two thirds, of the way in and steps past
  // it. With 900 bytes the searches start at 300 and 600, and every segment ends on a whole line.
  const size_t cut1 = whole.find('\n', whole.size() / 3) + 1;
  const size_t cut2 = whole.find('\n', 2 * whole.size() / 3) + 1;
  Entry s1 = Add(Segment("seg-1", whole.substr(0, cut1), 1), whole.substr(0, cut1));
  Entry s2 =
      Add(Segment("seg-2", whole.substr(cut1, cut2 - cut1), 2), whole.substr(cut1, cut2 - cut1));
  Entry s3 = Add(Segment("seg-3", whole.substr(cut2), 3), whole.substr(cut2));
  Reset([](Options& o) { o.KeepStagingOnSuccess = true; });
  // Passed out of order: joining them as given would put the end of the transcript before its
  // header.
  ApplyOutcome out = Apply({s3, s1, s2});
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result.Messages, 6);
  EXPECT_EQ(out.Result.RestoredArtifacts, 3);
  // Provenance comes from the newest segment alone, though the session was read from all three
  // joined.
  schema::Session s = Session("sess-1");
  EXPECT_EQ(s.Metadata["restore_artifact_id"], "seg-3");
  EXPECT_EQ(s.Metadata["restore_coverage"], "segment");
  // The joined segments are kept as the session's restored copy, whose
  // import state names the session.
  const std::string copy =
      Data("restored-source-artifacts/session-" + safeID(groupKey(*s3.Artifact)) + ".jsonl");
  EXPECT_EQ(s.Metadata["source_path"], copy);
  EXPECT_EQ(base::testing::MustRead(copy), whole);
  // The state is found by source type and path. It ties the copy to sess-1, so a later read of
  // that file goes on with the same session instead of making another.
  auto state = sqlite::GetImportState(*store_, "codex", copy);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->SessionID, "sess-1");
  // The joined file is moved to its final name by a rename, so nothing may remain under the
  // scratch name.
  for (const std::string& p : Tree())
    EXPECT_EQ(p.find("/assembled-"), std::string::npos) << p << ": the assembly is left";
}

TEST_F(GroupTest, TheSameArtifactVersionIsNotImportedTwice) {
  Entry e = Add(SourceEntry("art-1", Transcript(2), 1), Transcript(2));
  ASSERT_TRUE(Apply({e}, "rm_1").Err);
  Reset([](Options& o) { o.KeepStagingOnSuccess = true; });
  // A new manifest id, so the decision cannot rest on the manifest: the session's own provenance
  // shows that this artifact version is already held, and that its rows are whole.
  ApplyOutcome again = Apply({e}, "rm_2");
  ASSERT_TRUE(again.Err) << again.Err.error().message();
  EXPECT_EQ(again.Result.Sessions, 0);
  EXPECT_EQ(again.Result.Messages, 0);
  EXPECT_EQ(again.Result.RestoredArtifacts, 0);
  EXPECT_EQ(again.Result.StagedArtifacts, 1);
  EXPECT_EQ(again.Result.DownloadedArtifacts, 0);
  EXPECT_EQ(again.Result.ReusedArtifacts, 1);
  // A group found already applied counts as skipped, not as a conflict or a failure.
  EXPECT_EQ(again.Result.Skipped, 1);
  EXPECT_EQ(down_.calls().size(), 1u) << "the durable file is reused";
  // The entry is marked applied although nothing was imported, since the archive already holds
  // what it would bring.
  EXPECT_EQ(Row("rm_2", e)->State, "applied");
  // The second run writes nothing to the session, so the provenance still names the first
  // manifest.
  EXPECT_EQ(Session("sess-1").Metadata["restore_manifest_id"], "rm_1");
}

// Every kind of file capture backs up goes to the reader that captured it:
// agent memories to the memory parser. A kind no reader here takes is
// passed over with a note, and the rest of the manifest restores.
TEST_F(GroupTest, EachKindGoesToItsReaderAndAKindNoneTakesIsSkipped) {
  // Builds an entry whose kind, format and media type are set freely, since these, with the source
  // type, decide whether a reader takes it. `bytes` is moved only in the last call because
  // SourceEntry needs it first.
  auto entry = [&](std::string id, std::string session, std::string type, std::string kind,
                   std::string media, std::string bytes) {
    Entry e = SourceEntry(std::move(id), bytes, 1, std::move(session), std::move(type));
    e.Artifact->ArtifactKind = kind;
    e.Artifact->SourceFormat = kind;
    e.Artifact->ContentType = media;
    return Add(std::move(e), std::move(bytes));
  };
  const std::string note = "# Release notes\n\nTag only after the changelog is merged.\n";
  std::vector<Entry> entries = {
      entry("art-claude-memory", "claude_code:memory:1", "claude_code", "immutable_file",
            "text/markdown", note),
      entry("art-codex-memory", "codex:memory:2", "codex", "immutable_file", "text/markdown", note),
      entry("art-transcript", "sess-1", "codex", "growing_log_segment", "application/x-ndjson",
            Transcript(2)),
      entry("art-pi-memory", "pi:memory:3", "pi", "immutable_file", "text/markdown", note),
      entry("art-new-kind", "sess-4", "codex", "vendor_bundle", "application/octet-stream", "??"),
      entry("art-new-agent", "sess-5", "zed", "immutable_file", "application/json", "{}"),
  };
  ApplyOutcome out = Apply(entries);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  // The two readable memories and the transcript. The pi memory, the unknown kind and the unknown
  // agent make up the three skipped below.
  EXPECT_EQ(out.Result.Sessions, 3);
  EXPECT_EQ(out.Result.Failed, 0);
  // Passing over what no reader takes does not make the restore partial, in contrast to a gap in
  // the generations.
  EXPECT_FALSE(out.Result.Partial);
  EXPECT_EQ(out.Result.Skipped, 3);
  // The notes follow the group keys, which begin with the source type: codex, pi, zed. That is why
  // art-new-kind comes before art-pi-memory here although the manifest lists it after.
  EXPECT_EQ(out.Result.SkippedItems,
            (std::vector<ItemError>{{"art-new-kind", "sess-4", "parser_unsupported"},
                                    {"art-pi-memory", "pi:memory:3", "parser_unsupported"},
                                    {"art-new-agent", "sess-5", "parser_unsupported"}}));
  for (const char* id : {"claude_code:memory:1", "codex:memory:2"}) {
    SCOPED_TRACE(id);
    schema::Session s = Session(id);
    EXPECT_EQ(s.Title, "Release notes");
    EXPECT_EQ(s.Metadata["kind"], "native_memory");
    auto messages = store_->ListMessages(id);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(messages->front().Role, "system");
    // The memory becomes a single message with its heading kept and the final newline trimmed.
    EXPECT_EQ(messages->front().Text, "# Release notes\n\nTag only after the changelog is merged.");
  }
  EXPECT_EQ(Session("sess-1").MessageCount, 2);
  EXPECT_EQ(sqlite::GetRestoreManifestState(*store_, "rm_1")->State, "completed");
}

// No group is prepared while the archive's write lock is held: its copy
// put in place, its file read, parsed and united, its verdict decided,
// before the committer takes the lock; inside, it is only checked and
// written.
TEST_F(GroupTest, EveryGroupIsPreparedBeforeTheLock) {
  // The watch must exist before the first Apply, or the preparations of that run would go unseen.
  sqlite::testing::PrepareWatch watch(base::filepath::Join(tmp_.path(), "strovia.db"));
  const std::string note = "# Release notes\n\nTag only after the changelog is merged.\n";
  Entry memory = SourceEntry("art-memory", note, 1, "codex:memory:2", "codex");
  memory.Artifact->ArtifactKind = "immutable_file";
  memory.Artifact->SourceFormat = "immutable_file";
  memory.Artifact->ContentType = "text/markdown";
  std::vector<Entry> entries = {
      Add(Segment("art-s1", Transcript(2), 1), Transcript(2)),
      Add(std::move(memory), note),
  };
  ApplyOutcome out = Apply(entries);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result.Sessions, 2);
  // Applied again: found applied inside the lock, its marks written there.
  ApplyOutcome again = Apply(entries, "rm_2");
  ASSERT_TRUE(again.Err) << again.Err.error().message();
  // Guards the check after it: had the watch seen no group at all, an empty list of preparations
  // under the lock would prove nothing. "restore group" is the name the group's unit gives itself.
  const std::vector<std::string> prepared = watch.Prepared();
  EXPECT_NE(std::find(prepared.begin(), prepared.end(), "restore group"), prepared.end());
  EXPECT_EQ(watch.UnderLock(), std::vector<std::string>{});
}

// A memory without a heading restores its words with the times its session
// had where it was captured: the artifact's last activity, not the
// restore's clock. One without a known last activity takes the file's time.
TEST_F(GroupTest, AMemoryKeepsTheTimesItsBackupCarries) {
  // The quarter second matters: it is lost unless the nanoseconds are set on the restored file
  // along with the seconds.
  const base::Time last = base::Time::Unix(1766000000, 250000000);  // 2025-12-17T19:33:20.25Z
  const std::string note = "Deploy from the release branch only.\nMigrate billing first.\n";
  struct Case {
    std::string type;
    // Left empty in the last case, where the restored file's own modification time is left
    // untouched.
    base::Time last_activity;
    bool kept;
  } cases[] = {{"claude_code", last, true}, {"codex", last, true}, {"codex", {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + (c.kept ? " with" : " without") + " a last activity");
    SetUp();
    const std::string id = c.type + ":memory:0f3a";
    Entry e = SourceEntry("art-memory", note, 1, id, c.type);
    e.Artifact->SourceSessionID = "memory:0f3a";
    e.Artifact->ContentType = "text/markdown";
    e.Artifact->ParserVersion = "agent_memory-v1";
    e.Artifact->LastActivityAt = c.last_activity;
    ApplyOutcome out = Apply({Add(e, note)});
    ASSERT_TRUE(out.Err) << out.Err.error().message();
    schema::Session s = Session(id);
    EXPECT_EQ(s.Metadata["kind"], "native_memory");
    // Compares two truths, so one line serves both outcomes: with a last activity the start must
    // equal it, without one it must differ.
    EXPECT_EQ(s.StartedAt == last, c.kept) << base::EncodeArchiveTime(s.StartedAt);
    EXPECT_EQ(s.UpdatedAt, s.StartedAt);
    auto messages = store_->ListMessages(id);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(messages->front().Text, std::string(base::TrimSpace(note)));
    EXPECT_EQ(messages->front().CreatedAt, s.StartedAt);
  }
}

// A restore killed while its group is written leaves nothing of the group;
// the rerun applies it whole: messages, chunks, copies and their records.
TEST_F(GroupTest, AGroupKilledPartWayIsAppliedWholeByTheRerun) {
  // Three points inside the write, all ahead of the commit: after the session's rows, as the
  // staged copies are about to be recorded, and just before the commit itself.
  for (const char* point :
       {"importer.after_session_import", "restore.group.after_import", "importer.before_commit"}) {
    SCOPED_TRACE(point);
    SetUp();
    Entry e = Add(SourceEntry("art-1", Transcript(4), 1), Transcript(4));
    ApplyKilledAt(point, e);
    // IfFound turns "not found" into an empty value, so a real failure to read the archive still
    // stops the test instead of passing for an absent session.
    auto gone = sqlite::IfFound(store_->GetSession("sess-1"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt) << "nothing of the killed group is kept";

    ApplyOutcome out = Apply({e});
    ASSERT_TRUE(out.Err) << out.Err.error().message();
    EXPECT_EQ(out.Result.Sessions, 1);
    // Messages counts what the run added, the session's count afterwards less the count before.
    // All 4 here show that the killed run left none behind.
    EXPECT_EQ(out.Result.Messages, 4);
    EXPECT_EQ(out.Result.RestoredArtifacts, 1);
    // Without chunks the session would exist but never be found by search, so its rows alone do
    // not show it is whole.
    auto chunks = sqlite::ListChunks(*store_, "sess-1", 100);
    ASSERT_TRUE(chunks);
    EXPECT_FALSE(chunks->empty());
    EXPECT_TRUE(sqlite::GetArtifact(*store_, restoredArtifactID("rm_1", *e.Artifact)));
  }
}

// A Codex thread's title is not in its transcript: the cloud's record of
// the session gives it, written with the group's rows. A restore killed at
// any point of the group's write, or right after its commit, leaves the
// session with that title once the rerun is done.
TEST_F(GroupTest, TheTitleFromTheCloudsRecordOutlivesAKillAtEveryPoint) {
  const std::string title = "Fix the flaky cache";
  auto with_record = [&](Options& o) {
    // Stands in for the cloud's record and answers for whatever session is asked about. It sets a
    // title but no project path, so the title is all it can fill in.
    o.Snapshots = [title](const base::Context&,
                          std::string_view id) -> base::Result<syncmodel::Snapshot> {
      syncmodel::Snapshot s;
      syncmodel::SessionRecord r;
      r.ID = std::string(id);
      r.SourceType = "codex";
      r.Title = title;
      s.Sessions.push_back(std::move(r));
      return s;
    };
  };
  // The first three kills roll the group back and the rerun writes the title itself. After the
  // fourth the session is committed and the rerun finds it applied, so the title survives only
  // because it went in with the same commit.
  for (const char* point : {"importer.after_session_import", "restore.group.after_import",
                            "importer.before_commit", "restore.group.after_commit"}) {
    SCOPED_TRACE(point);
    SetUp();
    Entry e = Add(SourceEntry("art-1", Transcript(4), 1), Transcript(4));
    ApplyKilledAt(point, e, with_record);
    // The rerun needs the record too, since after a rollback it is the one that writes the title.
    Reset(with_record);
    ApplyOutcome out = Apply({e});
    ASSERT_TRUE(out.Err) << out.Err.error().message();
    EXPECT_EQ(Session("sess-1").Title, title);
    EXPECT_EQ(Session("sess-1").MessageCount, 4);
  }
}

// A group whose write fails after its restored copy was put in place
// leaves the copy an earlier restore made, as the archive still reads it.
TEST_F(GroupTest, AGroupNotCommittedPutsTheEarlierCopyBack) {
  Entry g1 = Add(SourceEntry("art-g1", Transcript(2), 1), Transcript(2));
  ASSERT_TRUE(Apply({g1}, "rm_1").Err);
  const std::string copy =
      Data("restored-source-artifacts/session-" + safeID(groupKey(*g1.Artifact)) + ".jsonl");
  ASSERT_EQ(base::testing::MustRead(copy), Transcript(2));
  {
    // A second connection to the same file plants the trigger, which then binds the runner's
    // connection as well.
    auto db = sql::Connection::Open(base::filepath::Join(tmp_.path(), "strovia.db"));
    ASSERT_TRUE(db) << db.error().message();
    // The trigger refuses the artifact record of art-g2. That record is written inside the
    // transaction, after the new copy was renamed into place and the session's rows were written,
    // so the failure comes when there is both a file and rows to take back.
    ASSERT_TRUE(
        db->Exec("CREATE TRIGGER refuse_g2 BEFORE INSERT ON artifacts "
                 "WHEN NEW.metadata LIKE '%art-g2%' "
                 "BEGIN SELECT RAISE(ABORT, 'disk gone'); END"));
  }
  Entry g2 = Add(SourceEntry("art-g2", Transcript(4), 2), Transcript(4));
  (void)Apply({g1, g2}, "rm_2");
  // The replaced copy was kept under a second name and is renamed back when the commit fails;
  // otherwise the file would hold 4 messages while the archive holds 2.
  EXPECT_EQ(base::testing::MustRead(copy), Transcript(2)) << "the copy the archive was read from";
  EXPECT_EQ(Session("sess-1").MessageCount, 2);
}

// A session an earlier restore of this very version left with its messages
// but without chunks (invisible to search) is applied again.
TEST_F(GroupTest, ASessionLeftWithoutChunksIsRestoredAgain) {
  Entry e = Add(SourceEntry("art-1", Transcript(4), 1), Transcript(4));
  ASSERT_TRUE(Apply({e}, "rm_1").Err);
  {
    auto db = sql::Connection::Open(base::filepath::Join(tmp_.path(), "strovia.db"));
    ASSERT_TRUE(db) << db.error().message();
    // Removes the search index rows and the chunks but leaves the session and its messages, so the
    // provenance still matches this version while the session is no longer whole.
    ASSERT_TRUE(db->Exec("DELETE FROM chunks_fts; DELETE FROM chunks"));
  }
  Reset([](Options& o) { o.KeepStagingOnSuccess = true; });
  ApplyOutcome again = Apply({e}, "rm_2");
  ASSERT_TRUE(again.Err) << again.Err.error().message();
  // It counts as a restored session because the group was imported again, not skipped.
  EXPECT_EQ(again.Result.Sessions, 1);
  // Its messages were all there: the run adds their chunks, no message.
  EXPECT_EQ(again.Result.Messages, 0);
  // The messages give 4 held after less 4 before, which is 0, so the chunk count is what shows
  // that the run did any work.
  EXPECT_GT(again.Result.Chunks, 0);
  auto chunks = sqlite::ListChunks(*store_, "sess-1", 100);
  ASSERT_TRUE(chunks);
  EXPECT_FALSE(chunks->empty());
  ASSERT_TRUE(Row("rm_2", e));
  EXPECT_EQ(Row("rm_2", e)->State, "applied");

  // Whole now: a third run imports nothing.
  ApplyOutcome third = Apply({e}, "rm_3");
  ASSERT_TRUE(third.Err) << third.Err.error().message();
  EXPECT_EQ(third.Result.Sessions, 0);
}

// What the session's metadata says of its origin decides first. A copy that came from the cloud or
// from normalized records gives way even under "reject", while one captured here, or restored from
// another artifact, gives way only when the policy allows replacing it.
TEST_F(GroupTest, AnExistingSessionIsReplacedOrRefusedByThePolicy) {
  struct Case {
    const char* name;
    std::string policy;
    // The odd capitals in the first case check that the classification is matched whatever its
    // case.
    schema::StringMap existing;  // metadata of the session already there
    bool imported;
  };
  const Case cases[] = {
      {"restored from normalized records, reject",
       "reject",
       {{"restore_classification", "Normalized_Only"}},
       true},
      {"pulled, reject", "reject", {{"restore_classification", "pulled"}}, true},
      {"captured here, reject", "reject", {}, false},
      {"captured here, replace", "replace", {}, true},
      {"restored from another artifact, reject",
       "reject",
       {{"restore_artifact_id", "art-0"}, {"restore_generation", "1"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Capture("sess-1", c.existing);
    Entry e = Add(SourceEntry("art-1", Transcript(2), 1), Transcript(2));
    // With partial restore allowed, a conflict is reported in the result and the run itself still
    // succeeds, so one check of Err serves every case.
    Reset([&](Options& o) {
      o.ConflictPolicy = c.policy;
      o.AllowPartial = true;
      o.KeepStagingOnSuccess = true;
    });
    ApplyOutcome out = Apply({e});
    ASSERT_TRUE(out.Err) << out.Err.error().message();
    if (c.imported) {
      EXPECT_EQ(out.Result.Sessions, 1);
      EXPECT_EQ(out.Result.Conflicts, 0);
      EXPECT_EQ(Session("sess-1").Metadata["restore_artifact_id"], "art-1");
      EXPECT_EQ(Row("rm_1", e)->State, "applied");
    } else {
      EXPECT_EQ(out.Result.Sessions, 0);
      EXPECT_EQ(out.Result.Conflicts, 1);
      EXPECT_EQ(out.Result.Failed, 1);
      EXPECT_TRUE(out.Result.Partial);
      EXPECT_EQ(out.Result.Items, (std::vector<ItemError>{{"art-1", "sess-1", "conflict"}}));
      // A refused entry keeps its staging row, which carries the reason as its error code.
      auto row = Row("rm_1", e);
      EXPECT_EQ(row->State, "failed");
      EXPECT_EQ(row->ErrorCode, "conflict");
      // The session captured here was made without messages, so any count above 0 would mean the
      // refused file had been written over it.
      EXPECT_EQ(Session("sess-1").MessageCount, 0);
    }
  }

  // An artifact without a session id names no session to conflict with.
  SetUp();
  Capture("sess-1");
  Entry anonymous = SourceEntry("art-1", Transcript(2), 1);
  // With the id cleared there is nothing to look up, so the group is imported without asking the
  // conflict policy, even though sess-1 is in the archive.
  anonymous.Artifact->SessionID = "";
  down_.Put(anonymous, Transcript(2));
  ApplyOutcome out = Apply({anonymous});
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result.Sessions, 1);
  EXPECT_EQ(out.Result.Conflicts, 0);
}

TEST_F(GroupTest, RequireManifestRefusesArtifactsOfAnotherParserVersion) {
  // The part before the colon is dropped only when it is the artifact's own source type, plain or
  // with _legacy. So "codex:codex-v7" is compared as "codex-v7" and passes, "cline:codex-v7" is
  // compared whole and fails, and "codex:" leaves nothing, which is refused like a blank version.
  struct Case {
    const char* version;
    bool ok;
  };
  // A projection names its version after its source type.
  for (const Case& c : {Case{"codex-v7", true}, Case{" ", false}, Case{"codex-v6", false},
                        Case{"codex:codex-v7", true}, Case{"codex_legacy:codex-v7", true},
                        Case{"codex:codex-v6", false}, Case{"cline:codex-v7", false},
                        Case{"codex:source-native-projection", false}, Case{"codex:", false}}) {
    SCOPED_TRACE(c.version);
    SetUp();
    Entry e = SourceEntry("art-1", Transcript(2), 1);
    e.Artifact->ParserVersion = c.version;
    down_.Put(e, Transcript(2));
    Reset([](Options& o) { o.ParserVersionPolicy = "require_manifest"; });
    ApplyOutcome out = Apply({e});
    // Err holds a value when the run succeeded and an error otherwise, so has_value() means
    // success here.
    EXPECT_EQ(out.Err.has_value(), c.ok);
    EXPECT_EQ(out.Result.ParserVersionMismatches, c.ok ? 0 : 1);
    if (!c.ok) {
      EXPECT_EQ(out.Err.error().message(), "parser_version_mismatch");
      EXPECT_EQ(out.Result.Items,
                (std::vector<ItemError>{{"art-1", "sess-1", "parser_version_mismatch"}}));
      // The code is also stored with the manifest, so the reason can be read from the archive
      // after the run is over.
      EXPECT_EQ(sqlite::GetRestoreManifestState(*store_, "rm_1")->ErrorCode,
                "parser_version_mismatch");
    }
  }
}

TEST_F(GroupTest, AFileTheParserRefusesFailsItsGroup) {
  Entry e = SourceEntry("art-1", "{not json", 1, "sess-1", "cline");
  down_.Put(e, "{not json");
  ApplyOutcome out = Apply({e});
  ASSERT_FALSE(out.Err);
  // The importer's own words follow the name of the step that failed, and the item's code below is
  // that step name without the rest.
  EXPECT_TRUE(out.Err.error().message().starts_with("parse_restore_source: "))
      << out.Err.error().message();
  EXPECT_EQ(out.Result.Items,
            (std::vector<ItemError>{{"art-1", "sess-1", "parse_restore_source"}}));
  EXPECT_EQ(out.Result.RestoredArtifacts, 0);
  // Checks for "not found" in particular, so that an archive that cannot be read does not pass for
  // one without the session.
  EXPECT_TRUE(base::Is(store_->GetSession("sess-1").error(), sqlite::ErrNotFound));
}

}  // namespace
}  // namespace strovia::restore
