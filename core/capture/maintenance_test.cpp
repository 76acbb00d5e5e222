/*
 * Runs blob maintenance against a real archive in a temporary directory, covering promotion of
 * mutable raw snapshots to content-addressed blobs and removal of old files that nothing refers
 * to. Each test starts from one raw-preserving Codex import, then changes files or rows and runs
 * maintenance on a fake clock set relative to that import. Outcomes are checked in the returned
 * counts, the artifact row and the files on disk, since a run has to keep all three in agreement.
 */
#include "core/capture/maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/blobstore/blobstore.h"
#include "core/capture/reconcile_testing.h"
#include "core/importer/raw_source.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/import_state.h"
#include "tests/support/clock.h"

namespace strovia::capture {
namespace {

using testing::Archive;
using testing::CodexRollout;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Opens in append mode, so the existing bytes stay and the file grows by exactly the length of the
// text.
void AppendTo(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// One rollout imported with raw preservation at the real current time, so
// that the files' own modification times match the recorded import.
struct Imported {
  Archive a;
  std::string source;
  std::string session_id;
  std::string artifact_id;

  // PassTime must be set before a.Codex(), which copies it into the reconciler's clock. The
  // artifact id is derived from the session id that the import recorded in its state row.
  Imported() {
    a.PassTime = base::Now();
    source = a.WriteRollout(1, CodexRollout(1, 2));
    ReconcileResult got = a.Codex(/*raw=*/true).Reconcile(base::Context::Background());
    EXPECT_EQ(got.Summary.Imported, 1);
    session_id = a.State("codex", source).SessionID;
    artifact_id = importer::RawArtifactID(session_id);
  }

  // Reads the row afresh on each call, so a copy taken before maintenance can be compared with one
  // taken after. A failed read fails the test but still returns an empty artifact.
  schema::Artifact Artifact() const {
    auto got = sqlite::GetArtifact(*a.store, artifact_id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : schema::Artifact{};
  }

  // Places the clock at the import time plus the given offset and uses a minimum age of one hour.
  MaintenanceResult RunAt(base::Duration after_import,
                          const base::Context& ctx = base::Context::Background()) {
    testsupport::FakeClock clock(a.PassTime.Add(after_import));
    return RunMaintenance(ctx, a.store.get(), a.BlobDir(), base::kHour, clock);
  }
};

TEST(RunMaintenance, PromotesOnlySettledSnapshots) {
  struct Case {
    const char* name;
    base::Duration after;
    std::function<void(Imported&)> disturb;
    bool promoted;
  };
  // The first two cases fix the age limit as inclusive: 59 minutes is too young, exactly 60 is
  // enough. The others run at two hours, so age cannot be what holds a snapshot back.
  const Case cases[] = {
      {"imported 59 minutes ago", 59 * base::kMinute, nullptr, false},
      {"imported an hour ago", base::kHour, nullptr, true},
      {"source touched since", 2 * base::kHour,
       [](Imported& i) { ASSERT_TRUE(testing::SetMtime(i.source, 1'000'000'000)); }, false},
      {"snapshot size differs from the record", 2 * base::kHour,
       [](Imported& i) { AppendTo(i.Artifact().LocalPath, "x"); }, false},
      {"state names another session", 2 * base::kHour,
       [](Imported& i) {
         // Only the session id changes; the rest of the state row is written back as read, so the
         // mismatch alone must block promotion.
         sqlite::ImportState s = i.a.State("codex", i.source);
         s.SessionID = "someone-else";
         ASSERT_TRUE(sqlite::UpsertImportState(*i.a.store, s));
       },
       false},
      {"blob already published", 2 * base::kHour,
       [](Imported& i) {
         // Publishes the source's bytes under their hash beforehand, so promotion meets an
         // existing blob at its target and must still count as done.
         ASSERT_TRUE(blobstore::PutBytes(i.a.BlobDir(), testing::ReadFile(i.source), ".jsonl"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new archive for each case keeps one disturbance from reaching the next.
    Imported i;
    const schema::Artifact before = i.Artifact();
    ASSERT_EQ(before.Metadata.at("raw_mutable"), "true");
    if (c.disturb) c.disturb(i);

    MaintenanceResult got = i.RunAt(c.after);
    ASSERT_TRUE(got.Status) << got.Status.error().message();
    EXPECT_EQ(got.Promoted, c.promoted ? 1 : 0);
    const schema::Artifact after = i.Artifact();
    // A snapshot that is held back must be left exactly as it was: same path, same metadata, file
    // still there.
    if (!c.promoted) {
      EXPECT_EQ(after.LocalPath, before.LocalPath);
      EXPECT_EQ(after.Metadata, before.Metadata);
      EXPECT_TRUE(Exists(before.LocalPath));
      continue;
    }
    // substr(7) drops the "sha256:" prefix of the content hash, leaving the hex digits that name
    // the blob.
    EXPECT_EQ(after.LocalPath,
              i.a.BlobDir() + "/sha256/" + before.ContentHash.substr(7) + ".jsonl");
    EXPECT_EQ(after.ContentHash, before.ContentHash);
    // The two keys that belong to a mutable snapshot go, while source_path has to survive the
    // metadata rewrite.
    EXPECT_EQ(after.Metadata.count("raw_mutable"), 0u);
    EXPECT_EQ(after.Metadata.count("raw_hash_state"), 0u);
    EXPECT_EQ(after.Metadata.at("source_path"), i.source);
    EXPECT_FALSE(Exists(before.LocalPath));
    EXPECT_EQ(testing::ReadFile(after.LocalPath), testing::ReadFile(i.source));
  }
}

TEST(RunMaintenance, RemovesOldUnreferencedFilesButNeverQuarantinedOnes) {
  Imported i;
  const std::string stray = i.a.dir.Write("blobs/sha256/stray.jsonl", "12345");
  const std::string quarantined = i.a.dir.Write("blobs/sha256/kept.jsonl", "bad bytes");
  const std::string recent = i.a.dir.Write("blobs/raw/tmp-recent", "r");
  // With the clock 30 minutes after the import, the stray and quarantined files are three and a
  // half hours old, and the recent one is 40 minutes old, still under the hour.
  ASSERT_TRUE(testing::SetMtime(stray, i.a.PassTime.UnixSeconds() - 3 * 3600));
  ASSERT_TRUE(testing::SetMtime(quarantined, i.a.PassTime.UnixSeconds() - 3 * 3600));
  ASSERT_TRUE(testing::SetMtime(recent, i.a.PassTime.UnixSeconds() - 10 * 60));
  // The row's blob path is what ties the file to the archive. Its hash is not that of the file, so
  // protection cannot depend on matching contents.
  sqlite::ImportFailure failure{"codex",     i.a.dir.Path("gone.jsonl"),
                                "1:1",       "parse codex: bad",
                                quarantined, "sha256:00",
                                9,           i.a.PassTime,
                                {}};
  ASSERT_TRUE(sqlite::UpsertImportFailure(*i.a.store, failure));

  // A minimum age of 0 means an hour; removal always waits an hour.
  testsupport::FakeClock clock(i.a.PassTime.Add(30 * base::kMinute));
  MaintenanceResult got =
      RunMaintenance(base::Context::Background(), i.a.store.get(), i.a.BlobDir(), 0, clock);
  ASSERT_TRUE(got.Status) << got.Status.error().message();
  // The import itself is only 30 minutes old here, so its snapshot is not yet due for promotion.
  EXPECT_EQ(got.Promoted, 0);
  EXPECT_EQ(got.FilesRemoved, 1);
  EXPECT_EQ(got.BytesRemoved, 5);
  EXPECT_FALSE(Exists(stray));
  EXPECT_TRUE(Exists(quarantined));
  EXPECT_TRUE(Exists(recent));
  EXPECT_TRUE(Exists(i.Artifact().LocalPath));
}

TEST(RunMaintenance, CancelledContextStopsBeforeTheNextArtifact) {
  Imported i;
  const std::string stray = i.a.dir.Write("blobs/sha256/stray.jsonl", "12345");
  // An mtime in 2001 makes the stray old enough to remove, so its survival below is due to the
  // cancelled context.
  ASSERT_TRUE(testing::SetMtime(stray, 1'000'000'000));
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();

  // At two hours the snapshot would also qualify for promotion, so both kinds of work are due and
  // neither may happen.
  MaintenanceResult got = i.RunAt(2 * base::kHour, ctx);
  ASSERT_FALSE(got.Status);
  EXPECT_TRUE(base::Is(got.Status.error(), base::ErrCanceled));
  EXPECT_EQ(got.Promoted, 0);
  EXPECT_EQ(got.FilesRemoved, 0);
  EXPECT_TRUE(Exists(stray));
  EXPECT_EQ(i.Artifact().Metadata.at("raw_mutable"), "true");
}

TEST(RunMaintenance, DoesNothingWithoutAStoreOrABlobDirectory) {
  Imported i;
  const std::string stray = i.a.dir.Write("blobs/sha256/stray.jsonl", "12345");
  ASSERT_TRUE(testing::SetMtime(stray, 1'000'000'000));
  testsupport::FakeClock clock(i.a.PassTime.Add(2 * base::kHour));
  // A directory of only whitespace counts as none. Both this and a null store give an OK status
  // with zero counts, not an error.
  const MaintenanceResult blank_dir =
      RunMaintenance(base::Context::Background(), i.a.store.get(), " \t", base::kHour, clock);
  const MaintenanceResult no_store =
      RunMaintenance(base::Context::Background(), nullptr, i.a.BlobDir(), base::kHour, clock);
  for (const MaintenanceResult& got : {blank_dir, no_store}) {
    EXPECT_TRUE(got.Status);
    EXPECT_EQ(got.Promoted + got.FilesRemoved + got.BytesRemoved, 0);
  }
  EXPECT_TRUE(Exists(stray));
  EXPECT_EQ(i.Artifact().Metadata.at("raw_mutable"), "true");
}

}  // namespace
}  // namespace strovia::capture
