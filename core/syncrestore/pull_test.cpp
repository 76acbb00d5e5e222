/*
 * Drives pulls against an in-memory archive and reads the stored rows back, so the checks rest on
 * what the archive holds and not only on the returned counts. The fixture owns the store, an
 * ArchiveStore over it and a temporary data directory, and its helper plants a session that a pull
 * must replace or leave alone. A RecordingStore placed between pull and archive shows how the
 * records were split into imports and can fail a chosen one. The sweep's test works on real
 * directories and needs no archive.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/syncrestore/syncrestore.h"
#include "core/syncrestore/syncrestore_testing.h"
#include "tests/support/temp_dir.h"

namespace strovia::syncrestore {
namespace {

using namespace syncrestore::testing;

// A test that needs an empty archive for each of its cases calls SetUp again itself. Members are
// destroyed in reverse order, so archive_, which holds a reference to the store, must stay
// declared after store_.
class SessionPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
    // ArchiveStore has a reference member and cannot be assigned, so a repeated SetUp builds a new
    // one over the new store.
    archive_.emplace(*store_);
  }

  // A session stored with one message "raw AKIA text" and this metadata.
  void Store(const std::string& id, schema::StringMap metadata) {
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession(id);
    // This hash and the message text differ from what a pull writes ("hash-s1", "message 0 of
    // s1"), which lets a test tell whose copy survived.
    in.Session.ContentHash = "captured-hash";
    in.Session.Metadata = std::move(metadata);
    in.Messages = {sqlite::testing::MakeMessage(id, 0, "raw AKIA text")};
    in.Messages[0].ID = id + ":local";
    ASSERT_TRUE(sqlite::ImportSession(*store_, in));
  }

  // A failed read gives an empty list, the same as a session without messages.
  std::vector<std::string> Texts(const std::string& id) {
    std::vector<std::string> out;
    for (const schema::Message& m :
         store_->ListMessages(id).value_or(std::vector<schema::Message>{}))
      out.push_back(m.Text);
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  testsupport::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const std::string data_dir_ = dir_.path();
  std::unique_ptr<sqlite::Store> store_;
  std::optional<ArchiveStore> archive_;
};

TEST_F(SessionPullTest, WritesOnlyWhatTheArchiveLacksOrAnEarlierPullWrote) {
  // The stored sessions have metadata but no file copy that can be read again. That is why the
  // captured and restored ones are expected to be kept: with such a file the pull would derive
  // them instead, and Kept would be empty.
  struct Case {
    const char* name;
    std::optional<schema::StringMap> stored;  // absent: the archive lacks it
    std::string kept;                         // empty: the pull writes
  } cases[] = {
      {"not in the archive", std::nullopt, ""},
      {"captured here", schema::StringMap{{"source_path", "/home/dev/s.jsonl"}},
       "captured from its source on this machine"},
      {"restored from source", schema::StringMap{{"restore_classification", "source_backed"}},
       "restored from its backed-up source file"},
      {"restored from records", schema::StringMap{{"restore_classification", "normalized_only"}},
       "restored from the cloud's normalized records"},
      {"pulled before", schema::StringMap{{"restore_classification", "pulled"}}, ""},
      {"pulled before, incomplete",
       schema::StringMap{{"restore_classification", "pulled"}, {"restore_pull_incomplete", "true"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once; without this second run the session of one case
    // would still be there in the next.
    SetUp();
    if (c.stored) Store("s1", *c.stored);
    auto got = ApplySessionPull(ctx_, &*archive_, "s1", SessionSnapshot("s1", 2));
    ASSERT_TRUE(got) << got.error().message();
    // A second pull is begun only to ask what it makes of the archive as the first one left it.
    auto pull = SessionPull::Begin(&*archive_, "s1");
    ASSERT_TRUE(pull);
    schema::Session s = store_->GetSession("s1").value();
    if (!c.kept.empty()) {
      EXPECT_EQ(got->Sessions, 0);
      EXPECT_EQ(pull->Kept(), c.kept);
      // Each case with a kept text also has stored metadata, so the optional is set here.
      EXPECT_EQ(s.Metadata, *c.stored);
      EXPECT_EQ(s.ContentHash, "captured-hash");
      EXPECT_EQ(Texts("s1"), std::vector<std::string>{"raw AKIA text"});
      continue;
    }
    EXPECT_EQ(got->Sessions, 1);
    EXPECT_EQ(got->Messages, 2);
    EXPECT_EQ(pull->Kept(), "") << "a pulled session may be pulled again";
    // Compared whole, so a leftover "restore_pull_incomplete" from the stored row or from an
    // earlier batch would fail the test.
    EXPECT_EQ(s.Metadata, (schema::StringMap{{"restore_classification", "pulled"}}));
    EXPECT_EQ(s.ContentHash, "hash-s1");
    // An earlier pull's rows are replaced, not added to.
    EXPECT_EQ(Texts("s1"), (std::vector<std::string>{"message 0 of s1", "message 1 of s1"}));
  }
}

TEST_F(SessionPullTest, ALongSessionGoesInBatchesMarkedIncompleteUntilTheLast) {
  Store("s1", {{"restore_classification", "pulled"}});
  RecordingStore recording(&*archive_);
  auto pull = SessionPull::Begin(&recording, "s1");
  ASSERT_TRUE(pull);
  const int n = 4500;  // more than two batches of records
  ASSERT_TRUE(pull->Session(SessionRecord("s1", n)));
  for (int seq = 0; seq < n; ++seq) ASSERT_TRUE(pull->Message(MessageRecord("s1", seq)));
  ASSERT_TRUE(pull->Message(MessageRecord("other", 0)));  // another session's: dropped
  auto got = pull->Finish(ctx_, "wm-9");
  ASSERT_TRUE(got) << got.error().message();
  // The session counts once although three imports carry it, and the dropped message of the other
  // session is not counted.
  EXPECT_EQ(*got, (SnapshotImportResult{.ServerWatermark = "wm-9", .Sessions = 1, .Messages = n}));

  ASSERT_EQ(recording.imports.size(), 3u);
  size_t messages = 0;
  for (size_t i = 0; i < recording.imports.size(); ++i) {
    const sqlite::SessionImport& in = recording.imports[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(in.Replace, i == 0) << "only the first batch replaces what was there";
    // With three imports this is true for 0 and 1 and false for 2: only Finish knows that no more
    // records follow, so only its import goes without the mark.
    EXPECT_EQ(in.Session.Metadata.contains("restore_pull_incomplete"),
              i + 1 < recording.imports.size());
    messages += in.Messages.size();
  }
  EXPECT_EQ(messages, static_cast<size_t>(n));
  // The sum over the batches and the stored rows must both be 4500: a lost record would lower
  // them, and a later batch that replaced instead of adding would leave only its own rows.
  EXPECT_EQ(store_->ListMessages("s1").value().size(), static_cast<size_t>(n));
  EXPECT_FALSE(store_->GetSession("other"));

  // A pull that fails after its first batch leaves the session marked
  // incomplete; the next pull replaces it whole.
  recording.fail = [](const std::string& call) -> std::optional<base::Error> {
    static int imports = 0;
    if (call == "import s1" && ++imports == 2) return base::NewError("disk I/O error");
    return std::nullopt;
  };
  recording.imports.clear();
  auto again = SessionPull::Begin(&recording, "s1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Session(SessionRecord("s1", n)));
  base::Status st = base::Ok();
  // Stops at the first refused record, so that st keeps the error of the failed import instead of
  // a later result.
  for (int seq = 0; seq < n && st; ++seq)
    st = again->Message(MessageRecord("s1", seq, "second pull"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk I/O error");
  // Without PullWhole each batch is committed by itself, so the first one stays in the archive
  // when the second fails.
  EXPECT_EQ(store_->GetSession("s1").value().Metadata.at("restore_pull_incomplete"), "true");
  recording.fail = nullptr;
  // One message is enough: any row left from the thousands of the failed pull would show up in the
  // list below.
  ASSERT_TRUE(ApplySessionPull(ctx_, &recording, "s1", SessionSnapshot("s1", 1)));
  EXPECT_EQ(store_->GetSession("s1").value().Metadata,
            (schema::StringMap{{"restore_classification", "pulled"}}));
  EXPECT_EQ(Texts("s1"), std::vector<std::string>{"message 0 of s1"});
}

// Written whole: a pull that fails after its first batch, or whose records
// stop coming, leaves the earlier pulled copy exactly as it was.
TEST_F(SessionPullTest, AWholePullThatFailsMidwayLeavesTheEarlierCopy) {
  ASSERT_TRUE(ApplySessionPull(ctx_, &*archive_, "s1", SessionSnapshot("s1", 3)));
  const std::vector<std::string> earlier = Texts("s1");
  ASSERT_EQ(earlier.size(), 3u);
  const int n = 4500;  // more than two batches
  // Keeps no state between calls, because PullWhole may run a feed more than once and needs the
  // same records each time.
  auto feed_all = [&](syncmodel::SnapshotSink& sink) -> base::Status {
    TRY(sink.Session(SessionRecord("s1", n)));
    for (int seq = 0; seq < n; ++seq) TRY(sink.Message(MessageRecord("s1", seq, "second pull")));
    return base::Ok();
  };
  struct Case {
    const char* name;
    std::function<base::Status(syncmodel::SnapshotSink&)> feed;
    // The counter is raised before it is compared, so it starts at 1 and never equals 0.
    int fail_import;  // the import that fails (0: none)
    std::string want;
  } cases[] = {
      {"the second batch fails", feed_all, 2, "disk I/O error"},
      {"the last write fails", feed_all, 3, "disk I/O error"},
      {"the reply breaks after the first batch",
       [&](syncmodel::SnapshotSink& sink) -> base::Status {
         TRY(sink.Session(SessionRecord("s1", n)));
         // If 4500 records make more than two batches, one batch holds fewer than 2250, so 2500
         // records fill at least one before the reply breaks.
         for (int seq = 0; seq < 2500; ++seq)
           TRY(sink.Message(MessageRecord("s1", seq, "second pull")));
         return base::Fail(base::NewError("connection reset"));
       },
       0, "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStore recording(&*archive_);
    int imports = 0;
    recording.fail = [&](const std::string& call) -> std::optional<base::Error> {
      if (call == "import s1" && ++imports == c.fail_import)
        return base::NewError("disk I/O error");
      return std::nullopt;
    };
    auto pull = SessionPull::Begin(&recording, "s1");
    ASSERT_TRUE(pull);
    // No derive function is needed: the stored session is an earlier pull's, which is written from
    // records and not derived from a file.
    auto got = PullWhole(ctx_, *store_, *pull, c.feed, "wm-2", data_dir_, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // Shows that the rollback had something to undo. The broken reply is left out, since PullWhole
    // reads the reply before it starts to write.
    if (c.fail_import > 0) {
      EXPECT_GE(recording.imports.size(), 1u) << "a first batch was written before the failure";
    }
    // The archive is not reset between the cases, so each one also starts from the copy that the
    // one before had to leave intact.
    EXPECT_EQ(Texts("s1"), earlier);
    EXPECT_EQ(store_->GetSession("s1").value().Metadata,
              (schema::StringMap{{"restore_classification", "pulled"}}));
  }

  // The same pull without a failure replaces the copy whole.
  auto pull = SessionPull::Begin(&*archive_, "s1");
  ASSERT_TRUE(pull);
  auto got = PullWhole(ctx_, *store_, *pull, feed_all, "wm-3", data_dir_, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Messages, n);
  EXPECT_EQ(Texts("s1"), std::vector<std::string>(n, "second pull"));
  EXPECT_EQ(store_->GetSession("s1").value().Metadata,
            (schema::StringMap{{"restore_classification", "pulled"}}));
}

// A restore (or a capture) that writes the session after the pull looked
// at the archive wins all the same: the pull decides again right before its
// first write, inside its transaction when it has one, and writes nothing.
TEST_F(SessionPullTest, ACopyWrittenAfterBeginIsDecidedAgainBeforeTheWrite) {
  auto feed = [](syncmodel::SnapshotSink& sink) -> base::Status {
    TRY(sink.Session(SessionRecord("s1", 2)));
    for (int seq = 0; seq < 2; ++seq) TRY(sink.Message(MessageRecord("s1", seq, "redacted")));
    return base::Ok();
  };
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "PullWhole" : "records, then Finish");
    SetUp();
    auto pull = SessionPull::Begin(&*archive_, "s1");
    ASSERT_TRUE(pull);
    ASSERT_EQ(pull->Kept(), "") << "nothing there yet";
    const schema::StringMap restored = {{"restore_classification", "source_backed"}};
    // Must come after Begin, which has already found the archive empty; only a second decision can
    // notice this session.
    Store("s1", restored);
    // Only a starting value; both branches below overwrite it.
    base::Result<SnapshotImportResult> got = SnapshotImportResult{};
    if (whole) {
      got = PullWhole(ctx_, *store_, *pull, feed, "wm-1", data_dir_, nullptr);
    } else {
      // The pull is itself a sink. Two records are far less than a batch, so nothing is written
      // until Finish, and the new decision falls there.
      ASSERT_TRUE(feed(*pull));
      got = pull->Finish(ctx_, "wm-1");
    }
    ASSERT_TRUE(got) << got.error().message();
    // Giving way to the better copy is a success, not an error: the watermark comes back and the
    // counts stay zero.
    EXPECT_EQ(*got, SnapshotImportResult{.ServerWatermark = "wm-1"});
    EXPECT_EQ(pull->Kept(), "restored from its backed-up source file");
    EXPECT_EQ(Texts("s1"), std::vector<std::string>{"raw AKIA text"});
    EXPECT_EQ(store_->GetSession("s1").value().Metadata, restored);
  }
}

TEST_F(SessionPullTest, RecordsBeforeTheirSessionAreHeldOnlySoFar) {
  auto pull = SessionPull::Begin(&*archive_, "s1");
  ASSERT_TRUE(pull);
  base::Status st = base::Ok();
  // No session record is ever sent. The bound lies well above one batch, so the loop ends by the
  // refusal and not by running out.
  for (int seq = 0; seq < 10000 && st; ++seq) st = pull->Message(MessageRecord("s1", seq));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "session snapshot of \"s1\" sends records before its session");
  EXPECT_FALSE(store_->GetSession("s1"));

  // The id is trimmed before it is checked, so blanks alone count as missing.
  auto blank = SessionPull::Begin(&*archive_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session id is required");
}

}  // namespace
}  // namespace strovia::syncrestore

namespace strovia::syncrestore {
namespace {

// The sweep removes a pull folder whose lock no one holds (its pull is
// dead) with what it holds, passes over one whose pull still holds it, and
// leaves everything else in the folder of restored copies alone.
TEST(SweepAbandonedPullsTest, RemovesOnlyFoldersNoPullHolds) {
  testsupport::TempDir tmp;
  // Must be the folder that the sweep derives from the data directory, or the sweep would find
  // nothing to remove.
  const std::string copies = tmp / "restored-source-artifacts";
  // An error becomes -1, which keeps a failed sweep apart from one that removed nothing.
  EXPECT_EQ(SweepAbandonedPulls(tmp.path()).value_or(-1), 0) << "no folder yet";
  ASSERT_TRUE(base::MkdirAll(copies).has_value());
  // Holds its lock until the Unlock below. The sweep runs in this same process and opens the
  // directory anew, so the lock has to conflict between two opens of one process too.
  auto live = internal::MakePullDir(copies);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  std::string dead_path;
  {
    // Leaving this block releases the lock but not the directory, which is the state a killed pull
    // leaves behind. The path is copied out first.
    auto dead = internal::MakePullDir(copies);
    ASSERT_TRUE(dead.has_value());
    dead_path = dead->Path;
    ASSERT_TRUE(base::WriteFile(dead_path + "/copy.jsonl", "partial").has_value());
  }
  ASSERT_TRUE(base::WriteFile(copies + "/pulled-x.jsonl", "kept").has_value());
  // Differs from the prefix ".pull-" only in its sixth character, "e" instead of "-", so a looser
  // match would remove it.
  ASSERT_TRUE(base::MkdirAll(copies + "/.pulled-not-ours").has_value());

  EXPECT_EQ(SweepAbandonedPulls(tmp.path()).value_or(-1), 1);
  EXPECT_FALSE(*base::Exists(dead_path));
  EXPECT_TRUE(*base::Exists(live->Path));
  EXPECT_TRUE(*base::Exists(copies + "/pulled-x.jsonl"));
  EXPECT_TRUE(*base::Exists(copies + "/.pulled-not-ours"));

  live->Lock.Unlock();
  // The count is that of this sweep alone: 1 for the directory just unlocked, not 2 with the
  // earlier one.
  EXPECT_EQ(SweepAbandonedPulls(tmp.path()).value_or(-1), 1);
  EXPECT_FALSE(*base::Exists(live->Path));
}

}  // namespace
}  // namespace strovia::syncrestore
