/*
 * Runs planning passes over files on disk and checks the upload jobs they return and leave in the
 * ledger. The tests write a file, plan, change the file or a stored job, and plan again, because
 * most rules concern what a pass makes of the generation before it. A growing transcript is cut
 * into segments that follow on from each other, while other files are planned whole. Further tests
 * cover what stops a pass before it plans anything, and how a projection whose spool file is gone
 * is taken up again. The order of writes and passes matters within a test, as store and files
 * carry over.
 */
#include "core/artifactsync/planner.h"

#include <functional>
#include <map>

#include "core/artifactsync/file_hash.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/planner_testing.h"
#include "core/artifactsync/spool_path.h"
#include "core/base/path.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/tables/artifacts.h"

namespace strovia::artifactsync::internal {
namespace {

using testing::Hex;
using testing::kMachine;
using testing::PlannerTest;

// Builds the checkpoint expected for a segment. The first hash covers the file from byte 0 to the
// segment's end, not from its start; the second covers the last kTailWindow bytes of that prefix,
// or all of it when it is shorter. For 4 to 8 in a short file, both hashes therefore cover bytes 0
// to 8.
std::string Segment(int64_t start, const std::string& whole, int64_t end) {
  const std::string prefix = whole.substr(0, end);
  const size_t tail_from = end > kTailWindow ? end - kTailWindow : 0;
  return formatByteCheckpoint(start, end, Hex(prefix), Hex(prefix.substr(tail_from)));
}

TEST_F(PlannerTest, GrowingTranscriptIsPlannedInSegments) {
  const std::string path = codex_root_ + "/s1.jsonl";
  AddSession("s1", path);
  // Two complete lines of 8 bytes each, then 9 bytes of a third without its line feed. The first
  // segment must therefore end at 16 and not at 25.
  std::string bytes = "{\"a\":1}\n{\"b\":2}\n{\"partial";
  Write(path, bytes);

  auto first = PlanOk();
  ASSERT_EQ(first.size(), 1u);
  const sqlite::ArtifactUpload& g1 = first[0];
  EXPECT_EQ(g1.Generation, 1u);
  EXPECT_EQ(g1.ParentGeneration, 0u);
  // The generation number and the machine id are both part of the job id, so each generation gets
  // a row of its own.
  EXPECT_EQ(g1.ID,
            machineArtifactJobID("codex", sourceIdentity("codex", path), "src-s1", 1, kMachine));
  EXPECT_EQ(g1.SourceRoot, codex_root_);
  EXPECT_EQ(g1.SessionID, "s1");
  EXPECT_EQ(g1.Kind, "growing_log_segment");
  EXPECT_EQ(g1.Coverage, "segment");
  EXPECT_EQ(g1.ContentType, "application/x-ndjson");
  EXPECT_EQ(g1.ParserHint, "codex-v7");
  EXPECT_EQ(g1.State, "planned");
  // The partly written last line is left for a later segment.
  EXPECT_EQ(g1.ByteLength, 16);
  EXPECT_EQ(g1.Checkpoint, Segment(0, bytes, 16));
  EXPECT_EQ(g1.Checksum, Hex(bytes.substr(0, 16)));
  ASSERT_EQ(Ledger().size(), 1u);

  // Unchanged watermark: nothing is read. The bytes change under an equal
  // size and time, which a read would notice.
  std::string same_size = bytes;
  same_size[2] = 'X';
  Write(path, same_size);
  // The time is set back by one and the fixture's own clock with it, so the two agree again for
  // the writes that follow.
  SetMtime(path, mtime_ - 1);
  mtime_ -= 1;
  auto before = Ledger();
  auto second = PlanOk();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].ID, g1.ID);
  // Equal update times show that the stored row was left alone, not written again with the same
  // content.
  EXPECT_EQ(Ledger().at(g1.ID).UpdatedAt, before.at(g1.ID).UpdatedAt);
  Write(path, bytes);

  // The line is completed: the next segment starts where the first ended.
  bytes += "\"}\n";
  Write(path, bytes);
  auto third = PlanOk();
  ASSERT_EQ(third.size(), 1u);
  const sqlite::ArtifactUpload& g2 = third[0];
  EXPECT_EQ(g2.Generation, 2u);
  EXPECT_EQ(g2.ParentGeneration, 1u);
  EXPECT_EQ(g2.Checkpoint, Segment(16, bytes, static_cast<int64_t>(bytes.size())));
  EXPECT_EQ(g2.ByteLength, static_cast<int64_t>(bytes.size()) - 16);
  // The checksum covers only the segment's own bytes, unlike the prefix hash in its checkpoint,
  // which starts at 0.
  EXPECT_EQ(g2.Checksum, Hex(bytes.substr(16)));
  EXPECT_EQ(Ledger().size(), 2u);
}

// A segment may follow the previous one only while the bytes before it are the ones already
// planned. Otherwise the next generation covers the file from byte 0 again.
TEST_F(PlannerTest, BrokenContinuityStartsOverAtZero) {
  struct Case {
    const char* name;
    std::string first;
    std::string then;
  };
  // The first generation ends at byte 18. In the first case the file grows past that but its first
  // 18 bytes differ; in the second it has only 9 bytes, so there is no byte 18 to go on from.
  const std::string base = "line one\nline two\n";
  const Case cases[] = {
      {"rewritten before the previous end", base, "LINE ONE\nline two\nline three\n"},
      {"shrunk below the previous end", base, "line one\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(n++);
    const std::string path = codex_root_ + "/" + id + ".jsonl";
    AddSession(id, path);
    Write(path, c.first);
    // Files of earlier cases stay under the root and keep their jobs, so the pass returns one job
    // per case so far.
    ASSERT_EQ(PlanOk().size(), static_cast<size_t>(n));
    Write(path, c.then);
    auto jobs = PlanOk();
    const std::string sid = sourceIdentity("codex", path);
    // The latest generation is looked up by the file's identity, because the pass also returns
    // jobs of the other case's file.
    auto found = sqlite::FindLatestArtifactUpload(*store_, "codex", sid, "src-" + id);
    ASSERT_TRUE(found) << found.error().message();
    const sqlite::ArtifactUpload& latest = *found;
    EXPECT_EQ(latest.Generation, 2u);
    EXPECT_EQ(latest.Checkpoint, Segment(0, c.then, static_cast<int64_t>(c.then.size())));
    EXPECT_EQ(latest.Checksum, Hex(c.then));
  }
}

TEST_F(PlannerTest, NothingIsPlannedWithoutACompleteLine) {
  const std::string path = codex_root_ + "/s.jsonl";
  AddSession("s", path);
  // Valid JSON, but without a line feed it can't be told from a line still being written. No job
  // is returned and no empty generation is recorded.
  Write(path, "{\"no line feed yet\":true}");
  EXPECT_TRUE(PlanOk().empty());
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(PlannerTest, InterruptedGenerationIsReusedOrReplaced) {
  const std::string path = codex_root_ + "/s.jsonl";
  AddSession("s", path);
  const std::string bytes = "one\ntwo\n";
  Write(path, bytes);
  const std::string sid = sourceIdentity("codex", path);
  // The watermark is the size and the modification time in nanoseconds, joined by a colon. It is
  // worked out at the time of the call, so it must be called after the last write to match the
  // file.
  auto watermark = [&] {
    return std::to_string(bytes.size()) + ":" + std::to_string(mtime_) + "000000000";
  };

  // A generation left unhashed with exactly what this pass computes is
  // reused under its own id.
  sqlite::ArtifactUpload left;
  // This id is made without the machine id, unlike those of newly planned generations. The reused
  // job must keep it as stored; deriving it afresh would leave two rows for one generation.
  left.ID = artifactJobID("codex", sid, "src-s", 3);
  left.SourceType = "codex";
  left.SourceRoot = codex_root_;
  left.SourcePath = path;
  left.SourceID = sid;
  left.SourceSessionID = "src-s";
  left.SessionID = "s";
  left.Generation = 3;
  left.ParentGeneration = 2;
  left.Kind = "growing_log_segment";
  left.Coverage = "segment";
  left.Checkpoint = Segment(0, bytes, static_cast<int64_t>(bytes.size()));
  left.Watermark = watermark();
  left.State = "hashing";
  left.RetryCount = 2;
  left.LastErrorCode = "source_unavailable";
  ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, left));
  auto jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ID, left.ID);
  // Reuse keeps the count of attempts but clears the old error, since the file could be read this
  // time.
  EXPECT_EQ(jobs[0].RetryCount, 2);
  EXPECT_EQ(jobs[0].LastErrorCode, "");
  EXPECT_EQ(jobs[0].Checksum, Hex(bytes));
  EXPECT_EQ(Ledger().size(), 1u);

  // One that describes another state of the file is deleted and its number
  // is not given again.
  left.ID = artifactJobID("codex", sid, "src-s", 4);
  left.Generation = 4;
  // Describes 6 bytes of other content, so it can't match what the pass computes for the 8 bytes
  // on disk. The pass has to replace this generation instead of finishing it.
  left.Checkpoint = Segment(0, "other\n", 6);
  ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, left));
  jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Generation, 5u);
  // The parent is the deleted generation's number, so the numbering goes on from 4 although its
  // row is gone.
  EXPECT_EQ(jobs[0].ParentGeneration, 4u);
  EXPECT_FALSE(Ledger().contains(left.ID));
}

TEST_F(PlannerTest, AFailedPrefixHashFailsTheSegmentInsteadOfCheckpointingNothing) {
  const std::string path = codex_root_ + "/s.jsonl";
  AddSession("s", path);
  std::string bytes = "aaa\n";
  Write(path, bytes);
  // The first generation covers bytes 0 to 4, so the failing pass has a finished one to build on.
  ASSERT_EQ(PlanOk().size(), 1u);
  bytes += "bbb\n";
  Write(path, bytes);
  const auto before = Ledger();

  // The whole file up to the new segment's end cannot be read.
  const int64_t end = static_cast<int64_t>(bytes.size());
  // The fault hits only the read from 0 over all 8 bytes, which is the prefix hash of the new
  // segment. Reads of other ranges still work, so the failure can only come from that hash.
  SetRangeHashFaultForTesting(
      [&](std::string_view p, int64_t offset, int64_t length) -> base::Status {
        if (p == path && offset == 0 && length == end)
          return base::Fail(base::ErrnoError("read", p, EIO));
        return base::Ok();
      });
  auto failed = Plan();
  // Cleared before the first assertion, because a failed ASSERT leaves the test at once. The hook
  // would then stay set for later tests while referring to local variables that are gone.
  SetRangeHashFaultForTesting(nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(plannerErrorCode(failed.error(), ""), "source_unavailable");
  EXPECT_EQ(Ledger().size(), before.size()) << "no segment was recorded";
  // Each stored checkpoint must still carry a prefix hash. One recorded with an empty hash would
  // give later passes nothing to compare the file's beginning with.
  for (const auto& [id, job] : Ledger()) {
    auto cp = parseByteCheckpointDetails(job.Checkpoint);
    ASSERT_TRUE(cp.has_value()) << job.Checkpoint;
    EXPECT_FALSE(cp->prefix_hash.empty()) << id;
  }

  // Once the file reads again, the segment is planned with its prefix.
  auto jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Generation, 2u);
  // Generation 2 starts at 4, where the first one ended. The failed pass used up no number.
  EXPECT_EQ(jobs[0].Checkpoint, Segment(4, bytes, end));
}

TEST_F(PlannerTest, UnhashedSegmentIsCoveredByItsReplacement) {
  const std::string path = codex_root_ + "/s.jsonl";
  AddSession("s", path);
  std::string bytes = "aaa\n";
  Write(path, bytes);
  ASSERT_EQ(PlanOk().size(), 1u);
  bytes += "bbb\n";
  Write(path, bytes);
  auto jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  // The second segment lost its hash (a pass stopped while hashing it).
  sqlite::ArtifactUpload g2 = jobs[0];
  ASSERT_EQ(g2.Generation, 2u);
  // Without a checksum the generation counts as unfinished, although its row and its checkpoint
  // for bytes 4 to 8 are still there.
  g2.Checksum.clear();
  g2.State = "hashing";
  ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, g2));

  // The file grows to 12 bytes, so the stored checkpoint no longer fits and the lost segment is
  // replaced rather than reused.
  bytes += "ccc\n";
  Write(path, bytes);
  jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Generation, 3u);
  // From the start of the lost segment, not from its end.
  EXPECT_EQ(jobs[0].Checkpoint, Segment(4, bytes, 12));
  EXPECT_EQ(jobs[0].Checksum, Hex(bytes.substr(4)));
  EXPECT_FALSE(Ledger().contains(g2.ID));
}

TEST_F(PlannerTest, WholeFiles) {
  const std::string pi_root = dir_ + "/pi";
  const std::string cursor_root = dir_ + "/cursor";
  sources_.push_back({"pi", pi_root, "", "", ""});
  sources_.push_back({"cursor", cursor_root, "", "", ""});
  const std::string pi_path = pi_root + "/p.jsonl";
  const std::string cursor_path = cursor_root + "/c.json";
  AddSession("p", pi_path, kMachine, "pi");
  AddSession("c", cursor_path, kMachine, "cursor");
  // Ends in the middle of a line on purpose: a file planned whole takes all 17 bytes, where a
  // segment would stop at 8.
  const std::string pi_bytes = "{\"x\":1}\n{\"partial";
  const std::string cursor_bytes = "{\"chat\":[]}";
  Write(pi_path, pi_bytes);
  Write(cursor_path, cursor_bytes);

  auto jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 2u);
  std::map<std::string, sqlite::ArtifactUpload> by_type;
  // Keyed by source type, so the checks don't depend on the order in which the pass returns the
  // two jobs.
  for (auto& j : jobs) by_type[j.SourceType] = j;
  struct Want {
    const char* type;
    std::string bytes;
    const char* kind;
    const char* content_type;
  };
  const Want wants[] = {
      {"pi", pi_bytes, "growing_log_segment", "application/x-ndjson"},
      {"cursor", cursor_bytes, "immutable_file", "application/json"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.type);
    const auto& j = by_type.at(w.type);
    EXPECT_EQ(j.Kind, w.kind);
    EXPECT_EQ(j.Coverage, "complete");
    EXPECT_EQ(j.ContentType, w.content_type);
    // A whole file's checkpoint holds only its range, here 0 to 17 and 0 to 11, without the prefix
    // and tail hashes of a segment.
    EXPECT_EQ(j.Checkpoint, "bytes:0:" + std::to_string(w.bytes.size()));
    EXPECT_EQ(j.ByteLength, static_cast<int64_t>(w.bytes.size()));
    EXPECT_EQ(j.Checksum, Hex(w.bytes));
  }
  // Unchanged: the same jobs; changed: a new generation of the whole file.
  auto again = PlanOk();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(Ledger().size(), 2u);
  // One more space changes the size from 11 to 12, which is enough for a new generation even
  // though the JSON means the same. The old row stays, so the ledger goes from 2 to 3.
  Write(cursor_path, cursor_bytes + " ");
  again = PlanOk();
  EXPECT_EQ(Ledger().size(), 3u);
}

TEST_F(PlannerTest, LargeSegmentGetsItsChecksum) {
  const std::string path = codex_root_ + "/big.jsonl";
  AddSession("big", path);
  // The line feed is the last of 1048576 bytes, so the file is a single complete line and all of
  // it belongs to the segment.
  std::string bytes(1048575, 'x');
  bytes += "\n";
  Write(path, bytes);
  auto jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ByteLength, 1048576);
  EXPECT_EQ(jobs[0].State, "planned");
  EXPECT_EQ(jobs[0].Checksum, Hex(bytes));
  EXPECT_EQ(Ledger().at(jobs[0].ID).Checksum, Hex(bytes));
}

TEST_F(PlannerTest, PassGates) {
  struct Case {
    const char* name;
    std::function<void(PlannerConfig&)> change;
    const char* code;
    bool retryable;
  };
  const std::string other_dir = dir_ + "/other-data";
  // Each case spoils one thing in an otherwise valid configuration. Only the missing store may be
  // tried again; the others need a change of settings first.
  const Case cases[] = {
      {"no store", [](PlannerConfig& c) { c.Store = nullptr; }, "local_store_unavailable", true},
      {"sync never recorded", [&](PlannerConfig& c) { c.DataDir = other_dir; }, "sync_disabled",
       false},
      {"blank machine", [](PlannerConfig& c) { c.MachineID = " "; }, "machine_required", false},
      {"no source of this machine",
       [](PlannerConfig& c) {
         c.Sources = {{"codex", "/tmp", "", "", "machine_other"}};
       },
       "source_scope_blocked", false},
      {"only blank roots",
       [](PlannerConfig& c) {
         c.Sources = {{"codex", " ", "", "", ""}};
       },
       "source_scope_blocked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that one case's change does not reach the next.
    PlannerConfig config = Config();
    c.change(config);
    planner p = newPlanner(config);
    auto jobs = p.plan(base::Context::Background());
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error().message(), c.code);
    // The error must also keep its type, since a caller reads from it whether another attempt
    // makes sense.
    const auto* pe = base::As<plannerError>(jobs.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->retryable, c.retryable);
  }
}

TEST_F(PlannerTest, SourceArtifactsMustBeReconfirmed) {
  // Sync is switched on, but only for normalized records, so the pass has to stop over the missing
  // consent and not because sync is off.
  EnableSync({"normalized_records"});
  auto jobs = Plan();
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().message(), "source_artifacts_consent_required");
  // The fixed code is in the message, while the underlying error must still be found by base::Is
  // for callers that check for it.
  EXPECT_TRUE(base::Is(jobs.error(), cloudsync::ErrSourceArtifactsReconfirm));
}

TEST_F(PlannerTest, CancelledContextEndsThePass) {
  const std::string path = codex_root_ + "/s.jsonl";
  AddSession("s", path);
  Write(path, "a\n");
  base::Context ctx = base::Context::Background().WithCancel();
  // Cancelled before the pass begins, so although a file is ready to be planned, no job may be
  // stored. The cancellation itself must come back as the error.
  ctx.Cancel();
  planner p = newPlanner(Config());
  auto jobs = p.plan(ctx);
  ASSERT_FALSE(jobs);
  EXPECT_TRUE(base::Is(jobs.error(), base::ErrCanceled));
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(PlannerTest, PrefixHashComesFromAnArchivedCopyOfExactlyThatLength) {
  const std::string path = codex_root_ + "/s.jsonl";
  AddSession("s", path);
  std::string bytes = "one\n";
  Write(path, bytes);
  ASSERT_EQ(PlanOk().size(), 1u);
  bytes += "two\n";
  Write(path, bytes);
  // A preserved copy of the session as long as the new end: its hash is
  // taken as the prefix hash without reading the file's prefix. (The hash
  // here is made up, so only the archive can have supplied it.)
  const std::string archived(64, 'c');
  schema::Artifact raw;
  raw.ID = "s:artifact:raw-source";
  raw.SessionID = "s";
  // The archive stores the hash behind "sha256:", while the checkpoint takes the bare hex digits,
  // so the prefix has to be taken off.
  raw.ContentHash = "sha256:" + archived;
  // The copy is 8 bytes long, exactly the end of the next segment. This length is what makes its
  // hash usable as the hash of bytes 0 to 8.
  raw.Bytes = static_cast<int64_t>(bytes.size());
  raw.Metadata["kind"] = "raw_source";
  ASSERT_TRUE(sqlite::UpsertArtifacts(*store_, {raw}));
  auto jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  // Only the prefix hash comes from the archive. The tail hash is still computed from the file and
  // covers all 8 bytes, as the file is shorter than the tail window.
  EXPECT_EQ(jobs[0].Checkpoint, formatByteCheckpoint(4, 8, archived, Hex(bytes)));
  EXPECT_EQ(jobs[0].Checksum, Hex("two\n"));

  // A copy of another length is not used.
  bytes += "three\n";
  Write(path, bytes);
  jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  // The new end is 14 but the archived copy has 8 bytes, so its hash would describe the wrong
  // range and the prefix is hashed from the file.
  EXPECT_EQ(jobs[0].Checkpoint, Segment(8, bytes, 14));
}

// Calls jobForGeneration directly, with a finished generation whose watermark and checkpoint still
// match the source. The missing spool file is thus the only reason not to go on with it as it is.
TEST_F(PlannerTest, ProjectionThatLostItsSpool) {
  const std::string path = dir_ + "/cline/task/api_conversation_history.json";
  const schema::Session session = AddSession("t", path, kMachine, "cline");
  capture::SourceFile file{"cline", path, "", "related-sha256:ab", "", ""};
  capture::SourceConfig source{"cline", dir_ + "/cline", "", "", ""};
  const std::string sid = sourceIdentity("cline", path);
  sqlite::ArtifactUpload latest;
  latest.ID = artifactJobID("cline", sid, "src-t", 1);
  latest.SourceType = "cline";
  latest.SourceRoot = source.Root;
  latest.SourcePath = path;
  latest.SourceID = sid;
  latest.SourceSessionID = "src-t";
  latest.SessionID = "t";
  latest.Generation = 1;
  latest.Kind = "source_native_projection";
  latest.Checkpoint = "source:related-sha256:ab";
  latest.Watermark = file.Watermark;
  latest.Checksum = std::string(64, 'a');
  // This file is never created, so the stored job points at nothing.
  latest.SpoolPath = spoolDirectory(data_dir_) + "/gone.bin";
  latest.State = "uploading";

  struct Case {
    const char* name;
    std::string remote_id;
    uint64_t want_generation;
    const char* stored_state;
  };
  const Case cases[] = {
      // Unseen by the cloud: the same generation is spooled again.
      {"not sent", "", 1, "uploading"},
      // Seen by the cloud: it is blocked and a new generation follows.
      {"sent", "remote-1", 2, "blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases store a row under the same id, so the second write replaces what the first case
    // left.
    sqlite::ArtifactUpload l = latest;
    l.RemoteArtifactID = c.remote_id;
    ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, l));
    planner p = newPlanner(Config());
    sqlite::ArtifactUpload job =
        p.jobForGeneration(file, source, session, l, "source_native_projection", l.Checkpoint);
    EXPECT_EQ(job.Generation, c.want_generation);
    // An empty path means that the projection still has to be written, whichever generation it
    // ends up in.
    EXPECT_EQ(job.SpoolPath, "");
    EXPECT_EQ(job.State, "planned");
    const auto stored = Ledger().at(l.ID);
    // For the job not sent, the row still says uploading while the returned job says planned: the
    // returned job has not been stored yet. Only the blocking of the sent one is written at once.
    EXPECT_EQ(stored.State, c.stored_state);
    if (!c.remote_id.empty()) {
      EXPECT_EQ(stored.LastErrorCode, "spool_regeneration_required");
    }
  }
}

}  // namespace
}  // namespace strovia::artifactsync::internal
