/*
 * Runs ApplyNormalized against a fresh in-memory SQLite archive and checks both what it answers
 * and what the archive holds afterwards. Most tests start from a snapshot and a manifest session
 * that agree, change one thing, and then read the error text, the row counts and the store's
 * revision. The revision stands in for the number of committed imports, so it shows whether a
 * refused or repeated restore wrote anything. Races and read failures are staged through a
 * recording store wrapped around the real archive. The last test needs no archive: it pins the
 * bytes and the digest that mark a restored session.
 */
#include "core/restore/normalized.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/syncrestore/syncrestore_testing.h"

namespace strovia::restore {
namespace {

using namespace syncrestore::testing;
using sqlite::testing::QueryInt;
using sqlite::testing::QueryText;

// Makes the manifest's side of the identity check from the record itself, so the two agree until a
// test changes one of them. It is a copy: a record changed afterwards no longer matches it.
LegacySession LegacyOf(const syncmodel::SessionRecord& r) {
  LegacySession s;
  s.SessionID = r.ID;
  s.MachineID = r.MachineID;
  s.SourceType = r.SourceType;
  s.SourceSessionID = r.SourceSessionID;
  s.MessageCount = r.MessageCount;
  return s;
}

class NormalizedTest : public ::testing::Test {
 protected:
  // Called again for each case by the table tests that import a stored copy first, so it must
  // leave nothing of the previous case. The archive is built from the store, so the two are
  // replaced together.
  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(":memory:");
    ASSERT_NE(store_, nullptr);
    archive_.emplace(*store_);
  }

  // For snapshots whose record is also what the manifest says. It needs at least one session,
  // since at(0) throws on an empty list; cases that clear the list use the form with a separate
  // manifest session.
  base::Result<syncrestore::SnapshotImportResult> Restore(const syncmodel::Snapshot& snapshot) {
    return Restore(LegacyOf(snapshot.Sessions.at(0)), snapshot);
  }
  base::Result<syncrestore::SnapshotImportResult> Restore(const LegacySession& legacy,
                                                          const syncmodel::Snapshot& snapshot) {
    return ApplyNormalized(ctx_, &*archive_, legacy, snapshot);
  }

  // 0 in a new store and 1 after one import. A failed read gives -1, which no test expects.
  int64_t Revision() { return store_->SessionRevision().value_or(-1); }
  // A failed count gives -1, so it is not mistaken for an empty table.
  int64_t Rows(std::string_view table) { return store_->CountRows(table).value_or(-1); }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<sqlite::Store> store_;
  // Optional because it can only be built once SetUp has opened the store. Declared after store_
  // so that it is destroyed before it.
  std::optional<syncrestore::ArchiveStore> archive_;
};

TEST_F(NormalizedTest, RestoresTheWholeSessionInOneImport) {
  syncmodel::Snapshot snapshot = SessionSnapshot("s1", 2);
  auto got = Restore(snapshot);
  ASSERT_TRUE(got) << got.error().message();
  // Compares the whole struct, so a counter that is not named here must still have its default
  // value.
  EXPECT_EQ(*got, (syncrestore::SnapshotImportResult{.ServerWatermark = "wm-1",
                                                     .Sessions = 1,
                                                     .Messages = 2,
                                                     .Chunks = 1,
                                                     .RedactionFindings = 1}));

  EXPECT_EQ(Revision(), 1);  // one transaction for everything
  schema::Session s = store_->GetSession("s1").value();
  EXPECT_EQ(s.Metadata.at("restore_classification"), "normalized_only");
  // The snapshot still carries watermark "wm-1" here; the hash takes it in whole and empties that
  // field itself.
  EXPECT_EQ(s.Metadata.at("restore_snapshot_hash"), internal::snapshotHash(snapshot).value());
  EXPECT_EQ(s.Metadata.at("restore_snapshot_hash").size(), 64u);
  EXPECT_EQ(store_->ListMessages("s1").value().size(), 2u);
  // The full-text row has to come with the chunk in the same import, or the restored session could
  // be listed but not searched.
  EXPECT_EQ(sqlite::testing::FTSMatches(*store_, "needle"), 1);
  // The finding's link to its message is kept as metadata text, so sequence number 0 is stored as
  // the string "0".
  EXPECT_EQ(QueryText(*store_, "SELECT metadata FROM redaction_findings WHERE id = 's1:f0'"),
            R"({"message_id":"s1:m0","message_seq":"0"})");
}

TEST_F(NormalizedTest, RefusesIncompleteOrInconsistentSnapshotsBeforeWriting) {
  struct Case {
    const char* name;
    // Puts one defect into a pair that would otherwise be restored, so the error can only come
    // from that defect.
    std::function<void(syncmodel::Snapshot&, LegacySession&)> change;
    std::string want;
  };
  using S = syncmodel::Snapshot;
  using L = LegacySession;
  // The messages start with sequence numbers 0 and 1, so setting the second to 0 repeats a number
  // while the ids still differ: either repeat alone is refused. The last two cases fail in
  // converting or validating a chunk, not in the restore's own checks, and their messages come
  // through unchanged. They too must fail before the write, although the session and its messages
  // are good.
  const std::vector<Case> cases = {
      {"more pages", [](S& s, L&) { s.HasMore = true; }, "incomplete normalized session"},
      {"no session", [](S& s, L&) { s.Sessions.clear(); }, "incomplete normalized session"},
      {"two sessions", [](S& s, L&) { s.Sessions.push_back(SessionRecord("s2")); },
       "incomplete normalized session"},
      {"other id", [](S&, L& l) { l.SessionID = "s2"; }, "normalized session identity mismatch"},
      {"other machine", [](S&, L& l) { l.MachineID = "machine-b"; },
       "normalized session identity mismatch"},
      {"blank machine matches only blank", [](S&, L& l) { l.MachineID = ""; },
       "normalized session identity mismatch"},
      {"source type in another case", [](S&, L& l) { l.SourceType = "Codex"; },
       "normalized session identity mismatch"},
      {"other source session", [](S&, L& l) { l.SourceSessionID = "src-x"; },
       "normalized session identity mismatch"},
      {"repeated message id", [](S& s, L&) { s.Messages[1].ID = s.Messages[0].ID; },
       "duplicate normalized message"},
      {"repeated sequence number", [](S& s, L&) { s.Messages[1].Seq = 0; },
       "duplicate normalized message"},
      {"message of another session", [](S& s, L&) { s.Messages[1].SessionID = "s2"; },
       "foreign normalized message"},
      {"repeated chunk id", [](S& s, L&) { s.Chunks.push_back(s.Chunks[0]); },
       "duplicate normalized chunk"},
      {"chunk of another session", [](S& s, L&) { s.Chunks[0].SessionID = "s2"; },
       "foreign normalized chunk"},
      {"repeated finding id",
       [](S& s, L&) { s.RedactionFindings.push_back(s.RedactionFindings[0]); },
       "duplicate normalized finding"},
      {"finding of another session", [](S& s, L&) { s.RedactionFindings[0].SessionID = "s2"; },
       "foreign normalized finding"},
      {"fewer messages than counted", [](S& s, L&) { s.Sessions[0].MessageCount = 3; },
       "incomplete normalized messages"},
      {"a chunk with an unknown type", [](S& s, L&) { s.Chunks[0].Type = "poem"; },
       R"(unknown chunk type "poem")"},
      {"a chunk with negative bounds", [](S& s, L&) { s.Chunks[0].MsgEnd = -1; },
       "validate chunk 0: chunk message bounds cannot be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncmodel::Snapshot snapshot = SessionSnapshot("s1", 2);
    // Taken before the change, so a case may clear the sessions or alter the record without the
    // manifest's side following it.
    LegacySession legacy = LegacyOf(snapshot.Sessions[0]);
    c.change(snapshot, legacy);
    auto got = Restore(legacy, snapshot);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The revision shows that no import was committed, and the row counts that none of the four
    // tables kept a part of one.
    EXPECT_EQ(Revision(), 0);
    EXPECT_EQ(Rows("sessions") + Rows("messages") + Rows("chunks") + Rows("redaction_findings"), 0);
  }
}

TEST_F(NormalizedTest, TheSameSnapshotTwiceWritesOnce) {
  syncmodel::Snapshot snapshot = SessionSnapshot("s1", 2);
  ASSERT_TRUE(Restore(snapshot));
  ASSERT_EQ(Revision(), 1);

  snapshot.ServerWatermark = "wm-2";  // the watermark is not part of the history
  auto again = Restore(snapshot);
  ASSERT_TRUE(again) << again.error().message();
  // Even the watermark is blank: "wm-2" is not reported, because nothing was imported under it.
  EXPECT_EQ(*again, syncrestore::SnapshotImportResult{});
  EXPECT_EQ(Revision(), 1);

  // A newer snapshot of a session restored from records is other history.
  snapshot.Messages.push_back(MessageRecord("s1", 2));
  // The count has to rise from 2 to 3 with the added message. Otherwise the snapshot would be
  // refused as incomplete before the stored history is compared at all.
  snapshot.Sessions[0].MessageCount = 3;
  auto newer = Restore(snapshot);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "normalized restore conflict: existing history differs");
  EXPECT_EQ(store_->ListMessages("s1").value().size(), 2u);
}

TEST_F(NormalizedTest, ARecordWithoutSourceSessionIDIsAlsoRestoredOnce) {
  syncmodel::Snapshot snapshot = SessionSnapshot("s1", 1);
  // The manifest's side is made from this record, so it is blank as well and the identity check
  // passes.
  snapshot.Sessions[0].SourceSessionID = "";
  ASSERT_TRUE(Restore(snapshot));
  // A blank source session id is stored as the session's own id. The second restore therefore
  // compares a blank record with a stored "s1", and must not take that for a conflict.
  EXPECT_EQ(store_->GetSession("s1").value().SourceSessionID, "s1");
  auto again = Restore(snapshot);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, syncrestore::SnapshotImportResult{});
}

TEST_F(NormalizedTest, ASessionCapturedHereIsKeptOrRefused) {
  // The snapshot's session as captured here; each case changes the stored
  // copy or the record.
  struct Case {
    const char* name;
    // Applied before the import, whereas the record's change comes after it, so the two copies can
    // be made to differ from either side.
    std::function<void(schema::Session&)> stored;
    std::function<void(syncmodel::SessionRecord&)> record;
    std::string want;  // empty: left alone without error
  };
  // Times are compared as instants: moving the record's offset to -5 hours changes how it is
  // written and still matches, while one second more on the stored side does not. Two blank
  // content hashes are equal as strings but prove nothing about the content, so they count as
  // different history.
  const std::vector<Case> cases = {
      {"same hash, count and instant", [](auto&) {}, [](auto&) {}, ""},
      {"same instant written in another zone", [](auto&) {},
       [](auto& r) { r.UpdatedAt = r.UpdatedAt.WithOffset(-5 * 3600); }, ""},
      {"another machine", [](auto& s) { s.MachineID = "machine-b"; }, [](auto&) {},
       "normalized restore conflict"},
      {"another source type", [](auto& s) { s.SourceType = "pi"; }, [](auto&) {},
       "normalized restore conflict"},
      {"another content hash", [](auto& s) { s.ContentHash = "other"; }, [](auto&) {},
       "normalized restore conflict: existing history differs"},
      {"no content hash on either side", [](auto& s) { s.ContentHash = ""; },
       [](auto& r) { r.ContentHash = ""; },
       "normalized restore conflict: existing history differs"},
      {"another message count", [](auto& s) { s.MessageCount = 5; }, [](auto&) {},
       "normalized restore conflict: existing history differs"},
      {"another update time", [](auto& s) { s.UpdatedAt = s.UpdatedAt.Add(base::kSecond); },
       [](auto&) {}, "normalized restore conflict: existing history differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    syncmodel::Snapshot snapshot = SessionSnapshot("s1", 2);
    // A reference into the snapshot, so the manifest session made from it further down includes
    // the case's change to the record.
    const syncmodel::SessionRecord& r = snapshot.Sessions[0];
    sqlite::SessionImport local;
    local.Session = syncrestore::testing::StoredSession(r);
    // A mark to recognise the stored copy by: the check after the restore finds it only if the row
    // was left alone.
    local.Session.Title = "captured";
    local.Session.Metadata["source_path"] = "/home/u/.codex/s1.jsonl";
    c.stored(local.Session);
    ASSERT_TRUE(sqlite::ImportSession(*store_, local));
    c.record(snapshot.Sessions[0]);

    auto got = Restore(LegacyOf(r), snapshot);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, syncrestore::SnapshotImportResult{});
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    // The one import is the setup's own, whether the restore was refused or found nothing to do.
    EXPECT_EQ(Revision(), 1);
    EXPECT_EQ(store_->GetSession("s1").value().Title, "captured");
    // The captured copy was imported without messages, so a row here could only have come from the
    // snapshot.
    EXPECT_EQ(Rows("messages"), 0);
  }
}

TEST_F(NormalizedTest, APulledCopyIsKeptWhenTheSameAndReplacedWhenNot) {
  struct Case {
    const char* name;
    schema::StringMap metadata;  // of the pulled copy
    std::function<void(syncmodel::SessionRecord&)> record;
    // False means the stored copy stays and the result is empty.
    bool replaced;
  } cases[] = {
      {"the same content", {{"restore_classification", "pulled"}}, [](auto&) {}, false},
      {"newer content",
       {{"restore_classification", "pulled"}},
       [](auto& r) { r.ContentHash = "newer"; },
       true},
      {"an unfinished pull",
       {{"restore_classification", "pulled"}, {"restore_pull_incomplete", "true"}},
       [](auto&) {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    syncmodel::Snapshot snapshot = SessionSnapshot("s1", 2);
    sqlite::SessionImport pulled;
    pulled.Session = syncrestore::testing::StoredSession(snapshot.Sessions[0]);
    // Replaces the whole map, so the case's markers are the only metadata on the pulled copy.
    pulled.Session.Metadata = c.metadata;
    // One message, where the snapshot has two, so the number of rows tells whose history is
    // stored: 1 if the pulled copy was kept, 2 if it was replaced, 3 if the two were mixed. The
    // match looks at the session's recorded message count, not at these rows, so the first case is
    // still the same content.
    pulled.Messages = {sqlite::testing::MakeMessage("s1", 7, "pulled before")};
    ASSERT_TRUE(sqlite::ImportSession(*store_, pulled));
    // Changed after the stored copy was taken from the record. The unfinished pull leaves the
    // record as it is, so hash, count and time all match and only the incomplete marker brings
    // about the replacement.
    c.record(snapshot.Sessions[0]);

    auto got = Restore(snapshot);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<schema::Message> messages = store_->ListMessages("s1").value();
    if (!c.replaced) {
      EXPECT_EQ(*got, syncrestore::SnapshotImportResult{});
      ASSERT_EQ(messages.size(), 1u);
      continue;
    }
    EXPECT_EQ(got->Sessions, 1);
    ASSERT_EQ(messages.size(), 2u) << "the pulled copy's rows gave way";
    EXPECT_EQ(store_->GetSession("s1").value().Metadata.at("restore_classification"),
              "normalized_only");
  }
}

TEST_F(NormalizedTest, NeverOverwritesRowsThatAppearedMeanwhile) {
  // Another session already holds one of the snapshot's message ids: the
  // restore must not move it, and must leave nothing of its own behind.
  sqlite::SessionImport other;
  other.Session = sqlite::testing::MakeSession("other");
  other.Messages = {sqlite::testing::MakeMessage("other", 7, "keep me")};
  // The id of the snapshot's second message. The clash is in a message row, not in the session, so
  // reading session "s1" beforehand finds nothing and only the write can notice it.
  other.Messages[0].ID = "s1:m1";
  ASSERT_TRUE(sqlite::ImportSession(*store_, other));

  auto got = Restore(SessionSnapshot("s1", 2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "restore conflict: existing messages row");
  // The session, chunks and findings of the failed import must be gone as well, since they share
  // its transaction.
  EXPECT_TRUE(base::Is(store_->GetSession("s1").error(), sqlite::ErrNotFound));
  EXPECT_EQ(Rows("chunks") + Rows("redaction_findings"), 0);
  EXPECT_EQ(QueryText(*store_, "SELECT text FROM messages WHERE id = 's1:m1'"), "keep me");

  // The session itself imported by another process between the read and
  // the write: refused, not overwritten.
  syncrestore::testing::RecordingStore late(&*archive_);
  late.fail = [&](const std::string& call) -> std::optional<base::Error> {
    // The restore's read of the stored session. The hook imports the row at that moment and still
    // answers "not found", so the restore goes on with an outdated view and meets the row only
    // when it writes.
    if (call != "get s2") return std::nullopt;
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession("s2");
    // The same machine as the snapshot's record, so the refusal is about the row being there, not
    // about whose it is.
    in.Session.MachineID = "machine-a";
    EXPECT_TRUE(sqlite::ImportSession(*store_, in));
    // Wrapped, but still recognisable as ErrNotFound; a different error would end the restore at
    // the read.
    return base::Wrap(sqlite::ErrNotFound, "session");
  };
  syncmodel::Snapshot s2 = SessionSnapshot("s2", 1);
  got = ApplyNormalized(ctx_, &late, LegacyOf(s2.Sessions[0]), s2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "restore conflict: existing sessions row");
  EXPECT_EQ(store_->GetSession("s2").value().Title, "title s2");
  EXPECT_EQ(store_->ListMessages("s2").value().size(), 0u);
}

TEST_F(NormalizedTest, ReadFailuresOtherThanNotFoundArePassedOn) {
  const base::Error busy = base::NewError("database is locked");
  syncrestore::testing::RecordingStore failing(&*archive_);
  failing.fail = [&](const std::string& call) -> std::optional<base::Error> {
    if (call.starts_with("get ")) return busy;
    return std::nullopt;
  };
  syncmodel::Snapshot snapshot = SessionSnapshot("s1", 1);
  auto got = ApplyNormalized(ctx_, &failing, LegacyOf(snapshot.Sessions[0]), snapshot);
  ASSERT_FALSE(got);
  // The very error the store gave, so callers can still tell its kind.
  EXPECT_TRUE(got.error().SameAs(busy));
  // The read is the only call: after a failure that leaves the stored state unknown, no write is
  // attempted.
  EXPECT_EQ(failing.calls, std::vector<std::string>{"get s1"});

  got = ApplyNormalized(ctx_, nullptr, LegacyOf(snapshot.Sessions[0]), snapshot);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "store is required");
}

// The stored hash must never change for a given snapshot: the expected bytes
// and their SHA-256 (taken with sha256sum) are written out here by hand.
TEST(SnapshotHashTest, BytesAndHashAreStable) {
  struct Case {
    const char* name;
    syncmodel::Snapshot snapshot;
    std::string json;
    std::string sha256;
  };
  syncmodel::Snapshot full;
  full.ServerWatermark = "wm-77";  // never part of the hash
  syncmodel::SessionRecord s = SessionRecord("s1", 2);
  s.SourceSessionID = "src-1";
  s.Title = "Fix <a> & b";
  s.StartedAt = base::Time::Unix(1767348000);
  // 12:00:00.5 UTC written at +02:00, so the JSON has 14:00:00.5+02:00. The offset is hashed too:
  // the same instant in another zone gives another hash, unlike the comparison with a captured
  // session.
  s.UpdatedAt = base::Time::Unix(1767355200, 500000000).WithOffset(2 * 3600);
  s.EventCount = 1;
  s.ContentHash = "sha256:abc";
  full.Sessions = {s};
  // The line separator U+2028 is escaped in the JSON as well, rather than written as raw UTF-8.
  full.Messages = {MessageRecord("s1", 0, "run ls"), MessageRecord("s1", 1, "x < y\u2028done")};
  full.Messages[0].CreatedAt = base::Time::Unix(1767348001);
  // A quarter of a second is written as .25, without trailing zeros; whole seconds have no
  // fraction.
  full.Messages[1].CreatedAt = base::Time::Unix(1767348002, 250000000);
  syncmodel::ChunkRecord c = ChunkRecord("s1", "s1:c0", "run ls");
  c.FilePaths = {"a.go"};
  full.Chunks = {c};
  syncmodel::RedactionFinding f = FindingRecord("s1", "s1:f0");
  f.SpanStart = 4;
  f.CreatedAt = base::Time::Unix(1767348003);
  full.RedactionFindings = {f};

  // Pins which empty fields are written and which are left out. A blank source session id, a blank
  // status, zero times and counts, and the empty chunk list all appear, while a blank title,
  // machine or content hash and the empty message and finding lists do not. Changing either group
  // would change the hash of such snapshots.
  syncmodel::Snapshot bare;
  bare.Sessions.resize(1);
  bare.Sessions[0].ID = "s2";
  bare.Sessions[0].SourceType = "pi";

  const std::vector<Case> cases = {
      {"every kind of record", full,
       R"({"serverWatermark":"","sessions":[{"id":"s1","sourceType":"codex","sourceSessionId":"src-1",)"
       R"("machineId":"machine-a","title":"Fix \u003ca\u003e \u0026 b","status":"active",)"
       R"("startedAt":"2026-01-02T10:00:00Z","updatedAt":"2026-01-02T14:00:00.5+02:00",)"
       R"("messageCount":2,"eventCount":1,"contentHash":"sha256:abc"}],"messages":[{"id":"s1:m0",)"
       R"("sessionId":"s1","seq":0,"role":"user","text":"run ls","createdAt":"2026-01-02T10:00:01Z"},)"
       R"({"id":"s1:m1","sessionId":"s1","seq":1,"role":"assistant","text":"x \u003c y\u2028done",)"
       R"("createdAt":"2026-01-02T10:00:02.25Z"}],"chunks":[{"id":"s1:c0","sessionId":"s1",)"
       R"("type":"conversation","text":"run ls","msgStart":0,"msgEnd":1,"filePaths":["a.go"]}],)"
       R"("redactionFindings":[{"id":"s1:f0","sessionId":"s1","messageId":"s1:m0","messageSeq":0,)"
       R"("ruleId":"aws_access_key","severity":"high","spanStart":4,"spanEnd":6,"status":"detected",)"
       R"("createdAt":"2026-01-02T10:00:03Z"}],"hasMore":false})",
       "b14138706c961db20b5c7ac91b1c8fdbd8772342c8b38e5a95d1bebcdd16ef2f"},
      {"empty lists and zero times", bare,
       R"({"serverWatermark":"","sessions":[{"id":"s2","sourceType":"pi","sourceSessionId":"",)"
       R"("status":"","startedAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
       R"("messageCount":0,"eventCount":0}],"chunks":[],"hasMore":false})",
       "24df8d741dccfd716711dcc84372ce801498c7e38db03f3bc49bec9650480317"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the JSON comparison uses this copy. The hash is given the original, watermark included,
    // so it passes only if snapshotHash empties the field itself.
    syncmodel::Snapshot unstamped = c.snapshot;
    unstamped.ServerWatermark.clear();
    // The text is compared besides the digest because a differing digest alone would not show
    // which field changed.
    EXPECT_EQ(json::Marshal(unstamped).value(), c.json);
    EXPECT_EQ(internal::snapshotHash(c.snapshot).value(), c.sha256);
  }
}

}  // namespace
}  // namespace strovia::restore
