/*
 * Exercises the upload ledger, its summaries and the machine gate against an in-memory SQLite
 * store that the fixture opens afresh for each test. Rows are built by one helper with most
 * optional fields unset, changed where a case needs it, and written through the public upsert.
 * Results are checked through the public readers, or with raw SQL where the stored text itself
 * matters. Raw SQL also plants values that the public functions would not write. The fake clock
 * moves with each reading, so the expected default times depend on how often the code reads it.
 */
#include <gtest/gtest.h>

#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "tests/support/clock.h"

namespace strovia::sqlite {
namespace {

// Times, state, checksum and remote id stay unset, so the defaults of the upsert apply. Source id
// and path derive from the session, so two uploads of one session need different generations: "a"
// with 1 and "b" with 2 can coexist, while two with generation 1 clash.
ArtifactUpload MakeUpload(const std::string& id, uint64_t generation,
                          const std::string& session = "s1") {
  ArtifactUpload u;
  u.ID = id;
  u.SourceType = "codex";
  u.SourcePath = "/src/" + session + ".jsonl";
  u.SourceID = "source-" + session;
  u.SessionID = session;
  u.Generation = generation;
  u.Kind = "transcript";
  u.ContentType = "application/jsonl";
  return u;
}

class ArtifactUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::Open(":memory:", clock_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  Store& store() { return *store_; }
  // A fatal assertion leaves only this helper. The test is marked as failed but carries on after
  // the call.
  void Upsert(const ArtifactUpload& u) {
    auto st = sqlite::UpsertArtifactUpload(store(), u);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Fatal assertions need a void function, so a failed read is recorded as a non-fatal failure and
  // a default upload is returned in its place.
  ArtifactUpload Get(const std::string& id) {
    auto got = sqlite::GetArtifactUpload(store(), id);
    EXPECT_TRUE(got) << id << ": " << got.error().message();
    return got ? *got : ArtifactUpload{};
  }
  // The path goes into the session metadata, where the thread query looks for it; an empty one
  // leaves the key out entirely. To match, it has to equal the path MakeUpload derives,
  // "/src/<session>.jsonl".
  void AddSession(const std::string& id, const std::string& machine,
                  const std::string& source_path) {
    SessionImport in;
    in.Session = testing::MakeSession(id);
    in.Session.SourceSessionID = "src-" + id + "-" + machine;
    in.Session.MachineID = machine;
    if (!source_path.empty()) in.Session.Metadata["source_path"] = source_path;
    ASSERT_TRUE(sqlite::ImportSession(store(), in));
  }

  // Every reading is one second after the last, so two readings differ.
  testsupport::FakeClock clock_{testsupport::kFakeClockStart, base::kSecond};
  // Declared after the clock it was opened with, so it is destroyed before it.
  std::unique_ptr<Store> store_;
};

TEST_F(ArtifactUploadsTest, IdentityIsCheckedBeforeTheDatabase) {
  struct Case {
    std::function<void(ArtifactUpload&)> spoil;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](ArtifactUpload& u) { u.ID = ""; }, "artifact upload identity is incomplete"},
      {[](ArtifactUpload& u) { u.SourcePath = ""; }, "artifact upload identity is incomplete"},
      {[](ArtifactUpload& u) { u.SourceID = ""; }, "artifact upload identity is incomplete"},
      {[](ArtifactUpload& u) { u.Generation = 0; }, "artifact upload generation is required"},
  };
  for (const Case& c : cases) {
    // Each case starts from a valid upload and spoils one field, so the message can only stem from
    // that field.
    ArtifactUpload u = MakeUpload("u1", 1);
    c.spoil(u);
    auto st = sqlite::UpsertArtifactUpload(store(), u);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Blanks are not empty: only the text as given counts.
  ArtifactUpload blank = MakeUpload(" ", 1);
  blank.SourceID = " ";
  Upsert(blank);
  // The blank row is the only one, which also shows that none of the refused uploads left a row
  // behind.
  EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM artifact_uploads"), 1);
}

TEST_F(ArtifactUploadsTest, DefaultsAndReceipts) {
  Upsert(MakeUpload("u1", 1));
  // The first clock reading becomes the capture time, which the creation time copies, and the
  // second becomes the update time. The empty field before "null" is the unset retry time.
  EXPECT_EQ(testing::QueryText(store(),
                               "SELECT state || '|' || captured_at || '|' || created_at || '|' || "
                               "updated_at || '|' || next_retry_at || '|' || acknowledged_parts "
                               "FROM artifact_uploads"),
            "planned|2026-01-02T10:00:01.000000000Z|2026-01-02T10:00:01.000000000Z|"
            "2026-01-02T10:00:02.000000000Z||null");
  ArtifactUpload got = Get("u1");
  EXPECT_TRUE(got.AcknowledgedParts.empty());
  EXPECT_TRUE(got.NextRetryAt.IsZero());
  EXPECT_EQ(got.CreatedAt, got.CapturedAt);

  // Same id as the row above, so this upsert replaces it.
  ArtifactUpload u = MakeUpload("u1", 1);
  u.AcknowledgedParts = {{3, "e3", "c3", 30}, {1, "e<1>", "c1", 10}, {2, "e2", "c2", 20}};
  u.NextRetryAt = base::Time::Unix(1767350000);
  u.State = "retrying";
  u.LexicalReady = true;
  Upsert(u);
  EXPECT_EQ(u.AcknowledgedParts[0].PartNumber, 3) << "the caller's list keeps its order";
  // Pins the stored text exactly: member names, their order, sorting by part number, and the
  // escaping of angle brackets by the JSON writer.
  EXPECT_EQ(testing::QueryText(store(), "SELECT acknowledged_parts FROM artifact_uploads"),
            R"([{"partNumber":1,"etag":"e\u003c1\u003e","checksum":"c1","byteLength":10},)"
            R"({"partNumber":2,"etag":"e2","checksum":"c2","byteLength":20},)"
            R"({"partNumber":3,"etag":"e3","checksum":"c3","byteLength":30}])");
  got = Get("u1");
  ASSERT_EQ(got.AcknowledgedParts.size(), 3u);
  EXPECT_EQ(got.AcknowledgedParts[2].ETag, "e3");
  EXPECT_EQ(got.NextRetryAt, base::Time::Unix(1767350000));
  EXPECT_EQ(got.State, "retrying");
  EXPECT_TRUE(got.LexicalReady);
  EXPECT_FALSE(got.SemanticReady);

  // Stored out of order, "[]" and bad text.
  testing::ExecOrDie(
      store(),
      R"(UPDATE artifact_uploads SET acknowledged_parts = '[{"partNumber":2},{"partNumber":1}]')");
  // The planted receipts lack most members and still decode; they come back sorted by part number.
  got = Get("u1");
  ASSERT_EQ(got.AcknowledgedParts.size(), 2u);
  EXPECT_EQ(got.AcknowledgedParts[0].PartNumber, 1);
  testing::ExecOrDie(store(), "UPDATE artifact_uploads SET acknowledged_parts = '[]'");
  EXPECT_TRUE(Get("u1").AcknowledgedParts.empty());
  testing::ExecOrDie(store(), "UPDATE artifact_uploads SET acknowledged_parts = '{'");
  auto bad = sqlite::GetArtifactUpload(store(), "u1");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 makes this a prefix check, so the decoder's own wording
  // after the prefix is left open.
  EXPECT_EQ(bad.error().message().rfind("decode artifact upload receipts: ", 0), 0u);
  // The same bad row also fails the listing as a whole.
  auto list = sqlite::ListArtifactUploads(store());
  EXPECT_FALSE(list);
}

TEST_F(ArtifactUploadsTest, UniqueGenerationClashKeepsBothRows) {
  Upsert(MakeUpload("u1", 1));
  ArtifactUpload other = MakeUpload("u2", 2);
  other.SourceID = "other";
  Upsert(other);
  // The id exists, so this would normally replace u2, but the new values collide with u1 on source
  // and generation. The statement fails as a whole, which is why u2 still has its old source
  // below.
  ArtifactUpload clash = MakeUpload("u2", 1);  // u1's source and generation
  auto st = sqlite::UpsertArtifactUpload(store(), clash);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("upsert artifact upload: ", 0), 0u) << st.error().message();
  EXPECT_EQ(Get("u2").SourceID, "other");
  EXPECT_EQ(Get("u1").Generation, 1u);
}

TEST_F(ArtifactUploadsTest, FindLatestAndAbsentRows) {
  for (uint64_t g : {2u, 3u, 1u}) {
    ArtifactUpload u = MakeUpload("g" + std::to_string(g), g);
    // Generation 1 gets the time ending in 8999 and generation 3 the one ending in 8997. The
    // highest generation is thus the least recently updated, which tells the ordering of the
    // lookup apart from that of the listing.
    u.UpdatedAt = base::Time::Unix(1767349000 - static_cast<int64_t>(g));  // generation 3 oldest
    Upsert(u);
  }
  auto latest = sqlite::FindLatestArtifactUpload(store(), "codex", "source-s1", "");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->Generation, 3u);

  // The rows have an empty source session id, so a lookup for "other" must miss although source
  // type and id match.
  EXPECT_TRUE(testing::IsNotFound(
      sqlite::FindLatestArtifactUpload(store(), "codex", "source-s1", "other")));
  EXPECT_TRUE(testing::IsNotFound(sqlite::GetArtifactUpload(store(), "nope")));

  auto list = sqlite::ListArtifactUploads(store());
  ASSERT_TRUE(list);
  std::vector<uint64_t> gens;
  for (const auto& u : *list) gens.push_back(u.Generation);
  EXPECT_EQ(gens, (std::vector<uint64_t>{1, 2, 3}));  // most recently updated first
}

TEST_F(ArtifactUploadsTest, DeleteOnlyWhatNeverReachedTheCloud) {
  Upsert(MakeUpload("plain", 1));
  ArtifactUpload hashed = MakeUpload("hashed", 2);
  // This row and the next each set one of the two guarded fields, showing that either alone is
  // enough to keep a row.
  hashed.Checksum = "sha256:aa";
  Upsert(hashed);
  ArtifactUpload remote = MakeUpload("remote", 3);
  remote.RemoteArtifactID = "r";
  Upsert(remote);
  // Every call succeeds whether or not a row is removed, so the effect shows only in the listing
  // afterwards.
  for (const char* id : {"plain", "hashed", "remote", "missing", "   "}) {
    auto st = sqlite::DeleteArtifactUpload(store(), id);
    EXPECT_TRUE(st) << id << ": " << st.error().message();
  }
  auto list = sqlite::ListArtifactUploads(store());
  ASSERT_TRUE(list);
  std::set<std::string> ids;
  for (const auto& u : *list) ids.insert(u.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"hashed", "remote"}));
}

TEST_F(ArtifactUploadsTest, StateCounts) {
  // An empty ledger is a valid result with no counts, not an error.
  auto empty = sqlite::ArtifactUploadStateCounts(store());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Counts.empty());
  EXPECT_EQ(empty->LatestState, "");
  EXPECT_EQ(empty->LatestError, "");

  ArtifactUpload a = MakeUpload("a", 1);
  a.State = "verified";
  a.UpdatedAt = base::Time::Unix(1767349000);
  ArtifactUpload b = MakeUpload("b", 2);
  b.State = "blocked";
  b.LastError = "quota";
  b.UpdatedAt = base::Time::Unix(1767349500);
  ArtifactUpload c = MakeUpload("c", 3);
  c.State = "verified";
  c.UpdatedAt = base::Time::Unix(1767349500);  // same time as b: id breaks the tie
  // The row c is written last and still must not be reported as the latest, so insertion order
  // cannot explain the result.
  for (const auto& u : {a, b, c}) Upsert(u);
  auto got = sqlite::ArtifactUploadStateCounts(store());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Counts, (std::map<std::string, int64_t>{{"blocked", 1}, {"verified", 2}}));
  EXPECT_EQ(got->LatestState, "blocked");
  EXPECT_EQ(got->LatestError, "quota");
}

TEST_F(ArtifactUploadsTest, ThreadCounts) {
  AddSession("backed", "m1", "/src/backed.jsonl");
  AddSession("confirming", "m1", "/src/confirming.jsonl");
  AddSession("noupload", "m1", "/src/noupload.jsonl");
  AddSession("otherpath", "m1", "/src/elsewhere.jsonl");
  AddSession("nopath", "m1", "");
  AddSession("blocked1", "m1", "/src/blocked1.jsonl");
  AddSession("blocked2", "m1", "/src/blocked2.jsonl");
  AddSession("retrying", "m1", "/src/retrying.jsonl");
  AddSession("hashing", "m1", "/src/hashing.jsonl");
  AddSession("excluded", "m1", "/src/excluded.jsonl");
  AddSession("foreign", "m2", "/src/foreign.jsonl");
  // Excluded sessions must vanish from the total altogether and not be counted as queued.
  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(store(), {"excluded"}));

  auto add = [&](const std::string& session, uint64_t gen, const std::string& state,
                 const std::string& code = "", const std::string& error = "") {
    // Row ids join session and generation, such as "confirming2", so two generations of one
    // session are separate rows.
    ArtifactUpload u = MakeUpload(session + std::to_string(gen), gen, session);
    u.State = state;
    u.LastErrorCode = code;
    u.LastError = error;
    Upsert(u);
  };
  add("backed", 1, "verified");
  add("confirming", 1, "verified");
  add("confirming", 2, "uploaded");  // the latest generation decides
  add("otherpath", 1, "verified");   // source path differs from the session's
  // The session has no source path in its metadata, so even a verified upload under its own
  // session id cannot match.
  add("nopath", 1, "verified");
  add("blocked1", 1, "blocked", "quota_exceeded");
  add("blocked2", 1, "blocked", "quota_exceeded", "ignored when a code exists");
  add("retrying", 1, "retrying", "", "connection reset");
  add("hashing", 1, "hashing");
  // If this upload and the foreign one below were counted, Attention would be 5 instead of 3.
  add("excluded", 1, "blocked", "zzz");
  add("foreign", 1, "blocked", "zzz");

  auto got = sqlite::ArtifactUploadThreadStateCounts(store(), "m1");
  ASSERT_TRUE(got) << got.error().message();
  // Eleven sessions were added; the excluded one and the one on m2 drop out. The classes must add
  // up to the same figure: 1 + 1 + 1 + 3 + 3 = 9.
  EXPECT_EQ(got->Total, 9);
  EXPECT_EQ(got->BackedUp, 1);
  EXPECT_EQ(got->Confirming, 1);
  EXPECT_EQ(got->Uploading, 1);
  EXPECT_EQ(got->Attention, 3);
  EXPECT_EQ(got->Queued, 3);  // noupload, otherpath, nopath
  // Two threads share this code, against one with "connection reset".
  EXPECT_EQ(got->AttentionReason, "quota_exceeded");

  // The leading blank is not trimmed here, unlike in the machine gate, so no session matches and
  // the sums must read as 0.
  auto none = sqlite::ArtifactUploadThreadStateCounts(store(), " m1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_EQ(none->Queued, 0);
  EXPECT_EQ(none->AttentionReason, "");
}

TEST_F(ArtifactUploadsTest, AttentionReasonTiesGoToTheFirstInByteOrder) {
  AddSession("x", "m", "/src/x.jsonl");
  AddSession("y", "m", "/src/y.jsonl");
  // The session added first gets the code that sorts last, so "a_code" can win only through the
  // ordering by text.
  for (const auto& [session, code] : {std::pair{"x", "b_code"}, std::pair{"y", "a_code"}}) {
    ArtifactUpload u = MakeUpload(std::string(session) + "1", 1, session);
    u.State = "retrying";
    u.LastErrorCode = code;
    Upsert(u);
  }
  auto got = sqlite::ArtifactUploadThreadStateCounts(store(), "m");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AttentionReason, "a_code");
}

TEST_F(ArtifactUploadsTest, MachineGate) {
  auto revoked = [&](std::string_view id) {
    auto got = sqlite::ArtifactMachineRevoked(store(), id);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  };
  EXPECT_FALSE(revoked(""));
  EXPECT_FALSE(revoked("mac"));
  // Marked with surrounding whitespace and then found under both spellings, as marking and reading
  // trim alike.
  ASSERT_TRUE(sqlite::MarkArtifactMachineRevoked(store(), "  mac \t"));
  EXPECT_TRUE(revoked("mac"));
  EXPECT_TRUE(revoked(" mac "));
  // Pins the stored key and value, since gates already written depend on both.
  EXPECT_EQ(
      testing::QueryText(
          store(), "SELECT v FROM store_meta WHERE k = 'artifact_sync_machine_forbidden:mac'"),
      "true");
  ASSERT_TRUE(sqlite::MarkArtifactMachineRevoked(store(), "   "));
  EXPECT_FALSE(revoked("  "));
  // Plants a value differing only in case, to show that the gate compares the text exactly.
  testing::ExecOrDie(
      store(), "UPDATE store_meta SET v = 'TRUE' WHERE k = 'artifact_sync_machine_forbidden:mac'");
  EXPECT_FALSE(revoked("mac"));
  // The row still exists with the planted value, so this mark goes through the update branch of
  // the statement.
  ASSERT_TRUE(sqlite::MarkArtifactMachineRevoked(store(), "mac"));
  ASSERT_TRUE(sqlite::ClearArtifactMachineRevoked(store(), "mac "));
  EXPECT_FALSE(revoked("mac"));
  // The row is already gone, and clearing it again must still succeed.
  EXPECT_TRUE(sqlite::ClearArtifactMachineRevoked(store(), "mac"));
}

}  // namespace
}  // namespace strovia::sqlite
