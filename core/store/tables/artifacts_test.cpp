/*
 * Runs the artifact writes and reads against an in-memory store that the fixture opens anew for
 * each test. The fixture first imports two sessions, s1 from codex and s2 from claude_code,
 * because an artifact must belong to an existing session and one listing filters by the session's
 * source. The tests write through the store overload of UpsertArtifacts and read back through the
 * listings. Raw SQL is used where a stored value must be seen, or damaged, directly.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"

namespace strovia::sqlite {
namespace {

// The fixed size and time are what later checks rely on: 42 bytes shows that a failed update was
// undone, and the shared creation time makes artifacts tie when sorted by age.
schema::Artifact MakeArtifact(const std::string& id, const std::string& session,
                              schema::StringMap metadata = {}) {
  schema::Artifact a;
  a.ID = id;
  a.SessionID = session;
  a.ContentHash = "sha256:" + id;
  a.LocalPath = "/blobs/" + id;
  a.LocalOnly = true;
  a.Bytes = 42;
  a.Codec = "zstd";
  a.CreatedAt = base::Time::Unix(1767300000);
  a.Metadata = std::move(metadata);
  return a;
}

ImportFailure FailureWithBlob(const std::string& path, const std::string& blob) {
  ImportFailure f;
  f.SourceType = "codex";
  f.SourcePath = path;
  f.Error = "bad";
  f.BlobPath = blob;
  return f;
}

// Keeps the list's order, so comparing its result checks the sorting as well as the selection.
std::vector<std::string> IDs(const std::vector<schema::Artifact>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ID);
  return out;
}

class ArtifactsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use the store without
  // checking it.
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
    for (auto [id, source] : {std::pair{"s1", "codex"}, {"s2", "claude_code"}}) {
      SessionImport in;
      in.Session = testing::MakeSession(id);
      in.Session.SourceType = source;
      ASSERT_TRUE(sqlite::ImportSession(*store_, in));
    }
  }
  Store& store() { return *store_; }
  std::unique_ptr<Store> store_;
};

// Each case sends a changed a1, a new a2 and a third artifact that fails. The first two are
// written before the third is reached, so finding only a1, still with 42 bytes, shows that the
// whole unit was rolled back.
TEST_F(ArtifactsTest, UpsertIsAllOrNothing) {
  ASSERT_TRUE(sqlite::UpsertArtifacts(store(), {MakeArtifact("a1", "s1")}));
  struct Case {
    schema::Artifact third;
    std::string want;
  };
  schema::Artifact no_hash = MakeArtifact("a3", "s1");
  no_hash.ContentHash = "";
  schema::Artifact no_id = MakeArtifact("", "s1");
  schema::Artifact no_session = MakeArtifact("a3", "");
  // The first three are refused by the checks ahead of the SQL and carry the bare message. The
  // ghost session passes those checks and fails in SQLite, so its message has the "upsert
  // artifact" prefix.
  const Case cases[] = {
      {no_id, "artifact id is required"},
      {no_session, "artifact session id is required"},
      {no_hash, "artifact content hash is required"},
      {MakeArtifact("a3", "ghost"), "upsert artifact: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    schema::Artifact changed = MakeArtifact("a1", "s1");
    changed.Bytes = 7;
    auto st = sqlite::UpsertArtifacts(store(), {changed, MakeArtifact("a2", "s1"), c.third});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(IDs(*sqlite::ListArtifacts(store(), "s1")), std::vector<std::string>{"a1"});
    EXPECT_EQ(sqlite::GetArtifact(store(), "a1")->Bytes, 42);
  }
  EXPECT_TRUE(sqlite::UpsertArtifacts(store(), {}));
}

// The second upsert of a1 leaves out key x, clears the flag and has no time. Key x must vanish
// rather than survive from the first write.
TEST_F(ArtifactsTest, UpsertReplacesWithoutMerging) {
  schema::Artifact a = MakeArtifact("a1", "s1", {{"kind", "raw_source"}, {"x", "1"}});
  ASSERT_TRUE(sqlite::UpsertArtifacts(store(), {a}));
  a.Metadata = {{"kind", "raw_source"}};
  a.LocalOnly = false;
  // A zero time makes the upsert ask the store's clock, so the test clock's time is expected
  // below, not the helper's fixed one.
  a.CreatedAt = {};
  ASSERT_TRUE(sqlite::UpsertArtifacts(store(), {a}));
  auto got = sqlite::GetArtifact(store(), "a1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Metadata, a.Metadata);
  EXPECT_FALSE(got->LocalOnly);
  // Looks at the stored number itself, apart from how GetArtifact decodes it.
  EXPECT_EQ(testing::QueryInt(store(), "SELECT local_only FROM artifacts"), 0);
  EXPECT_EQ(got->CreatedAt, testing::TestClock().Now());
  EXPECT_EQ(got->Codec, "zstd");

  EXPECT_TRUE(testing::IsNotFound(sqlite::GetArtifact(store(), "nope")));
}

TEST_F(ArtifactsTest, MetadataFilteredListings) {
  // Created 300000 seconds before the others, so it leads the source listing although its id sorts
  // after c1.
  schema::Artifact old_codex = MakeArtifact("c2", "s1", {{"kind", "raw_source"}});
  old_codex.CreatedAt = base::Time::Unix(1767000000);
  // Has the same time as c3 and is inserted after it, so only the id puts c1 first; the codex
  // order is c2, c1, c3.
  schema::Artifact tie =
      MakeArtifact("c1", "s1", {{"kind", "raw_source"}, {"raw_mutable", "true"}});
  // c4 and c5 are near misses: other letter case, and "1" in place of "true". k1 is mutable but
  // belongs to s2, so it appears in the mutable listing and not in the codex one.
  ASSERT_TRUE(sqlite::UpsertArtifacts(
      store(), {
                   MakeArtifact("c3", "s1", {{"kind", "raw_source"}}),
                   old_codex,
                   tie,
                   MakeArtifact("c4", "s1", {{"kind", "Raw_Source"}, {"raw_mutable", "TRUE"}}),
                   MakeArtifact("c5", "s1", {{"raw_mutable", "1"}}),
                   MakeArtifact("k1", "s2", {{"kind", "raw_source"}, {"raw_mutable", "true"}}),
               }));
  // Metadata that is not JSON must not fail the listings.
  ASSERT_TRUE(sqlite::UpsertArtifacts(store(), {MakeArtifact("c6", "s1")}));
  // Set by SQL because an upsert encodes the metadata map itself and could not store such text.
  testing::ExecOrDie(store(), "UPDATE artifacts SET metadata = '{not json' WHERE id = 'c6'");

  auto mutable_raw = sqlite::ListMutableRawArtifacts(store());
  ASSERT_TRUE(mutable_raw) << mutable_raw.error().message();
  EXPECT_EQ(IDs(*mutable_raw), (std::vector<std::string>{"c1", "k1"}));

  auto codex = sqlite::ListRawSourceArtifactsBySource(store(), "codex");
  ASSERT_TRUE(codex) << codex.error().message();
  EXPECT_EQ(IDs(*codex), (std::vector<std::string>{"c2", "c1", "c3"}));

  auto all = sqlite::ListArtifacts(store(), "s1");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->back().ID, "c6");
  // The damaged row is still listed, and its metadata reads as an empty map.
  EXPECT_TRUE(all->back().Metadata.empty());
}

// The path /blobs/a1 is held by an artifact and by a failure and must come back once. The empty
// paths of a3 and of /z must not appear.
TEST_F(ArtifactsTest, ReferencedBlobPathsAndRemoteCount) {
  EXPECT_EQ(*sqlite::CountRemoteArtifacts(store()), 0);
  schema::Artifact remote = MakeArtifact("a2", "s1");
  remote.RemoteKey = "r/a2";
  schema::Artifact no_path = MakeArtifact("a3", "s1");
  no_path.LocalPath = "";
  ASSERT_TRUE(sqlite::UpsertArtifacts(store(), {MakeArtifact("a1", "s1"), remote, no_path}));
  ASSERT_TRUE(sqlite::UpsertImportFailure(store(), FailureWithBlob("/x", "/blobs/a1")));
  ASSERT_TRUE(sqlite::UpsertImportFailure(store(), FailureWithBlob("/y", "/blobs/failed")));
  ASSERT_TRUE(sqlite::UpsertImportFailure(store(), FailureWithBlob("/z", "")));

  auto paths = sqlite::ListReferencedBlobPaths(store());
  ASSERT_TRUE(paths) << paths.error().message();
  // The listing promises no order, so the paths are sorted before comparing.
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/blobs/a1", "/blobs/a2", "/blobs/failed"}));
  EXPECT_EQ(*sqlite::CountRemoteArtifacts(store()), 1);
}

}  // namespace
}  // namespace strovia::sqlite
