/*
 * Runs the restore-state functions against a fresh in-memory database for each test and checks
 * both what they return and what the tables hold. Two builders supply valid manifest and staging
 * values, and each test changes just the fields it is about. A manifest is written before its
 * staging rows, since a staging row without one is refused. Times are offsets from one fixed
 * instant, so orderings and expiry limits can be compared exactly.
 */
#include <gtest/gtest.h>

#include "core/store/cloudledger/restore_state.h"
#include "core/store/sqlite/store_testing.h"

namespace strovia::sqlite {
namespace {

// A fixed instant keeps the expected times independent of when the test runs.
const base::Time kT0 = base::Time::Unix(1767348000);

// Valid as it stands, with both the creation and update times left zero so that the defaults apply
// unless a test sets them. The expiry is one hour after kT0.
RestoreManifestState Manifest(const std::string& id) {
  return RestoreManifestState{id, "remote-" + id,      "running", "{\"all\":true}", "", {},
                              {}, kT0.Add(base::kHour)};
}

// A partial download, 4 of 10 bytes. The path and checksum leave out the generation, so two
// generations of one artifact in the same restore share both, and the checksum is also equal
// across restores.
RestoreStagingState Staging(const std::string& restore, const std::string& artifact,
                            uint64_t generation) {
  RestoreStagingState s;
  s.RestoreID = restore;
  s.ArtifactID = artifact;
  s.Generation = generation;
  s.Path = "/staging/" + restore + "/" + artifact;
  s.ByteLength = 10;
  s.ReceivedBytes = 4;
  s.Checksum = "sha256:" + artifact;
  s.State = "downloading";
  return s;
}

class RestoreStateTest : public ::testing::Test {
 protected:
  // Each test gets its own empty database, so row counts over a whole table are exact.
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
  }
  Store& store() { return *store_; }
  // Reports a failed read as a test failure but still returns an empty value, which lets the
  // caller's later comparisons run without dereferencing an error.
  RestoreManifestState GetManifest(const std::string& id) {
    auto got = sqlite::GetRestoreManifestState(store(), id);
    EXPECT_TRUE(got) << id;
    return got ? *got : RestoreManifestState{};
  }
  std::unique_ptr<Store> store_;
};

// Each case breaks one required field of an otherwise valid manifest.
TEST_F(RestoreStateTest, ManifestValidation) {
  struct Case {
    std::function<void(RestoreManifestState&)> spoil;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](auto& m) { m.ID = ""; }, "restore manifest state identity is incomplete"},
      {[](auto& m) { m.RemoteManifestID = ""; }, "restore manifest state identity is incomplete"},
      {[](auto& m) { m.State = ""; }, "restore manifest state identity is incomplete"},
      {[](auto& m) { m.ExpiresAt = {}; }, "restore manifest expiry is required"},
  };
  for (const Case& c : cases) {
    // Built anew on each pass, so one case's damage doesn't carry over into the next.
    RestoreManifestState m = Manifest("r1");
    c.spoil(m);
    auto st = sqlite::UpsertRestoreManifestState(store(), m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The refusals must come before any write, so no row may be left by the four cases.
  EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM restore_manifests"), 0);
}

TEST_F(RestoreStateTest, ManifestKeepsItsFirstCreationTime) {
  RestoreManifestState m = Manifest("r1");
  m.Scope = "";
  m.CreatedAt = kT0;
  // UpdatedAt is still zero at this first write, so the stored value has to come from CreatedAt.
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), m));
  RestoreManifestState got = GetManifest("r1");
  EXPECT_EQ(got.UpdatedAt, kT0);  // defaults to the creation time
  EXPECT_EQ(got.Scope, "");
  // In SQL, joining NULL to text gives NULL, so getting "<>" back shows that the scope is stored
  // as empty text and not as NULL.
  EXPECT_EQ(testing::QueryText(store(), "SELECT '<' || scope || '>' FROM restore_manifests"), "<>");

  // The second write offers a creation time one minute later; the row must ignore it while taking
  // the new state and update time.
  m.CreatedAt = kT0.Add(base::kMinute);
  m.UpdatedAt = kT0.Add(2 * base::kMinute);
  m.State = "completed";
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), m));
  got = GetManifest("r1");
  EXPECT_EQ(got.CreatedAt, kT0);
  EXPECT_EQ(got.UpdatedAt, kT0.Add(2 * base::kMinute));
  EXPECT_EQ(got.State, "completed");

  // Without an update time, the write's own creation time is stored as the
  // update time, not the stored one.
  m.CreatedAt = kT0.Add(5 * base::kMinute);
  m.UpdatedAt = {};
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), m));
  got = GetManifest("r1");
  EXPECT_EQ(got.CreatedAt, kT0);
  EXPECT_EQ(got.UpdatedAt, kT0.Add(5 * base::kMinute));

  EXPECT_TRUE(testing::IsNotFound(sqlite::GetRestoreManifestState(store(), "nope")));
}

TEST_F(RestoreStateTest, ExpiryBoundary) {
  // "b" goes in before "a", so the expected order of a, b can't come from insertion order. "later"
  // expires an hour after the others and must stay out of each result.
  for (const char* id : {"b", "a", "later"}) {
    RestoreManifestState m = Manifest(id);
    if (std::string(id) == "later") m.ExpiresAt = kT0.Add(2 * base::kHour);
    ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), m));
  }
  auto expired = [&](base::Time now) {
    auto got = sqlite::ListExpiredRestoreManifests(store(), now);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<std::string>{};
  };
  const base::Time expiry = kT0.Add(base::kHour);
  EXPECT_EQ(expired(expiry), (std::vector<std::string>{"a", "b"}));
  // One nanosecond before the expiry nothing is listed, so the encoded text has to keep times
  // apart at that resolution.
  EXPECT_EQ(expired(expiry.Add(-base::kNanosecond)), std::vector<std::string>{});
  // A time with an offset is compared as the same instant.
  EXPECT_EQ(expired(expiry.WithOffset(-5 * 3600)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RestoreStateTest, StagingValidation) {
  // Staging rows need their manifest, so without this the two accepted cases would fail as well.
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), Manifest("r1")));
  struct Case {
    std::function<void(RestoreStagingState&)> spoil;
    std::string want;  // "" means accepted
  };
  // The two accepted cases sit on the limits: an empty file with 0 of 0 bytes, and a finished one
  // with 10 of the 10 bytes set by Staging.
  std::vector<Case> cases = {
      {[](auto& s) { s.RestoreID = ""; }, "restore staging state identity is incomplete"},
      {[](auto& s) { s.ArtifactID = ""; }, "restore staging state identity is incomplete"},
      {[](auto& s) { s.Path = ""; }, "restore staging state identity is incomplete"},
      {[](auto& s) { s.State = ""; }, "restore staging state identity is incomplete"},
      {[](auto& s) { s.Generation = 0; }, "restore staging state identity is incomplete"},
      {[](auto& s) { s.ReceivedBytes = 10, s.ByteLength = 5; },
       "restore staging byte boundary is invalid"},
      {[](auto& s) { s.ByteLength = -1, s.ReceivedBytes = 0; },
       "restore staging byte boundary is invalid"},
      {[](auto& s) { s.ReceivedBytes = -1; }, "restore staging byte boundary is invalid"},
      {[](auto& s) { s.ReceivedBytes = 0, s.ByteLength = 0; }, ""},
      {[](auto& s) { s.ReceivedBytes = 10; }, ""},
  };
  for (const Case& c : cases) {
    RestoreStagingState s = Staging("r1", "art", 1);
    c.spoil(s);
    auto st = sqlite::UpsertRestoreStagingState(store(), s);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The fields are valid here, so the refusal comes from the database: no manifest has that id.
  // Only the prefix is compared, which leaves the wording of the database error open.
  auto orphan = sqlite::UpsertRestoreStagingState(store(), Staging("no-manifest", "art", 1));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message().rfind("upsert restore staging state: ", 0), 0u);
}

TEST_F(RestoreStateTest, StagingRowsAcrossRestores) {
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), Manifest("A")));
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), Manifest("B")));
  // Both restores hold generation 2 of "art" with the same checksum. B's row is one second newer
  // but failed, which sets recency against state in the lookup below.
  RestoreStagingState a = Staging("A", "art", 2);
  a.State = "verified";
  a.UpdatedAt = kT0;
  RestoreStagingState b = Staging("B", "art", 2);
  b.Checksum = a.Checksum;
  b.State = "failed";
  b.UpdatedAt = kT0.Add(base::kSecond);
  ASSERT_TRUE(sqlite::UpsertRestoreStagingState(store(), a));
  ASSERT_TRUE(sqlite::UpsertRestoreStagingState(store(), b));
  // Generation 9 on "aaa" separates the two sort keys: by generation first it would come last, by
  // artifact id first it leads. The rows were also written in neither order.
  ASSERT_TRUE(sqlite::UpsertRestoreStagingState(store(), Staging("A", "aaa", 9)));
  ASSERT_TRUE(sqlite::UpsertRestoreStagingState(store(), Staging("A", "art", 1)));

  auto found = sqlite::FindRestoreStagingState(store(), "art", 2, a.Checksum);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->RestoreID, "B");  // the newest, whatever its state
  EXPECT_EQ(found->State, "failed");
  EXPECT_TRUE(testing::IsNotFound(sqlite::FindRestoreStagingState(store(), "art", 2, "other")));

  auto got = sqlite::GetRestoreStagingState(store(), "A", "art", 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "/staging/A/art");
  EXPECT_EQ(got->UpdatedAt, kT0);
  EXPECT_TRUE(testing::IsNotFound(sqlite::GetRestoreStagingState(store(), "A", "art", 3)));

  auto list = sqlite::ListRestoreStagingStates(store(), "A");
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& s : *list) keys.push_back(s.ArtifactID + "/" + std::to_string(s.Generation));
  EXPECT_EQ(keys, (std::vector<std::string>{"aaa/9", "art/1", "art/2"}));

  auto in_use = [&](const std::string& restore, const std::string& path) {
    auto r = sqlite::RestoreStagingPathInUse(store(), restore, path);
    EXPECT_TRUE(r);
    return r && *r;
  };
  // Two of A's own rows, generations 1 and 2 of "art", hold this path, yet A's own rows don't
  // count as use by another restore.
  EXPECT_FALSE(in_use("A", "/staging/A/art"));
  EXPECT_TRUE(in_use("B", "/staging/A/art"));
  // The key is unchanged, so this updates B's existing row. Its new path is A's, and the same
  // question for A now turns from false to true.
  b.Path = "/staging/A/art";
  ASSERT_TRUE(sqlite::UpsertRestoreStagingState(store(), b));
  EXPECT_TRUE(in_use("A", "/staging/A/art"));
}

TEST_F(RestoreStateTest, Deletion) {
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), Manifest("A")));
  ASSERT_TRUE(sqlite::UpsertRestoreManifestState(store(), Manifest("B")));
  ASSERT_TRUE(sqlite::UpsertRestoreStagingState(store(), Staging("A", "x", 1)));
  ASSERT_TRUE(sqlite::UpsertRestoreStagingState(store(), Staging("B", "x", 1)));

  // Removing staging rows alone must leave the manifest, as the lookup below confirms.
  ASSERT_TRUE(sqlite::DeleteRestoreStagingState(store(), "A"));
  EXPECT_EQ(
      testing::QueryInt(store(), "SELECT COUNT(*) FROM restore_staging WHERE restore_id = 'A'"), 0);
  EXPECT_TRUE(sqlite::GetRestoreManifestState(store(), "A"));

  ASSERT_TRUE(sqlite::DeleteRestoreState(store(), "B"));
  EXPECT_TRUE(testing::IsNotFound(sqlite::GetRestoreManifestState(store(), "B")));
  // A's row was deleted directly and B's went with its manifest, so the whole staging table must
  // be empty.
  EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM restore_staging"), 0);

  // The empty id returns early while "missing" runs a delete that matches nothing; both must
  // report success and leave A's manifest in place.
  for (const char* id : {"", "missing"}) {
    EXPECT_TRUE(sqlite::DeleteRestoreState(store(), id));
    EXPECT_TRUE(sqlite::DeleteRestoreStagingState(store(), id));
  }
  EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM restore_manifests"), 1);
}

}  // namespace
}  // namespace strovia::sqlite
