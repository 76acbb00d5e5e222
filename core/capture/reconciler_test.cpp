/*
 * Runs real passes of Reconciler over rollout files written to a test archive and checks the
 * outcome in three places: the summary, the stored rows and the callbacks or events. The helpers
 * at the top turn a pass into values that are easy to compare, such as one line of counts. A test
 * builds its own Archive, writes files and sometimes plants import states by hand, then takes a
 * Reconciler from it. Order matters within a test, because a later pass is judged by the states an
 * earlier pass or a planted row left behind. Tests that expect a failed entry or a failed pass
 * call Reconcile directly, since MustReconcile would report either as a test failure.
 */
#include "core/capture/reconciler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/capture/reconcile_testing.h"
#include "core/events/bus.h"
#include "core/parsers/parser.h"
#include "core/store/layout/fts.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import_state.h"

namespace strovia::capture {
namespace {

using testing::Archive;
using testing::CodexLine;
using testing::CodexRollout;
using ::testing::ElementsAre;
using testing::kMalformedRollout;
using testing::ThreadID;

// Runs one pass that must be free of errors. It uses EXPECT and ADD_FAILURE because gtest's ASSERT
// macros cannot be used in a function that returns a value, so the summary comes back even after a
// failure. Quarantined files are not in Errors and therefore pass unnoticed here; a test that
// cares about them has to check Quarantined itself.
ReconcileSummary MustReconcile(const Reconciler& r,
                               const base::Context& ctx = base::Context::Background()) {
  ReconcileResult got = r.Reconcile(ctx);
  EXPECT_TRUE(got.Status) << got.Status.error().message();
  for (const FileError& e : got.Summary.Errors)
    ADD_FAILURE() << "unexpected: " << e.Path << ": " << e.Err.message();
  return got.Summary;
}

// Puts the six counters in one string, so that a mismatch shows them all at once. Quarantined,
// Unreadable and PassedOver are left out and need checks of their own.
std::string Counts(const ReconcileSummary& s) {
  return fmt::format("scanned={} imported={} skipped={} failed={} backfilled={} pending={}",
                     s.Scanned, s.Imported, s.Skipped, s.Failed, s.Backfilled, s.BackfillPending);
}

// Gives -1 both when the read fails and when no value is stored. Callers compare with 0 or 4, so
// neither case can be taken for a real setting.
int64_t Automerge(sqlite::Store& store) {
  auto got = sqlite::IfFound(sqlite::FTSAutomerge(store));
  EXPECT_TRUE(got) << got.error().message();
  return got && *got ? **got : -1;
}

TEST(Reconcile, ImportsNewFilesSkipsUnchangedAndResumesGrowth) {
  Archive a;
  const std::string first = a.WriteRollout(1, CodexRollout(1, 2));
  a.WriteRollout(2, CodexRollout(2));
  Reconciler r = a.Codex();
  std::vector<ReconcileProgress> progress;
  r.Progress = [&](const ReconcileProgress& p) { progress.push_back(p); };

  EXPECT_EQ(Counts(MustReconcile(r)),
            "scanned=2 imported=2 skipped=0 failed=0 backfilled=0 pending=0");
  // Two files give three calls: the one at the start with zeros, then one after each file.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.front().Done, 0);
  EXPECT_EQ(progress.back().Done, 2);
  EXPECT_EQ(progress.back().Imported, 2);

  sqlite::ImportState state = a.State("codex", first);
  EXPECT_EQ(state.Watermark, *internal::sourceFileWatermark("codex", first));
  EXPECT_EQ(state.ParserVersion, Archive::CodexVersion(first));
  EXPECT_FALSE(state.SessionID.empty());
  EXPECT_FALSE(state.RawPreserved);
  EXPECT_EQ(state.LastImportedAt, a.PassTime);
  auto messages = a.store->ListMessages(state.SessionID);
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 2u);

  EXPECT_EQ(Counts(MustReconcile(r)),
            "scanned=2 imported=0 skipped=2 failed=0 backfilled=0 pending=0");

  // The rewritten file begins with the same bytes as before and has one more line. The pass must
  // therefore keep the session, move the parse offset forward and end with 2 + 1 = 3 messages, not
  // a second copy of the first two.
  a.WriteRollout(1, CodexRollout(1, 2) + CodexLine(3));
  EXPECT_EQ(Counts(MustReconcile(r)),
            "scanned=2 imported=1 skipped=1 failed=0 backfilled=0 pending=0");
  sqlite::ImportState grown = a.State("codex", first);
  EXPECT_EQ(grown.SessionID, state.SessionID);
  EXPECT_GT(grown.ParseOffset, state.ParseOffset);
  messages = a.store->ListMessages(state.SessionID);
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 3u);
}

// What a pass does with one file, by what is stored for it.
TEST(Reconcile, ClassifiesByStoredState) {
  // The row planted before the pass: none, one with a different watermark, one that matches the
  // file, one from another parser version, or the row a real import leaves when raw copies are
  // off.
  enum Stored { kNone, kOtherWatermark, kCurrent, kOldParser, kImportedWithoutRaw };
  struct Case {
    const char* name;
    Stored stored;
    bool stored_raw;
    bool raw_on;
    const char* want;
  };
  const Case cases[] = {
      {"never imported", kNone, false, false, "imported=1 skipped=0 backfilled=0"},
      {"changed on disk", kOtherWatermark, false, false, "imported=1 skipped=0 backfilled=0"},
      {"unchanged, raw off", kCurrent, false, false, "imported=0 skipped=1 backfilled=0"},
      {"unchanged, raw kept", kCurrent, true, true, "imported=0 skipped=1 backfilled=0"},
      {"newer parser", kOldParser, false, false, "imported=1 skipped=0 backfilled=1"},
      {"raw copy still to keep", kCurrent, false, true, "imported=1 skipped=0 backfilled=1"},
      // A resume at the stored offset would find nothing new and keep nothing.
      {"raw copy of a whole import to keep", kImportedWithoutRaw, false, true,
       "imported=1 skipped=0 backfilled=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    const std::string path = a.WriteRollout(1, CodexRollout(1));
    const std::string version = Archive::CodexVersion(path);
    // The explicit "1:1" stands in for a watermark the file does not have. The calls below leave
    // that argument out, and their cases need the row to match the file as it is on disk.
    if (c.stored == kOtherWatermark) a.RecordState(path, version, c.stored_raw, "1:1");
    if (c.stored == kCurrent) a.RecordState(path, version, c.stored_raw);
    if (c.stored == kOldParser) a.RecordState(path, "codex-v0", c.stored_raw);
    if (c.stored == kImportedWithoutRaw) {
      // A real import is used here because a planted row would not come with the session, messages
      // and offset that the import stores.
      ASSERT_EQ(MustReconcile(a.Codex(false)).Imported, 1);
    }

    ReconcileSummary s = MustReconcile(a.Codex(c.raw_on));
    EXPECT_EQ(
        fmt::format("imported={} skipped={} backfilled={}", s.Imported, s.Skipped, s.Backfilled),
        c.want);
    sqlite::ImportState after = a.State("codex", path);
    EXPECT_EQ(after.ParserVersion, version);
    // The condition groups as (kNone or imported) ? raw_on : stored_raw. An imported file takes
    // the flag of this pass, while a skipped one keeps what was stored: "unchanged, raw kept"
    // imports nothing, so its stored true must survive.
    EXPECT_EQ(after.RawPreserved, c.stored == kNone || s.Imported == 1 ? c.raw_on : c.stored_raw);
    if (s.Imported == 1 && c.raw_on) {
      auto artifacts = sqlite::ListArtifacts(*a.store, after.SessionID);
      ASSERT_TRUE(artifacts);
      EXPECT_EQ(artifacts->size(), 1u) << "the raw source is kept";
    }
  }
}

TEST(Reconcile, BackfillIsBoundedAndMergingWaitsForTheLastOfIt) {
  Archive a;
  std::vector<std::string> paths;
  for (int n = 1; n <= 40; ++n) {
    // Two of the first 32 (in discovery order) cannot be parsed any more.
    const bool bad = n == 3 || n == 20;
    paths.push_back(a.WriteRollout(n, bad ? std::string(kMalformedRollout) : CodexRollout(n)));
    a.RecordState(paths.back(), "codex-v0", false);
  }
  Reconciler r = a.Codex();

  // MaxBackfill is unset, so the limit is 32 of the 40 stale files. Of those 32, 30 import and 2
  // are malformed; pending is the 8 beyond the limit plus the 2 that failed, which makes 10.
  ReconcileResult first = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(first.Status);
  EXPECT_EQ(Counts(first.Summary),
            "scanned=40 imported=30 skipped=0 failed=0 backfilled=30 pending=10");
  EXPECT_EQ(first.Summary.Quarantined, 2);
  ASSERT_EQ(first.Summary.NewlyQuarantined.size(), 2u);
  // File n is at paths[n - 1], so the bad files 3 and 20 are at indexes 2 and 19.
  EXPECT_EQ(first.Summary.NewlyQuarantined[0].Path, paths[2]);
  EXPECT_EQ(first.Summary.NewlyQuarantined[1].Path, paths[19]);
  EXPECT_TRUE(base::Is(first.Summary.NewlyQuarantined[0].Err, parsers::ErrMalformedSource));
  EXPECT_EQ(Automerge(*a.store), 0);
  EXPECT_EQ(a.State("codex", paths[39]).ParserVersion, "codex-v0")
      << "beyond the limit: left for later";

  // The quarantined files are pinned (counted, not parsed again); the rest
  // of the backlog drains.
  ReconcileResult second = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(second.Status);
  // The 40 files split into 8 imported, 30 skipped and 2 quarantined. The quarantined ones no
  // longer count as pending, otherwise merging would stay off for as long as a malformed file
  // exists.
  EXPECT_EQ(Counts(second.Summary),
            "scanned=40 imported=8 skipped=30 failed=0 backfilled=8 pending=0");
  EXPECT_EQ(second.Summary.Quarantined, 2);
  EXPECT_EQ(Automerge(*a.store), 4);
}

TEST(Reconcile, NewFilesGoBeforeBackfillAndEventsReportThePass) {
  Archive a;
  const std::string old1 = a.WriteRollout(1, CodexRollout(1));
  const std::string old2 = a.WriteRollout(2, CodexRollout(2));
  a.RecordState(old1, "codex-v0", false);
  a.RecordState(old2, "codex-v0", false);
  const std::string fresh = a.WriteRollout(3, CodexRollout(3));

  events::Bus bus;
  // This context belongs to the subscription only; the pass runs under the background context, so
  // cancelling below cannot disturb it.
  auto ctx = base::Context::Background().WithCancel();
  events::Receiver<events::Envelope> received = events::Subscribe(&bus, ctx);
  Reconciler r = a.Codex();
  r.Bus = &bus;
  r.MaxBackfill = 1;
  std::vector<std::string> order;
  r.Progress = [&](const ReconcileProgress& p) {
    order.push_back(fmt::format("{}/{}", p.Done, p.Total));
  };
  ReconcileSummary s = MustReconcile(r);
  // Cancelled before the events are read so that the loop on Receive comes to an end. The test
  // relies on events already queued still being handed out after the cancel.
  ctx.Cancel();

  EXPECT_EQ(Counts(s), "scanned=3 imported=2 skipped=0 failed=0 backfilled=1 pending=1");
  // Done stops at 2 of 3 because one old file lies beyond the limit of 1.
  EXPECT_THAT(order, ElementsAre("0/3", "1/3", "2/3"));
  std::vector<std::string> seen;
  while (auto env = received.Receive()) {
    std::string line = env->Type;
    for (const auto& [key, value] : *env->Payload) {
      line += " " + key + "=" + value.text();
    }
    seen.push_back(line);
  }
  const std::string fresh_id = a.State("codex", fresh).SessionID;
  const std::string old1_id = a.State("codex", old1).SessionID;
  EXPECT_THAT(seen,
              ElementsAre("session.imported sessionId=" + fresh_id + " source=codex",
                          "session.imported sessionId=" + old1_id + " source=codex",
                          "daemon.reconciled backfill_pending=1 backfilled=1 failed=0 imported=2 "
                          "scanned=3 skipped=0"));
}

TEST(Reconcile, EmptyPassRestoresMergingAndAStoreIsRequired) {
  Archive a;
  // Switched off by hand first, so that the 4 read afterwards can only come from the pass.
  ASSERT_TRUE(sqlite::SetFTSAutomerge(*a.store, 0));
  Reconciler r;
  r.Store = a.store.get();
  EXPECT_EQ(Counts(MustReconcile(r)),
            "scanned=0 imported=0 skipped=0 failed=0 backfilled=0 pending=0");
  EXPECT_EQ(Automerge(*a.store), 4);

  ReconcileResult none = Reconciler{}.Reconcile(base::Context::Background());
  ASSERT_FALSE(none.Status);
  EXPECT_EQ(none.Status.error().message(), "store is required");
}

TEST(Reconcile, ContextEndingMidPassFailsTheRemainingFilesOneByOne) {
  Archive a;
  for (int n = 1; n <= 3; ++n) a.WriteRollout(n, CodexRollout(n));
  auto ctx = base::Context::Background().WithCancel();
  Reconciler r = a.Codex();
  // File by file: with more threads, small files are written in groups and
  // the group under way is finished first.
  r.ImportThreads = 1;
  r.Progress = [&](const ReconcileProgress& p) {
    // Cancelling at Done == 1 leaves discovery complete and one file written. The call at the
    // start has Done == 0 and must not trigger it, or no file would be imported.
    if (p.Done == 1) ctx.Cancel();
  };
  ReconcileResult got = r.Reconcile(ctx);
  ASSERT_TRUE(got.Status);
  EXPECT_EQ(got.Summary.Imported, 1);
  EXPECT_EQ(got.Summary.Failed, 2);
  for (const FileError& e : got.Summary.Errors)
    EXPECT_TRUE(base::Is(e.Err, base::ErrCanceled)) << e.Err.message();
}

TEST(Reconcile, AnUnreadableEntryFailsAloneAndANestedFileImportsOnce) {
  Archive a;
  const std::string good = a.WriteRollout(1, CodexRollout(1));
  const std::string dangling =
      a.dir.Symlink(a.dir.Path("gone.jsonl"), "codex/sessions/2026/01/05/broken.jsonl");
  Reconciler r = a.Codex();
  // The day directory is a root of its own too: its files are reached twice.
  r.Sources.push_back(SourceConfig{"codex", a.dir.Path("codex/sessions/2026/01/05"), "", "", ""});

  ReconcileResult got = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(got.Status) << got.Status.error().message();
  // Both roots reach the good file and the broken link, yet each is counted once. The link adds to
  // failed but not to scanned.
  EXPECT_EQ(Counts(got.Summary), "scanned=1 imported=1 skipped=0 failed=1 backfilled=0 pending=0");
  EXPECT_EQ(got.Summary.Unreadable, 1);
  ASSERT_EQ(got.Summary.Errors.size(), 1u);
  EXPECT_EQ(got.Summary.Errors[0].SourceType, "codex");
  EXPECT_EQ(got.Summary.Errors[0].Path, dangling);
  EXPECT_TRUE(base::Is(got.Summary.Errors[0].Err, base::ErrNotExist))
      << got.Summary.Errors[0].Err.message();
  EXPECT_TRUE(a.HasState("codex", good));
  EXPECT_FALSE(a.HasState("codex", dangling));
  auto failures = sqlite::ListImportFailures(*a.store);
  ASSERT_TRUE(failures);
  EXPECT_TRUE(failures->empty()) << "an unreadable entry is no malformed source";
}

// A configured root that went away is a note of the pass, no failed file:
// the rest of the pass and its status are those of a clean pass.
TEST(Reconcile, AConfiguredRootThatIsNotThereIsNotedNotFailed) {
  Archive a;
  const std::string good = a.WriteRollout(1, CodexRollout(1));
  const std::string gone = a.dir.Path("usb/sessions");
  Reconciler r = a.Codex();
  r.Roots.ConfiguredRoots = true;
  r.Sources.push_back(SourceConfig{"codex", gone, "", "", ""});

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ReconcileResult got = r.Reconcile(base::Context::Background());
    ASSERT_TRUE(got.Status) << got.Status.error().message();
    EXPECT_EQ(got.Summary.Failed, 0);
    EXPECT_TRUE(got.Summary.Errors.empty());
    // The first pass imports the good file and the second skips it, so the sum is 1 in both.
    EXPECT_EQ(got.Summary.Imported + got.Summary.Skipped, 1);
    ASSERT_EQ(got.Summary.PassedOver.size(), 1u);
    EXPECT_EQ(got.Summary.PassedOver[0].Path, gone);
    EXPECT_TRUE(base::Is(got.Summary.PassedOver[0].Err, base::ErrNotExist));
  }
  EXPECT_TRUE(a.HasState("codex", good));
}

TEST(Reconcile, LaterRolloutTitlesASharedSession) {
  Archive a;
  a.dir.Write("codex/session_index.jsonl",
              fmt::format("{{\"id\":\"{}\",\"thread_name\":\"First title\"}}\n"
                          "{{\"id\":\"{}\",\"thread_name\":\"Second title\"}}\n",
                          ThreadID(1), ThreadID(2)));
  const std::string first = a.WriteRollout(1, CodexRollout(1));
  const std::string second = a.WriteRollout(2, CodexRollout(2));
  Reconciler r = a.Codex();
  MustReconcile(r);
  const std::string shared = a.State("codex", first).SessionID;
  auto titled = a.store->GetSession(shared);
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->Title, "First title");

  // Both rollouts now lead to one session: the later one names it.
  sqlite::ImportState repointed = a.State("codex", second);
  // Only the session is changed. Watermark and parser version still match, so the next pass skips
  // both files, which shows that titles are refreshed without an import.
  repointed.SessionID = shared;
  ASSERT_TRUE(sqlite::UpsertImportState(*a.store, repointed));
  EXPECT_EQ(MustReconcile(r).Skipped, 2);
  titled = a.store->GetSession(shared);
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->Title, "Second title");
}

TEST(Run, WaitsTheDefaultIntervalAndEndsQuietlyWithTheContext) {
  Archive a;
  a.WriteRollout(1, CodexRollout(1));
  Reconciler r = a.Codex();
  auto ctx = base::Context::Background().WithCancel();
  std::vector<int64_t> imported;
  std::vector<base::Duration> waits;
  // The first pass imports the file and the second finds it unchanged, hence 1 and 0. The second
  // wait cancels the context and returns its error, which Run must turn into OK.
  base::Status done = r.Run(
      ctx, 0, [&](const ReconcileSummary& s) { imported.push_back(s.Imported); },
      [&](const base::Context& c, base::Duration d) {
        waits.push_back(d);
        if (waits.size() == 2) c.Cancel();
        return c.Err();
      });
  EXPECT_TRUE(done);
  EXPECT_THAT(imported, ElementsAre(1, 0));
  EXPECT_THAT(waits, ElementsAre(5 * base::kSecond, 5 * base::kSecond));

  // The real wait returns at once when the context ends during it.
  auto live = base::Context::Background().WithCancel();
  // The callback ends the context while an hour's interval is set, so a wait that ignored the
  // context would hang the test.
  EXPECT_TRUE(r.Run(live, base::kHour, [&](const ReconcileSummary&) { live.Cancel(); }));

  // The context is still live here, so the error of the failed pass must come out of Run instead
  // of being swallowed.
  base::Status failed = Reconciler{}.Run(base::Context::Background(), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "store is required");
}

}  // namespace
}  // namespace strovia::capture
