/*
 * Exercises the source offload store functions against a fresh in-memory database that already
 * holds sessions s1 and s2. Tests build rows with a small helper, write them through the upsert or
 * one of the two claims, then check the result through the typed reads or through raw SQL on the
 * stored text. Raw SQL also plants values that the store's own writer would not produce. Expected
 * default times rest on the test store's clock, which reads half a second after the base time used
 * for explicit timestamps.
 */
#include <gtest/gtest.h>

#include "core/store/cloudledger/source_offloads.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

// 2026-01-02T10:00:00Z. The store's clock gives 10:00:00.5 in these tests, so an explicit time and
// a defaulted one can be told apart.
const base::Time kOffloadT0 = base::Time::Unix(1767348000);

// Fills just the five required fields. Times, mode and artifact ids stay zero or empty, so a test
// that doesn't set them also exercises the store's defaults.
SourceOffload Offload(const std::string& session, const std::string& state) {
  SourceOffload o;
  o.SessionID = session;
  o.SourceType = "codex";
  o.SourceRoot = "/home/u/.codex";
  o.SourcePath = "/home/u/.codex/sessions/" + session + ".jsonl";
  o.State = state;
  return o;
}

// The leading :: selects googletest's namespace, because plain testing in this scope finds the
// store's test helpers.
class SourceOffloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
    // Offload rows need an existing session, so both are imported first. A test that wants a
    // missing session uses another id.
    for (const char* id : {"s1", "s2"}) {
      SessionImport in;
      in.Session = testing::MakeSession(id);
      ASSERT_TRUE(sqlite::ImportSession(store(), in));
    }
  }
  Store& store() { return *store_; }
  // A failed read is recorded as a test failure and yields an empty row, so the caller's
  // comparisons still run without dereferencing an error.
  SourceOffload Get(const std::string& id) {
    auto got = sqlite::GetSourceOffload(store(), id);
    EXPECT_TRUE(got) << id << ": " << got.error().message();
    return got ? *got : SourceOffload{};
  }
  // False stands for both a refused claim and an error. The EXPECT_TRUE separates them: an error
  // fails the test even where the caller expects false.
  bool Claim(const SourceOffload& o) {
    auto got = sqlite::ClaimSourceOffload(store(), o);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  }
  std::unique_ptr<Store> store_;
};

TEST_F(SourceOffloadsTest, Validation) {
  struct Case {
    std::function<void(SourceOffload&)> spoil;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](auto& o) { o.SessionID = " "; }, "source offload identity is incomplete"},
      {[](auto& o) { o.SourceType = ""; }, "source offload identity is incomplete"},
      {[](auto& o) { o.SourceRoot = "   "; }, "source offload identity is incomplete"},
      {[](auto& o) { o.SourcePath = "\t"; }, "source offload identity is incomplete"},
      {[](auto& o) { o.State = ""; }, "source offload state is required"},
  };
  // Each case spoils a new valid row, so just one field is wrong at a time. Both entry points must
  // give the same bare message, without the operation prefix that database errors carry.
  for (const Case& c : cases) {
    SourceOffload o = Offload("s1", "preparing");
    c.spoil(o);
    auto upserted = sqlite::UpsertSourceOffload(store(), o);
    ASSERT_FALSE(upserted);
    EXPECT_EQ(upserted.error().message(), c.want);
    auto claimed = sqlite::ClaimSourceOffload(store(), o);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(), c.want);
  }
  // This row passes validation and fails in the database, hence the prefix. The count then shows
  // that no rejected call left a row behind.
  auto orphan = sqlite::UpsertSourceOffload(store(), Offload("no-session", "staged"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message().rfind("upsert source offload: ", 0), 0u);
  EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM source_offloads"), 0);
}

TEST_F(SourceOffloadsTest, DefaultsAndArtifactIds) {
  SourceOffload o = Offload("s1", "staged");
  // Trimming gives b, a, a, blank, b; dropping the blank, sorting and removing repeats leaves a,
  // b.
  o.ArtifactIDs = {"b", " a ", "a", "", "b"};
  ASSERT_TRUE(sqlite::UpsertSourceOffload(store(), o));
  // 384 is octal 0600 in decimal. In SQLite, joining with NULL gives NULL, so the two empty tails
  // also prove that unset times are stored as empty text.
  EXPECT_EQ(testing::QueryText(store(),
                               "SELECT artifact_ids || '|' || source_mode || '|' || created_at || "
                               "'|' || updated_at || '|' || offloaded_at || '|' || restored_at "
                               "FROM source_offloads"),
            R"(["a","b"]|384|2026-01-02T10:00:00.500000000Z|2026-01-02T10:00:00.500000000Z||)");
  SourceOffload got = Get("s1");
  EXPECT_EQ(got.ArtifactIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.SourceMode, 0600u);
  EXPECT_TRUE(got.OffloadedAt.IsZero());

  // The second upsert replaces the whole row: the earlier artifact ids are gone, and an empty list
  // is stored as [] rather than as empty text.
  o = Offload("s1", "staged");
  o.SourceMode = 0644;
  o.OffloadedAt = kOffloadT0;
  ASSERT_TRUE(sqlite::UpsertSourceOffload(store(), o));
  EXPECT_EQ(testing::QueryText(store(), "SELECT artifact_ids FROM source_offloads"), "[]");
  got = Get("s1");
  EXPECT_EQ(got.SourceMode, 0644u);
  EXPECT_EQ(got.OffloadedAt, kOffloadT0);

  // Reads normalise what another writer stored.
  testing::ExecOrDie(store(), R"(UPDATE source_offloads SET artifact_ids = '["z"," y ","z",""]')");
  EXPECT_EQ(Get("s1").ArtifactIDs, (std::vector<std::string>{"y", "z"}));
  // A number is valid JSON but not a valid artifact id. One such row fails the whole listing as
  // well as the single read.
  testing::ExecOrDie(store(), R"(UPDATE source_offloads SET artifact_ids = '[1]')");
  auto bad = sqlite::GetSourceOffload(store(), "s1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("get source offload: decode source offload artifacts: ", 0),
            0u)
      << bad.error().message();
  EXPECT_FALSE(sqlite::ListSourceOffloads(store()));
}

TEST_F(SourceOffloadsTest, OffloadClaimSucceedsOnceAndAgainAfterFailure) {
  SourceOffload first = Offload("s1", "preparing");
  first.CreatedAt = kOffloadT0;
  first.UpdatedAt = kOffloadT0;
  EXPECT_TRUE(Claim(first));

  // UpdatedAt stays zero here. Had the refused claim touched the row, the stored time would have
  // moved from the base time to the clock's 10:00:00.5.
  SourceOffload second = Offload("s1", "preparing");
  second.PendingPath = "/pending/second";
  second.CreatedAt = kOffloadT0.Add(base::kHour);
  EXPECT_FALSE(Claim(second));
  EXPECT_EQ(Get("s1").PendingPath, "");
  EXPECT_EQ(Get("s1").UpdatedAt, kOffloadT0);

  // A plain upsert ignores the current state, so it can put the row into the one state from which
  // a new claim succeeds.
  SourceOffload failed = Offload("s1", "failed");
  failed.CreatedAt = kOffloadT0;
  ASSERT_TRUE(sqlite::UpsertSourceOffload(store(), failed));
  EXPECT_TRUE(Claim(second));
  SourceOffload got = Get("s1");
  EXPECT_EQ(got.State, "preparing");
  EXPECT_EQ(got.PendingPath, "/pending/second");
  // The second claim asked for 11:00, but the row keeps 10:00.
  EXPECT_EQ(got.CreatedAt, kOffloadT0);  // kept from the failed row

  auto orphan = sqlite::ClaimSourceOffload(store(), Offload("no-session", "preparing"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message().rfind("claim source offload: ", 0), 0u);
}

TEST_F(SourceOffloadsTest, RestoreClaim) {
  SourceOffload o = Offload("s1", "cloud_only");
  o.LastErrorCode = "earlier";
  o.KeepLocal = true;
  ASSERT_TRUE(sqlite::UpsertSourceOffload(store(), o));
  ASSERT_TRUE(sqlite::UpsertSourceOffload(store(), Offload("s2", "staged")));

  // The same instant as 10:01:00Z, written as 11:01 at an offset of one hour. The stored text must
  // come out in UTC.
  const base::Time at = kOffloadT0.Add(base::kMinute).WithOffset(3600);
  auto claimed = sqlite::ClaimSourceRestore(store(), " s1 ", at);
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_TRUE(claimed->second);
  EXPECT_EQ(claimed->first.State, "restoring");
  EXPECT_EQ(claimed->first.LastErrorCode, "");
  EXPECT_EQ(claimed->first.UpdatedAt, at);
  EXPECT_TRUE(claimed->first.KeepLocal);
  EXPECT_EQ(
      testing::QueryText(store(), "SELECT updated_at FROM source_offloads WHERE session_id = 's1'"),
      "2026-01-02T10:01:00.000000000Z");

  // Three ways to have nothing to claim: s1 is already restoring, s2 is staged, and the last has
  // no row. None is an error, whereas a blank id is.
  for (const char* id : {"s1", "s2", "missing"}) {
    auto again = sqlite::ClaimSourceRestore(store(), id, {});
    ASSERT_TRUE(again) << id;
    EXPECT_FALSE(again->second) << id;
  }
  auto blank = sqlite::ClaimSourceRestore(store(), "  ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "source restore session is required");
}

TEST_F(SourceOffloadsTest, ListingOrder) {
  SourceOffload a = Offload("s1", "staged");
  a.UpdatedAt = kOffloadT0;
  // s2 is one second newer but sorts after s1 by id, so finding it first proves that time decides
  // before id.
  SourceOffload b = Offload("s2", "staged");
  b.UpdatedAt = kOffloadT0.Add(base::kSecond);
  ASSERT_TRUE(sqlite::UpsertSourceOffload(store(), a));
  ASSERT_TRUE(sqlite::UpsertSourceOffload(store(), b));
  auto list = sqlite::ListSourceOffloads(store());
  ASSERT_TRUE(list);
  // Fatal on purpose, because the next check indexes the list.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].SessionID, "s2");
  // Deleting the session takes its row with it.
  testing::ExecOrDie(store(), "DELETE FROM sessions WHERE id = 's2'");
  EXPECT_TRUE(testing::IsNotFound(sqlite::GetSourceOffload(store(), "s2")));
}

TEST_F(SourceOffloadsTest, Audits) {
  // The blank third field is the action.
  SourceOffloadAudit incomplete{"a1", "s1", " ", "daemon", 0, {}, ""};
  auto st = sqlite::InsertSourceOffloadAudit(store(), incomplete);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "source offload audit is incomplete");

  // No session with this id was ever imported, yet the inserts succeed: unlike offload rows,
  // audits don't depend on a session row.
  ASSERT_TRUE(sqlite::InsertSourceOffloadAudit(
      store(), {"b", "gone-session", "offload", "daemon", 10, kOffloadT0, ""}));
  ASSERT_TRUE(sqlite::InsertSourceOffloadAudit(
      store(), {"a", "gone-session", "verify", "api", 0, kOffloadT0, "x"}));
  ASSERT_TRUE(sqlite::InsertSourceOffloadAudit(store(),
                                               {"c", "gone-session", "restore", "api", 0, {}, ""}));
  auto dup = sqlite::InsertSourceOffloadAudit(
      store(), {"a", "gone-session", "verify", "api", 0, kOffloadT0, ""});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message().rfind("insert source offload audit: ", 0), 0u);

  // a and b share a time, so id orders them although b was inserted first. c had no time and got
  // the clock's 10:00:00.5, which puts it last. The surviving error code x shows that the
  // duplicate insert did not overwrite a.
  auto list = sqlite::ListSourceOffloadAudits(store(), "gone-session");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& a : *list) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*list)[0].ErrorCode, "x");
  EXPECT_EQ((*list)[1].Bytes, 10);
  EXPECT_EQ((*list)[2].CreatedAt, base::Time::Unix(1767348000, 500000000));
}

}  // namespace
}  // namespace strovia::sqlite
