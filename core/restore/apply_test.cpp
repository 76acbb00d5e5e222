// Applying a manifest: its checks and limits before anything is written,
// the order of the work, partial restore, the manifest's states and the
// clean-up of the staging area.
#include <gtest/gtest.h>

#include "core/base/lock.h"
#include "core/store/sqlite/tx_testing.h"

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/importer/importer_testing.h"
#include "core/restore/runner.h"
#include "core/restore/runner_testing.h"
#include "core/store/cloudledger/restore_state.h"

namespace strovia::restore {
namespace {

using testing::FakeDownloader;
using testing::ManifestOf;
using testing::SessionEntry;
using testing::SourceEntry;

// The id in the meta line is the same for every transcript; what differs is the message text, so
// two entries have different bytes only if their texts differ.
std::string Transcript(std::string_view text) {
  return importer::testing::CodexMeta("0194a1b2-0000-7000-8000-000000000002") +
         importer::testing::CodexMessage(1, "user", std::string(text));
}

class ApplyTest : public testing::RunnerFixture {
 protected:
  // Tests also call this halfway through to begin a second scenario. The fresh downloader drops
  // the served bytes, the serve function and the recorded calls of the first one.
  void SetUp() override {
    RunnerFixture::SetUp();
    down_ = FakeDownloader();
  }
  // A source-backed entry of a transcript of its own session.
  Entry Good(std::string id, std::string session) {
    // The id goes into the message so that artifacts with different ids never share their bytes or
    // checksum.
    const std::string bytes = Transcript("restore " + id);
    Entry e = SourceEntry(std::move(id), bytes, 1, std::move(session));
    down_.Put(e, bytes);
    return e;
  }
  // One the parser refuses.
  Entry Bad(std::string id, std::string session) {
    // The bytes match what the entry declares, so staging succeeds and the failure comes later,
    // when the group is applied, as parse_restore_source.
    Entry e = SourceEntry(std::move(id), "{not json", 1, std::move(session), "cline");
    down_.Put(e, "{not json");
    return e;
  }
  // Gives nullopt when the manifest has no row. A store error also gives nullopt, but fails the
  // test first. Callers that use -> on the result rely on the row being there.
  std::optional<sqlite::RestoreManifestState> ManifestRow(const std::string& id = "rm_1") {
    auto got = sqlite::IfFound(sqlite::GetRestoreManifestState(*store_, id));
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // Err of the outcome is a status that is true on success, so ASSERT_TRUE(out.Err) in these tests
  // means that the restore went through. Result is filled in either way, up to the point where the
  // run ended.
  ApplyOutcome Apply(const Manifest& m) { return runner().Apply(ctx_, &down_, m); }

  FakeDownloader down_;
};

TEST_F(ApplyTest, RefusesWhatCannotBeAppliedBeforeWritingAnything) {
  ApplyOutcome out = runner().Apply(ctx_, nullptr, ManifestOf({}));
  EXPECT_EQ(out.Err.error().message(), "restore downloader is required");
  // The manifest id is copied into the result only after the three argument checks, so here the
  // result is still wholly default.
  EXPECT_EQ(out.Result, restore::Result{});
  out = Apply(ManifestOf({}, "  "));
  EXPECT_EQ(out.Err.error().message(), "restore manifest id is required");

  // Expired exactly now.
  Manifest expired = ManifestOf({Good("a", "s1")});
  // The runner goes on only if now is strictly before the expiry, so a manifest is already expired
  // at that very instant.
  expired.ExpiresAt = testing::kNow;
  out = Apply(expired);
  EXPECT_EQ(out.Err.error().message(), "restore rm_1: manifest_expired");
  // The id is set by now, but nothing is counted: the expiry is checked before the entries are
  // looked at.
  EXPECT_EQ(out.Result, (restore::Result{.ManifestID = "rm_1"}));
  EXPECT_FALSE(ManifestRow());
  EXPECT_TRUE(down_.calls().empty());

  // Without an expiry it passes the check, but the archive requires one.
  Manifest unbounded = ManifestOf({Good("a", "s1")});
  unbounded.ExpiresAt = base::Time();
  // A zero expiry skips the runner's own check, so the run gets as far as writing the "running"
  // row, and the store refuses that. This still comes before the first download.
  out = Apply(unbounded);
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Err.error().message().starts_with("persist restore manifest state: "))
      << out.Err.error().message();
  EXPECT_NE(out.Err.error().message().find("restore manifest expiry is required"),
            std::string::npos);
}

TEST_F(ApplyTest, SizeLimitsAreCheckedBeforeTheFirstDownload) {
  // Transcripts padded with blank lines to the sizes asked for.
  const int64_t base_size = static_cast<int64_t>(Transcript("x").size());
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;  // above base_size
    bool partial;
    std::string want;  // "" for success
    // An artifact over the size limit counts as unavailable as well as failed; a total over the
    // allowance counts as neither, since no single entry is at fault.
    int64_t unavailable;
  };
  // MaxArtifactBytes base + 100, MaxStagingBytes 2 * base + 150.
  const Case cases[] = {
      {"artifact of exactly the limit", {100}, false, "", 0},
      {"one byte more", {101}, false, "restore art-0: artifact_limit", 1},
      {"one byte more, partial", {101}, true, "", 1},
      {"total of exactly the allowance", {100, 50}, false, "", 0},
      {"total over the allowance", {100, 51}, false, "restore rm_1: staging_limit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a store without a manifest row and a downloader without calls, or the checks
    // below would see those of the case before.
    SetUp();
    Reset([&](Options& o) {
      o.MaxArtifactBytes = base_size + 100;
      // With 100 and 50 extra bytes the two artifacts come to exactly 2 * base_size + 150 and
      // pass. With 100 and 51 the total is one byte over and is refused, although each artifact
      // keeps within its own limit.
      o.MaxStagingBytes = 2 * base_size + 150;
    });
    std::vector<Entry> entries;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Blank lines add to the size and not to the transcript's content, so the artifact has
      // base_size + sizes[i] bytes and can still be imported.
      std::string bytes = Transcript("x") + std::string(static_cast<size_t>(c.sizes[i]), '\n');
      Entry e = SourceEntry(fmt::format("art-{}", i), bytes, 1, fmt::format("s{}", i));
      down_.Put(e, bytes);
      entries.push_back(e);
    }
    Manifest m = ManifestOf(entries);
    m.Scope.AllowPartial = c.partial;
    ApplyOutcome out = Apply(m);
    EXPECT_EQ(out.Result.Unavailable, c.unavailable);
    if (c.want.empty()) {
      EXPECT_TRUE(out.Err) << out.Err.error().message();
    } else {
      ASSERT_FALSE(out.Err);
      EXPECT_EQ(out.Err.error().message(), c.want);
      EXPECT_FALSE(ManifestRow()) << "no row before the limits pass";
      EXPECT_TRUE(down_.calls().empty());
    }
    // The one entry is dropped and nothing is left to stage, yet the run goes on to its end. The
    // row then takes the code of the first item in the result.
    if (c.partial) {
      EXPECT_TRUE(out.Result.Partial);
      EXPECT_EQ(out.Result.Failed, 1);
      EXPECT_EQ(out.Result.Items, (std::vector<ItemError>{{"art-0", "", "artifact_limit"}}));
      // The declared length alone decides, so an artifact over the limit is not even asked for.
      EXPECT_TRUE(down_.calls().empty());
      EXPECT_EQ(ManifestRow()->State, "partial");
      EXPECT_EQ(ManifestRow()->ErrorCode, "artifact_limit");
    }
  }
}

TEST_F(ApplyTest, EntriesThatAreNotSourceBackedAreCounted) {
  Manifest m = ManifestOf(
      {SessionEntry("normalized_only", "n1"), SessionEntry("backfill_available", "b1"),
       SessionEntry("normalized_only", "n2"),
       Entry{.Classification = "source_backed"}});  // no artifact: neither counted nor staged
  ApplyOutcome out = Apply(m);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result,
            (restore::Result{.ManifestID = "rm_1", .NormalizedOnly = 2, .BackfillAvailable = 1}));
  // Entries that are merely counted are not failures, so they do not turn the manifest "partial".
  EXPECT_EQ(ManifestRow()->State, "completed");

  // One unavailable entry: a failure unless partial restore is allowed.
  SetUp();
  out = Apply(ManifestOf({SessionEntry("unavailable", "gone")}));
  // The entry has no artifact, so the error names it by its session id.
  EXPECT_EQ(out.Err.error().message(), "restore gone: unavailable");
  EXPECT_EQ(out.Result.Unavailable, 1);
  // Entries are sorted into their classes before the manifest is locked and its row written, so a
  // refusal at this stage leaves no row.
  EXPECT_FALSE(ManifestRow());

  // Here the runner's option allows partial restore; the size test sets it in the manifest's
  // scope. Either one is enough.
  Reset([](Options& o) { o.AllowPartial = true; });
  out = Apply(
      ManifestOf({SessionEntry("unavailable", "gone"), Entry{.Classification = "unavailable"}}));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  // The second entry has neither artifact nor session, so its item carries the fixed id
  // "restore-entry".
  EXPECT_EQ(out.Result.Unavailable, 2);
  EXPECT_EQ(out.Result.Failed, 2);
  EXPECT_TRUE(out.Result.Partial);
  // In key order: "legacy" sorts before "legacy", 0x1F, "gone".
  EXPECT_EQ(out.Result.Items, (std::vector<ItemError>{{"restore-entry", "", "unavailable"},
                                                      {"gone", "gone", "unavailable"}}));
  EXPECT_EQ(ManifestRow()->State, "partial");
  // With several items the row keeps the code of the first one.
  EXPECT_EQ(ManifestRow()->ErrorCode, "unavailable");
}

TEST_F(ApplyTest, WorkFollowsTheEntryKeysWhateverTheManifestsOrder) {
  Entry c = Good("c", "s3"), a = Good("a", "s1"), b = Good("b", "s2");
  // Two entries with equal keys keep their order in the manifest: the first
  // listed takes the artifact version, and the other, which names another
  // content by the same version, is passed over with a note.
  Entry twin1 = SourceEntry("t", "first", 1, "s4");
  // Same id, generation and session as twin1, so the sort keys are equal. The checksums differ, so
  // this is not dropped silently as a repeated listing but reaches the id check, which notes it.
  Entry twin2 = SourceEntry("t", "second", 1, "s4");
  // With a URL of its own, the list of calls shows which of the twins was fetched.
  twin2.Download->URL = "mem://t/1/second";
  down_.Put(twin1, "first");
  down_.Put(twin2, "second");
  Reset([](Options& o) { o.AllowPartial = true; });
  // twin2 stands before twin1 here, and the stable sort keeps it so: twin2 is downloaded and twin1
  // is passed over.
  ApplyOutcome out = Apply(ManifestOf({twin2, c, twin1, a, b}));
  std::vector<std::string> urls;
  // Artifacts are staged one after another in key order, so the recorded calls show the order of
  // the work.
  for (const auto& call : down_.calls()) urls.push_back(call.url);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"mem://a/1", "mem://b/1", "mem://c/1", "mem://t/1/second"}));
  // The entry passed over is a skipped item, not a failed one.
  EXPECT_EQ(out.Result.SkippedItems, (std::vector<ItemError>{{"t", "s4", "manifest_id_invalid"}}));
}

TEST_F(ApplyTest, FailuresEndTheRunUnlessPartialRestoreIsAllowed) {
  // Without partial restore the first failing group ends the run.
  Entry bad1 = Bad("x1", "s1"), bad2 = Bad("x2", "s2"), good = Good("y", "s3");
  // All three entries are staged before any group is applied, so the good one is downloaded even
  // though the run ends at the first bad group.
  ApplyOutcome out = Apply(ManifestOf({bad1, bad2, good}));
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Err.error().message().starts_with("parse_restore_source"));
  // One and not two, because the run returns before it reaches the group of x2.
  EXPECT_EQ(out.Result.Failed, 1);
  EXPECT_EQ(out.Result.Sessions, 0);
  EXPECT_EQ(ManifestRow()->State, "failed");
  EXPECT_EQ(ManifestRow()->ErrorCode, "parse_restore_source");
  // Only the entries of the group that failed are marked so; the others keep the state that
  // staging gave them.
  EXPECT_EQ(Row("rm_1", bad1)->State, "failed");
  EXPECT_EQ(Row("rm_1", good)->State, "verified") << "staged, never applied; kept for the next run";

  // With it, both failures are recorded and the good group is applied.
  SetUp();
  bad1 = Bad("x1", "s1");
  bad2 = Bad("x2", "s2");
  good = Good("y", "s3");
  Reset([](Options& o) { o.AllowPartial = true; });
  out = Apply(ManifestOf({bad1, bad2, good}));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result.Failed, 2);
  EXPECT_TRUE(out.Result.Partial);
  EXPECT_EQ(out.Result.Sessions, 1);
  // The items follow the order of the entry keys, and each group that fails adds one.
  EXPECT_EQ(out.Result.Items, (std::vector<ItemError>{{"x1", "s1", "parse_restore_source"},
                                                      {"x2", "s2", "parse_restore_source"}}));
  EXPECT_EQ(ManifestRow()->State, "partial");
  EXPECT_EQ(ManifestRow()->ErrorCode, "parse_restore_source");

  // A staging failure without partial restore returns the staging error
  // itself and keeps the part file for the next run.
  SetUp();
  Entry cut = Good("z", "s1");
  down_.SetServe(
      [](const DownloadOperation&, int64_t, DownloadWriter* w) -> base::Result<DownloadResult> {
        // These seven bytes reach the part file before the failure, which is what the last check
        // of this test reads back.
        TRY(w->Write("partial"));
        // The text of this error is also the code that the item records.
        return base::Fail(base::NewError("download_unavailable"));
      });
  out = Apply(ManifestOf({cut}));
  EXPECT_EQ(out.Err.error().message(), "download_unavailable");
  EXPECT_EQ(out.Result.Items, (std::vector<ItemError>{{"z", "s1", "download_unavailable"}}));
  // The manifest counts as failed, while the entry's own row says "interrupted", since its part
  // file can still be continued.
  EXPECT_EQ(ManifestRow()->State, "failed");
  EXPECT_EQ(Row("rm_1", cut)->State, "interrupted");
  EXPECT_EQ(base::testing::MustRead(PartPath(cut)), "partial");
}

TEST_F(ApplyTest, ACancelledContextStopsBetweenGroups) {
  Entry first = Good("a", "s1"), second = Good("b", "s2");
  // The clock below captures a copy of this context, and cancelling the copy must also cancel the
  // one handed to Apply.
  base::Context ctx = base::Context::Background().WithCancel();
  // The clock is read while the first group is preserved, inside its
  // transaction (where this thread can begin no other): cancel then.
  Reset([&](Options& o) {
    o.Now = [this, ctx] {
      // Apply first reads the clock for the expiry check, outside any transaction: the probe
      // begins there and nothing is cancelled. Once the first group's transaction is open, the
      // probe fails and the context is cancelled.
      if (!sqlite::testing::BeginTx(*store_, "probe")) ctx.Cancel();
      return testing::kNow;
    };
  });
  ApplyOutcome out = runner().Apply(ctx, &down_, ManifestOf({first, second}));
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(base::Is(out.Err.error(), base::ErrCanceled)) << out.Err.error().message();
  // The context is looked at before each group, not within the commit of one, so the first group
  // is finished and counted and the second is not begun.
  EXPECT_EQ(out.Result.Sessions, 1);
  EXPECT_TRUE(store_->GetSession("s1"));
  EXPECT_FALSE(store_->GetSession("s2"));
  // The return on a cancelled context writes no state. The lock is released all the same, so a
  // later restore of another manifest finds the row "running" with its lock free and settles it.
  EXPECT_EQ(ManifestRow()->State, "running");
}

TEST_F(ApplyTest, ASuccessfulRunCleansTheStagingAreaButKeepsTheDurableFiles) {
  // What a failed extraction of an earlier run left in the scratch directory.
  const std::string scratch = Data("restore-staging/" + safeID("rm_1"));
  auto leave_leftover = [&] {
    // An ASSERT that fails inside a lambda leaves the lambda, not the test.
    ASSERT_TRUE(base::MkdirAll(scratch + "/extracted-x"));
    ASSERT_TRUE(base::WriteFile(scratch + "/extracted-x/left.json", "{}"));
  };
  Entry e = Good("a", "s1");
  leave_leftover();
  // With this option the clean-up at the end is skipped altogether, so both the staging row and
  // the scratch directory stay.
  Reset([](Options& o) { o.KeepStagingOnSuccess = true; });
  ASSERT_TRUE(Apply(ManifestOf({e})).Err);
  EXPECT_EQ(Row("rm_1", e)->State, "applied");
  EXPECT_TRUE(*base::Exists(scratch + "/extracted-x/left.json"));

  SetUp();
  e = Good("a", "s1");
  leave_leftover();
  ApplyOutcome out = Apply(ManifestOf({e}));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(ManifestRow()->State, "completed");
  EXPECT_EQ(ManifestRow()->ErrorCode, "");
  // The clean-up deletes the staging rows as its last step, while the manifest's own row stays as
  // the record of the run.
  EXPECT_FALSE(Row("rm_1", e));
  EXPECT_FALSE(*base::Exists(scratch));
  // The durable file lies outside the staging area, so the clean-up passes over it.
  EXPECT_TRUE(*base::Exists(DurablePath(e)));

  // delete_state removes the manifest's row as well, which the clean-up after a successful run
  // leaves in place.
  ASSERT_TRUE(runner().Cleanup(ctx_, "rm_1", /*delete_state=*/true));
  EXPECT_FALSE(ManifestRow());
  EXPECT_TRUE(*base::Exists(DurablePath(e)));
}

TEST_F(ApplyTest, CleanupKeepsAFileThatAnotherRestoreNames) {
  Entry e = Good("a", "s1");
  down_.SetServe(
      [](const DownloadOperation&, int64_t, DownloadWriter* w) -> base::Result<DownloadResult> {
        // Three bytes and then a failure leave a part file behind, with a staging row that names
        // it.
        TRY(w->Write("par"));
        return base::Fail(base::NewError("download_unavailable"));
      });
  for (const char* id : {"rm_1", "rm_2"}) {
    RecordManifest(id);
    // stageEntry is called directly, so no group is applied and no clean-up runs between the two
    // restores.
    ASSERT_FALSE(runner().stageEntry(ctx_, e, &down_, ManifestOf({e}, id)));
    // The part file's path comes from the artifact version and not from the restore, so both rows
    // name the same file.
    EXPECT_EQ(Row(id, e)->Path, PartPath(e));
  }
  // The row of rm_2 still names the file, so it stays; the rows of rm_1 go regardless.
  ASSERT_TRUE(runner().Cleanup(ctx_, "rm_1", false));
  EXPECT_FALSE(Row("rm_1", e));
  EXPECT_TRUE(*base::Exists(PartPath(e)));
  // With the rows of rm_1 gone, no other restore names the file, and this clean-up removes it.
  ASSERT_TRUE(runner().Cleanup(ctx_, "rm_2", false));
  EXPECT_FALSE(*base::Exists(PartPath(e)));
}

TEST_F(ApplyTest, ARestoreLeftRunningByAGoneProcessIsMarkedInterruptedAndSweptAway) {
  // Restores that never finished: rm_dead's process is gone, rm_live's
  // still holds its lock, rm_failed failed. Each left a part file.
  Entry dead = Good("a", "s1"), live = Good("b", "s2"), failed = Good("c", "s3");
  down_.SetServe(
      [](const DownloadOperation&, int64_t, DownloadWriter*) -> base::Result<DownloadResult> {
        return base::Fail(base::NewError("download_unavailable"));
      });
  const std::vector<std::pair<std::string, Entry>> unfinished = {
      {"rm_dead", dead}, {"rm_live", live}, {"rm_failed", failed}};
  for (const auto& [id, e] : unfinished) {
    // Leaves a manifest row in the state "running", which is what the recovery at the start of a
    // restore looks for.
    RecordManifest(id);
    ASSERT_FALSE(runner().stageEntry(ctx_, e, &down_, ManifestOf({e}, id)));
  }
  // Overwrites the "running" row. A failed restore is not touched by the recovery at the start,
  // only by the sweep at the end of a finished one.
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(
      *store_, sqlite::RestoreManifestState{.ID = "rm_failed",
                                            .RemoteManifestID = "rm_failed",
                                            .State = "failed",
                                            .Scope = "",
                                            .ErrorCode = "download_unavailable",
                                            .CreatedAt = testing::kNow,
                                            .UpdatedAt = testing::kNow,
                                            .ExpiresAt = testing::kNow.Add(base::kHour)}));
  ASSERT_TRUE(*base::Exists(PartPath(failed)));
  ASSERT_TRUE(base::MkdirAll(Data("restore-staging/locks")));
  auto held =
      base::FileLock::TryExclusive(Data("restore-staging/locks/" + safeID("rm_live") + ".lock"));
  // The lock must stay held to the end of the test: once it is free, rm_live would be taken for a
  // restore whose process is gone.
  ASSERT_TRUE(held);

  // A new restore of the first artifact.
  down_.SetServe(nullptr);
  // The same artifact version as that of rm_dead, so the new restore works on the part file that
  // the dead one left.
  Entry again = Good("a", "s1");
  ApplyOutcome out = Apply(ManifestOf({again}, "rm_new"));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(ManifestRow("rm_new")->State, "completed");
  EXPECT_EQ(ManifestRow("rm_dead")->State, "interrupted");
  // No cause of the stop was recorded for rm_dead, so the error code repeats the state. With a
  // recorded cause the row would be "failed" with that cause as its code.
  EXPECT_EQ(ManifestRow("rm_dead")->ErrorCode, "interrupted");
  EXPECT_EQ(ManifestRow("rm_live")->State, "running");
  // The sweep removes staging rows and files but leaves the manifest's state as it was.
  EXPECT_EQ(ManifestRow("rm_failed")->State, "failed");
  // The superseded restores' rows and unshared files are gone; the live
  // one's stay.
  for (const char* id : {"rm_dead", "rm_failed", "rm_new"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(sqlite::ListRestoreStagingStates(*store_, id).value().empty());
  }
  EXPECT_EQ(sqlite::ListRestoreStagingStates(*store_, "rm_live").value().size(), 1u);
  EXPECT_TRUE(*base::Exists(PartPath(live)));
  EXPECT_FALSE(*base::Exists(PartPath(failed)));
  // The lock file of a manifest goes when its run ends, unlike apply.lock, which is kept for those
  // who wait on it.
  EXPECT_FALSE(*base::Exists(Data("restore-staging/locks/" + safeID("rm_new") + ".lock")));

  // The same manifest applied while another process holds it is refused.
  auto busy =
      base::FileLock::TryExclusive(Data("restore-staging/locks/" + safeID("rm_busy") + ".lock"));
  ASSERT_TRUE(busy);
  out = Apply(ManifestOf({Good("d", "s4")}, "rm_busy"));
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Err.error().message(), "restore rm_busy: already running");
  // The lock is taken before the row is written, so the refused run leaves the manifest's state to
  // whoever holds it.
  EXPECT_FALSE(ManifestRow("rm_busy"));
}

// What a killed restore's groups had copied out goes when the next restore
// starts, even one that fails; a live restore's scratch stays.
TEST_F(ApplyTest, AKilledRestoresScratchGoesWhenTheNextStarts) {
  const std::string dead = Data("restore-staging/" + safeID("rm_dead"));
  const std::string live = Data("restore-staging/" + safeID("rm_live"));
  // The recovery finds scratch directories through the manifests recorded as "running"; without
  // these rows it would not visit either directory.
  for (const char* id : {"rm_dead", "rm_live"}) RecordManifest(id);
  for (const std::string& dir : {dead, live}) {
    ASSERT_TRUE(base::MkdirAll(base::filepath::Join(dir, "strovia-replay-1")));
    ASSERT_TRUE(base::WriteFile(base::filepath::Join(dir, "strovia-replay-1/session.json"), "{}"));
  }
  ASSERT_TRUE(base::MkdirAll(Data("restore-staging/locks")));
  auto held =
      base::FileLock::TryExclusive(Data("restore-staging/locks/" + safeID("rm_live") + ".lock"));
  ASSERT_TRUE(held);

  down_.SetServe(
      [](const DownloadOperation&, int64_t, DownloadWriter*) -> base::Result<DownloadResult> {
        return base::Fail(base::NewError("download_unavailable"));
      });
  // The download fails, so this run returns before the clean-up and the sweep at its end. If the
  // dead restore's scratch is gone afterwards, the recovery at the start removed it.
  ApplyOutcome out = Apply(ManifestOf({Good("a", "s1")}, "rm_new"));
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(ManifestRow("rm_new")->State, "failed");
  EXPECT_FALSE(*base::Exists(dead));
  EXPECT_TRUE(*base::Exists(base::filepath::Join(live, "strovia-replay-1/session.json")));
}

// Doctor's question: did the newest restore stop before its end? A failed
// or interrupted one did, and so did one left "running" that no process
// holds; a finished one, or one still held, did not, whatever older ones
// show.
TEST_F(ApplyTest, TheNewestRestoreThatStoppedIsFound) {
  // Within this test the name hides the fixture's Row(), which looks up staging rows.
  struct Row {
    std::string id, state;
    // Minutes after kNow, which decide which restore is the newest.
    int minute;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    // Locks the last row of the case, so such a case needs at least one row, with the newest
    // listed last.
    bool hold_newest;
    std::string want;  // "" for none
  };
  const Case cases[] = {
      {"no restore", {}, false, ""},
      {"failed", {{"rm_a", "completed", 1}, {"rm_b", "failed", 2}}, false, "rm_b"},
      {"interrupted", {{"rm_a", "interrupted", 1}}, false, "rm_a"},
      {"finished after a failure", {{"rm_a", "failed", 1}, {"rm_b", "completed", 2}}, false, ""},
      {"partial after a failure", {{"rm_a", "failed", 1}, {"rm_b", "partial", 2}}, false, ""},
      {"left running by a process that is gone", {{"rm_a", "running", 1}}, false, "rm_a"},
      {"running in a live process", {{"rm_a", "running", 1}}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const Row& r : c.rows) {
      // The creation and update times are equal, so the rows have the same order by either of
      // them.
      const base::Time at = testing::kNow.Add(r.minute * base::kMinute);
      ASSERT_TRUE(sqlite::UpsertRestoreManifestState(
          *store_, sqlite::RestoreManifestState{.ID = r.id,
                                                .RemoteManifestID = r.id,
                                                .State = r.state,
                                                .Scope = "",
                                                .ErrorCode = "",
                                                .CreatedAt = at,
                                                .UpdatedAt = at,
                                                .ExpiresAt = at.Add(base::kHour)}));
    }
    // Declared outside the if so that the lock is still held when StoppedRestore looks for it.
    std::optional<base::FileLock> held;
    if (c.hold_newest) {
      // This has to be the path that the runner builds for a manifest's lock, or the restore would
      // seem to be held by no one.
      const std::string lock = Data("restore-staging/locks/" + safeID(c.rows.back().id) + ".lock");
      ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(lock)));
      auto locked = base::FileLock::TryExclusive(lock);
      ASSERT_TRUE(locked) << locked.error().message();
      held.emplace(std::move(*locked));
    }
    auto got = StoppedRestore(*store_, Data(""));
    ASSERT_TRUE(got) << got.error().message();
    // "No stopped restore" is a success with an empty value, not an error, and it is compared here
    // as an empty id.
    EXPECT_EQ(*got ? (*got)->ID : "", c.want);
  }
}

}  // namespace
}  // namespace strovia::restore
