/*
 * Drives the storage engine's Apply and Preview against real files in a scratch directory and rows
 * in a ledger store. A test of a pass sets up transcripts, sessions and uploads through Scratch,
 * runs Apply, then compares the counts it returns with the files on disk, the offload rows and the
 * audits. The policy must be enabled before Apply will offload anything, and files need old
 * modification times to fall outside the keep window. An engine is built afresh for a pass or a
 * preview, so whatever carries over between them lives in the store, on disk or in the hash cache.
 */
#include "core/storageopt/engine.h"

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/storageopt/storageopt_testing.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {
namespace {

using base::testing::MustRead;
using testing::LongAgo;
using testing::Scratch;
using testing::Sha256Hex;

const base::Context kEngineCtx = base::Context::Background();

// The names in a directory, hidden ones included.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty set as an empty one, so callers compare
  // against the names they expect.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

// Runs a preview with a new engine and the policy now on disk, and keys the entries by session. On
// failure it records a test failure and returns an empty map, so a caller's at() throws instead of
// reading a stale answer.
std::map<std::string, Entry> PreviewByID(Scratch& s) {
  auto p = s.MakeEngine().Preview(kEngineCtx, *LoadPolicy(s.data_dir()));
  EXPECT_TRUE(p.has_value()) << p.error().message();
  std::map<std::string, Entry> out;
  if (p) {
    for (const Entry& e : p->Entries) out[e.SessionID] = e;
  }
  return out;
}

// No policy is enabled here, so Apply must succeed with zero counts, and even the recovery of old
// rows must not run. The counting hasher shows that no source file was hashed, which the counts
// alone could not.
TEST(StorageApplyTest, ADisabledPolicyTouchesNothing) {
  Scratch s;
  testing::CountingHasher counter;
  s.UseHasher(counter.fn());
  const std::string path = s.AddBackedUp("t", "x\n");
  // A stale half-done offload that recovery would settle if it ran.
  sqlite::SourceOffload stale;
  stale.SessionID = "t";
  stale.SourceType = "codex";
  stale.SourceRoot = s.root();
  stale.SourcePath = path;
  stale.State = "preparing";
  stale.UpdatedAt = LongAgo();
  ASSERT_TRUE(sqlite::UpsertSourceOffload(s.store(), stale).has_value());

  auto r = s.MakeEngine().Apply(kEngineCtx, "", 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Attempted, 0);
  EXPECT_EQ(r->Offloaded, 0);
  EXPECT_EQ(*counter.reads, 0);
  EXPECT_EQ(s.Offload("t").State, "preparing");
  EXPECT_EQ(MustRead(path), "x\n");

  // An invalid policy fails the pass before anything is touched.
  base::testing::MustWrite(PolicyPath(s.data_dir()),
                           R"({"version":1,"enabled":true,"keepDays":0})");
  // A disabled policy is a success with nothing done, but an unusable one is an error. The row
  // still being "preparing" shows that recovery does not run ahead of the policy check.
  r = s.MakeEngine().Apply(kEngineCtx, "", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("invalid storage optimization policy at "));
  EXPECT_EQ(s.Offload("t").State, "preparing");
}

// Mixes two provable sessions with four that must be refused, in one pass, so that a refusal is
// also shown not to stop the others.
TEST(StorageApplyTest, OffloadsWhatIsProvenAndLeavesEveryOtherFile) {
  Scratch s;
  s.EnablePolicy();
  const std::string complete_bytes = "{\"a\":1}\n{\"b\":2}\n";
  const std::string complete = s.AddBackedUp("complete", complete_bytes);
  // An explicit mode, so that the SourceMode of 0640 checked on the row below must have been taken
  // from this file.
  ASSERT_EQ(::chmod(complete.c_str(), 0640), 0);
  testing::SetModTime(complete, LongAgo());

  // The lines are 100 + 1 and 149 + 1 bytes long, so the segments [0, 101) and [101, 251) meet
  // exactly and cover the 251 bytes. Generation 2 names generation 1 as its parent, and the first
  // names 0 for none.
  const std::string chain_bytes = std::string(100, 'a') + "\n" + std::string(149, 'b') + "\n";
  const std::string chain = s.WriteTranscript("chain.jsonl", chain_bytes);
  s.AddSession("chain", chain);
  s.AddUpload(s.SegmentUpload("chain", chain, chain_bytes, 0, 101, 1, 0));
  s.AddUpload(s.SegmentUpload("chain", chain, chain_bytes, 101, 251, 2, 1));

  // Each refused with its reason, and left byte for byte.
  const std::string base = "{\"kept\":true}\n";
  // The cloud holds the first 14 bytes while the file has grown to 26, so the complete copy no
  // longer matches in length.
  const std::string changed = s.WriteTranscript("changed.jsonl", base + "{\"later\":1}\n");
  s.AddSession("changed", changed);
  s.AddUpload(s.CompleteUpload("changed", changed, base));
  // Fully backed up, but changed one day before the scratch clock's present, so the keep window
  // alone holds it back.
  const std::string recent = s.AddBackedUp("recent", base, s.clock().Now().Add(-24 * base::kHour));
  const std::string quarantined = s.WriteTranscript("quarantined.jsonl", base);
  s.AddSession("quarantined", quarantined);
  auto q = s.CompleteUpload("quarantined", quarantined, base);
  // The rest of the upload stays as CompleteUpload made it: a quarantine recorded in the error
  // code alone is enough to void the proof.
  q.LastErrorCode = "quarantined";
  s.AddUpload(q);
  // Written outside the source root, so a good backup does not help it: the path itself is
  // refused.
  const std::string outside = s.WriteTranscript(s.home() + "/elsewhere/out.jsonl", base);
  s.AddSession("outside", outside);
  s.AddUpload(s.CompleteUpload("outside", outside, base));

  // The blank actor is deliberate: the audit below must name the default
  // "storage_optimization_policy" instead of spaces.
  auto r = s.MakeEngine().Apply(kEngineCtx, "  ", 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Refused sessions count neither as attempts nor as failures, so four refusals leave 2, 2 and 0
  // here.
  EXPECT_EQ(r->Attempted, 2);
  EXPECT_EQ(r->Offloaded, 2);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_TRUE(r->Errors.empty());
  // 16 bytes for the complete file and 251 for the chain make 267.
  EXPECT_EQ(r->FreedBytes, static_cast<int64_t>(complete_bytes.size() + chain_bytes.size()));

  // Gone, and no pending file left beside them.
  const std::set<std::string> left = Names(s.root());
  EXPECT_EQ(left, (std::set<std::string>{"changed.jsonl", "quarantined.jsonl", "recent.jsonl"}));

  const sqlite::SourceOffload row = s.Offload("complete");
  EXPECT_EQ(row.State, "cloud_only");
  EXPECT_EQ(row.SourcePath, complete);
  EXPECT_EQ(row.SourceRoot, s.root());
  EXPECT_EQ(row.SourceSessionID, "src-complete");
  EXPECT_EQ(row.MachineID, "machine_test");
  EXPECT_EQ(row.SourceBytes, static_cast<int64_t>(complete_bytes.size()));
  EXPECT_EQ(row.SourceChecksum, Sha256Hex(complete_bytes));
  EXPECT_EQ(row.SourceMode, 0640u);
  EXPECT_EQ(row.ArtifactIDs, std::vector<std::string>{"remote_complete_1"});
  EXPECT_EQ(row.LatestGeneration, 1u);
  EXPECT_EQ(row.PendingPath, "");
  EXPECT_EQ(row.LastErrorCode, "");
  EXPECT_FALSE(row.KeepLocal);
  // Exact equality works because the scratch clock moves when a test advances it, not with real
  // time.
  EXPECT_EQ(row.OffloadedAt, s.clock().Now());
  // The row keeps the artifacts in chain order, first segment first, together with the newest
  // generation.
  EXPECT_EQ(s.Offload("chain").ArtifactIDs,
            (std::vector<std::string>{"remote_chain_1", "remote_chain_2"}));
  EXPECT_EQ(s.Offload("chain").LatestGeneration, 2u);
  auto audits = sqlite::ListSourceOffloadAudits(s.store(), "complete");
  ASSERT_TRUE(audits.has_value());
  ASSERT_EQ(audits->size(), 1u);
  EXPECT_EQ((*audits)[0].Action, "offloaded");
  EXPECT_EQ((*audits)[0].Actor, "storage_optimization_policy");
  EXPECT_EQ((*audits)[0].Bytes, static_cast<int64_t>(complete_bytes.size()));
  EXPECT_TRUE((*audits)[0].ID.starts_with("offload_audit_"));
  // The random-looking tail is checked by its length of 32 characters, since its value cannot be
  // predicted.
  EXPECT_EQ((*audits)[0].ID.size(), std::string("offload_audit_").size() + 32);

  EXPECT_EQ(MustRead(changed), base + "{\"later\":1}\n");
  EXPECT_EQ(MustRead(recent), base);
  EXPECT_EQ(MustRead(quarantined), base);
  EXPECT_EQ(MustRead(outside), base);
  // Previewed after the pass, so the refused files still show their reasons, while the size of
  // "complete" has to come from stored records because its file is gone.
  const auto entries = PreviewByID(s);
  EXPECT_EQ(entries.at("changed").Reason, "source_changed_after_backup");
  EXPECT_EQ(entries.at("recent").Reason, "within_keep_window");
  EXPECT_EQ(entries.at("quarantined").Reason, "backup_not_verified");
  EXPECT_EQ(entries.at("outside").Reason, "source_path_unsafe");
  EXPECT_EQ(entries.at("complete").State, "cloud_only");
  EXPECT_EQ(entries.at("complete").Bytes, static_cast<int64_t>(complete_bytes.size()));
  // IfFound turns a missing row into an empty optional, so this tells "no row" apart from a store
  // error, on which value() would not yield nullopt.
  EXPECT_EQ(sqlite::IfFound(sqlite::GetSourceOffload(s.store(), "changed")).value(),
            std::nullopt);  // never claimed
}

// Checks that the limit picks by age and that the next pass goes on from where the last one
// stopped.
TEST(StorageApplyTest, ALimitTakesTheOldestAndZeroMeans32) {
  Scratch s;
  s.EnablePolicy();
  for (int i = 0; i < 35; ++i) {
    // Each file is a minute younger than the one before it, so s00 is the oldest and s34 the
    // youngest.
    s.AddBackedUp(fmt::format("s{:02}", i), "x\n", LongAgo().Add(i * base::kMinute));
  }
  auto r = s.MakeEngine().Apply(kEngineCtx, "desktop_user", 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Attempted, 2);
  EXPECT_EQ(s.Offload("s00").State, "cloud_only");
  EXPECT_EQ(s.Offload("s01").State, "cloud_only");
  // The third oldest has no row at all: a file beyond the limit is left unclaimed, not claimed and
  // put back.
  EXPECT_EQ(sqlite::IfFound(sqlite::GetSourceOffload(s.store(), "s02")).value(), std::nullopt);
  auto audits = sqlite::ListSourceOffloadAudits(s.store(), "s00");
  EXPECT_EQ((*audits)[0].Actor, "desktop_user");

  // With s00 and s01 gone, 33 files remain. A limit of 0 takes 32 of them, s02 to s33, and leaves
  // s34.
  r = s.MakeEngine().Apply(kEngineCtx, "", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Attempted, 32);
  EXPECT_EQ(r->Offloaded, 32);
  EXPECT_EQ(s.Offload("s33").State, "cloud_only");
  EXPECT_EQ(sqlite::IfFound(sqlite::GetSourceOffload(s.store(), "s34")).value(),
            std::nullopt);  // the youngest waits for the next pass
  EXPECT_TRUE(*base::Exists(s.root() + "/s34.jsonl"));
}

// The preview trusts its cache and a chain's last prefix hash; the offload
// trusts neither and reads the bytes themselves.
TEST(StorageApplyTest, TheOffloadRefusesAFileThatIsNotTheCloudsCopy) {
  Scratch s;
  s.EnablePolicy();
  const std::string bytes = "{\"original\":1}\n";
  // Both texts are 15 bytes long, which the trick below needs: a different size would make the
  // cache read the file again.
  const std::string same_size = "{\"replaced\":2}\n";
  const std::string cached = s.AddBackedUp("cached", bytes);
  ASSERT_EQ(PreviewByID(s).at("cached").State, "eligible");  // hashed and cached
  // Rewritten in place with the same size and time: the cache cannot tell.
  ASSERT_TRUE(base::WriteFile(cached, same_size).has_value());
  // Puts back the old time that the write has just changed, since size and time together decide
  // whether a cached hash is used.
  testing::SetModTime(cached, LongAgo());

  // A chain whose last prefix hash matches the file but whose first segment
  // in the cloud holds other bytes.
  const std::string chain_bytes = "first line\nsecond line\n";
  const std::string chain = s.WriteTranscript("chain.jsonl", chain_bytes);
  s.AddSession("chain", chain);
  // The segments are [0, 11) and [11, 23). Only the first one's checksum is falsified below; the
  // second still carries the prefix hash that the preview compares with the whole file.
  auto first = s.SegmentUpload("chain", chain, chain_bytes, 0, 11, 1, 0);
  first.Checksum = Sha256Hex("other line\n");
  s.AddUpload(first);
  s.AddUpload(s.SegmentUpload("chain", chain, chain_bytes, 11, 23, 2, 1));

  const auto before = PreviewByID(s);
  // The preview offers the chain because the lineage check hands segment checksums on without
  // comparing them with the file's bytes.
  EXPECT_EQ(before.at("chain").State, "eligible") << before.at("chain").Reason;
  auto r = s.MakeEngine().Apply(kEngineCtx, "", 0);
  ASSERT_TRUE(r.has_value());
  // Both files count as attempted, which shows that the preview step let them through and the
  // refusal came from the offload's own reading.
  EXPECT_EQ(r->Attempted, 2);
  EXPECT_EQ(r->Offloaded, 0);
  ASSERT_EQ(r->Errors.size(), 2u);
  for (const ItemError& e : r->Errors) {
    SCOPED_TRACE(e.SessionID);
    EXPECT_EQ(e.Code, "source_changed_during_offload");
    const sqlite::SourceOffload row = s.Offload(e.SessionID);
    EXPECT_EQ(row.State, "failed");
    EXPECT_EQ(row.LastErrorCode, "source_changed_during_offload");
    // A refusal leaves one audit that carries its code, so the history explains the failed row.
    EXPECT_EQ(s.AuditActions(e.SessionID),
              std::vector<std::string>{"offload_failed:source_changed_during_offload"});
  }
  EXPECT_EQ(MustRead(cached), same_size);
  EXPECT_EQ(MustRead(chain), chain_bytes);
  // Both files stand under their own names, with no hidden pending file left over from the
  // attempt.
  EXPECT_EQ(Names(s.root()), (std::set<std::string>{"cached.jsonl", "chain.jsonl"}));
  // The refusal drops the stale hash: the next preview reads the file again
  // and names the change instead of offering the file once more.
  EXPECT_EQ(PreviewByID(s).at("cached").Reason, "source_changed_after_backup");
}

// The pending name is fixed by path and session, so a foreign file can already occupy it. The
// offload must then fail without overwriting that file or losing the source.
TEST(StorageApplyTest, SomethingAtThePendingNameStopsTheOffloadUntilItIsGone) {
  Scratch s;
  s.EnablePolicy();
  const std::string path = s.AddBackedUp("t", "x\n");
  const std::string pending = pendingSourcePath(path, "t");
  base::testing::MustWrite(pending, "not ours");

  auto r = s.MakeEngine().Apply(kEngineCtx, "", 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0].Code, "pending_path_conflict");
  EXPECT_EQ(s.Offload("t").State, "failed");
  EXPECT_EQ(MustRead(path), "x\n");
  EXPECT_EQ(MustRead(pending), "not ours");

  // A failed row is claimed afresh by the next pass.
  ASSERT_TRUE(base::Remove(pending).has_value());
  s.clock().Advance(base::kMinute);
  r = s.MakeEngine().Apply(kEngineCtx, "", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Offloaded, 1);
  EXPECT_EQ(s.Offload("t").State, "cloud_only");
  // The earlier failure stays in the history when the retry succeeds; the audits are added to, not
  // replaced.
  EXPECT_EQ(s.AuditActions("t"),
            (std::vector<std::string>{"offload_failed:pending_path_conflict", "offloaded"}));
}

// Pins two rules that stored data depends on: how a pending file is named, and which code an
// error's text becomes.
TEST(EngineNamesTest, PendingPathAndErrorCodes) {
  const std::string hex = base::HexEncode(base::Sha256("session-1")).substr(0, 16);
  // The pending file is a hidden sibling of the source, in the same directory. The first 16 hex
  // digits of the session's hash keep the name tied to the session without spelling out its ID.
  EXPECT_EQ(pendingSourcePath("/r/2026/t.jsonl", "session-1"),
            "/r/2026/.t.jsonl.strovia-offload-" + hex + ".pending");

  // A known code is recognised alone or before a colon, and in any case of letters as
  // "SOURCE_RECENT" shows. Other text, such as a database error, becomes the general
  // "offload_failed".
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"source_changed_during_offload: read x: EIO", "source_changed_during_offload"},
      {"SOURCE_RECENT", "source_recent"},
      {"source_offload_remove_failed: remove /a: busy", "source_offload_remove_failed"},
      {"candidate_busy", "candidate_busy"},
      {"claim source offload: database is locked", "offload_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const base::Error err = base::NewError(c.text);
    EXPECT_EQ(storageErrorCode(&err), c.code);
  }
  EXPECT_EQ(storageErrorCode(nullptr), "");
}

}  // namespace
}  // namespace strovia::storageopt
