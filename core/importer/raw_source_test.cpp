/*
 * Exercises raw-source preservation end to end against an in-memory store and a temporary
 * directory: key derivation, the growing snapshot of a transcript, the content-addressed copy of a
 * parser's snapshot, and the blank-directory case. Since the functions under test only build an
 * artifact, a test upserts it itself before calling again, playing the caller's part. The next
 * call then finds the earlier artifact in the store, and the resume and source-path checks depend
 * on that order.
 */
#include "core/importer/raw_source.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/import.h"
#include "tests/support/temp_dir.h"

namespace strovia::importer {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory and store, so no snapshot or artifact carries over from one
// test to the next.
class RawSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // Only named here, not created: a successful preservation has to make the directory itself.
    blobs_ = root_ + "/blobs";
    auto store = sqlite::Store::Open(":memory:");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    sqlite::SessionImport imp;
    // The session row is stored first so that the artifacts upserted later belong to an existing
    // session.
    imp.Session.ID = "sess-1";
    imp.Session.SourceType = "codex";
    imp.Session.SourceSessionID = "abc";
    imp.Session.Status = "active";
    ASSERT_TRUE(sqlite::ImportSession(*store_, imp));
  }

  // Replaces the file unless append is set. The stream closes on return, so the content is on disk
  // before the caller imports it, and binary mode keeps byte counts exact.
  std::string Write(const std::string& name, const std::string& content, bool append = false) {
    std::string path = root_ + "/" + name;
    std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::binary);
    out << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir tmp_;
  std::string root_, blobs_;
  std::unique_ptr<sqlite::Store> store_;
};

TEST_F(RawSourceTest, SnapshotKeys) {
  std::string letters(100, 'a');
  std::string key = SnapshotKey(letters);
  // 80 bytes kept of the 100, one dash and 12 hex digits make 93.
  EXPECT_EQ(key.size(), 93u);
  EXPECT_EQ(key.substr(0, 81), std::string(80, 'a') + "-");
  EXPECT_EQ(key.substr(81), base::HexEncode(base::Sha256(letters)).substr(0, 12));
  // The slash and the space each become a dash, and the third dash is the separator before the
  // digits.
  EXPECT_TRUE(SnapshotKey("a/b c").starts_with("a-b-c-"));
  EXPECT_TRUE(SnapshotKey("é.x_1").starts_with("-.x_1-")) << "one dash per character";
  EXPECT_NE(SnapshotKey("a/b"), SnapshotKey("a b")) << "digits come from the unchanged id";
}

TEST_F(RawSourceTest, RawSourceFollowsAGrowingTranscript) {
  std::string src = Write("t.jsonl", "{\"a\":1}\n");
  auto first = PreserveRawSource(*store_, blobs_, src, "sess-1", "codex");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  const schema::Artifact& a = **first;
  EXPECT_EQ(a.ID, "sess-1:artifact:raw-source");
  EXPECT_EQ(a.Codec, "application/x-jsonlines");
  EXPECT_TRUE(a.LocalOnly);
  // Seven characters of JSON plus the newline; the append below adds eight more, giving 16.
  EXPECT_EQ(a.Bytes, 8);
  EXPECT_EQ(a.ContentHash, base::ContentHash("{\"a\":1}\n"));
  EXPECT_EQ(a.Metadata.at("raw_mutable"), "true");
  EXPECT_EQ(a.Metadata.at("kind"), "raw_source");
  EXPECT_EQ(a.Metadata.at("source_path"), src);
  EXPECT_EQ(a.Metadata.at("source_type"), "codex");
  EXPECT_TRUE(a.LocalPath.ends_with(".jsonl"));
  // Without this write the second call would find no stored hash state to resume from.
  ASSERT_TRUE(sqlite::UpsertArtifacts(*store_, {a}));

  Write("t.jsonl", "{\"b\":2}\n", /*append=*/true);
  auto second = PreserveRawSource(*store_, blobs_, src, "sess-1", "codex");
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->Bytes, 16);
  EXPECT_EQ((*second)->ContentHash, base::ContentHash("{\"a\":1}\n{\"b\":2}\n"));
  EXPECT_EQ(Read((*second)->LocalPath), "{\"a\":1}\n{\"b\":2}\n");

  // A stored state that is not base64 leads to a full rewrite, not an error.
  schema::Artifact broken = **second;
  broken.Metadata["raw_hash_state"] = "***";
  ASSERT_TRUE(sqlite::UpsertArtifacts(*store_, {broken}));
  auto third = PreserveRawSource(*store_, blobs_, src, "sess-1", "codex");
  ASSERT_TRUE(third && third->has_value());
  // The source did not change since the second import, so the rewrite must arrive at the same hash
  // as the resumed one.
  EXPECT_EQ((*third)->ContentHash, base::ContentHash("{\"a\":1}\n{\"b\":2}\n"));
}

TEST_F(RawSourceTest, SourceSnapshotIsStoredOnce) {
  parsers::SourceSnapshot snap;
  snap.Data = "{\"format\":\"x\"}";
  // An empty extension and a blank codec must fall back to .json and application/json, as checked
  // below.
  snap.Extension = "";
  snap.Codec = " ";
  snap.Format = "strovia_source_snapshot_v1";
  std::string db = Write("opencode.db", "db");
  auto r = PreserveSourceSnapshot(*store_, blobs_, db, "sess-1", "opencode", snap);
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().message());
  const schema::Artifact& a = **r;
  EXPECT_TRUE(a.LocalPath.ends_with(".json"));
  EXPECT_EQ(a.Codec, "application/json");
  EXPECT_EQ(a.Metadata.count("raw_mutable"), 0u);
  EXPECT_EQ(a.Metadata.at("source_snapshot_format"), "strovia_source_snapshot_v1");
  EXPECT_EQ(a.Metadata.at("source_path"), db);
  // The original database path can be recovered below only from this stored artifact, because the
  // next call is given the blob's path.
  ASSERT_TRUE(sqlite::UpsertArtifacts(*store_, {a}));

  // Re-importing from the preserved blob keeps the original source path.
  auto again = PreserveSourceSnapshot(*store_, blobs_, a.LocalPath, "sess-1", "opencode", snap);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->Metadata.at("source_path"), db);

  // With a blob directory set, a snapshot without data is an error rather than a missing artifact.
  parsers::SourceSnapshot empty;
  empty.Data = "";
  auto bad = PreserveSourceSnapshot(*store_, blobs_, db, "sess-1", "opencode", empty);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "source snapshot is incomplete");
}

TEST_F(RawSourceTest, PreservationOffTouchesNothing) {
  std::string src = Write("t.jsonl", "x\n");
  // A directory of spaces alone counts as blank.
  auto r = PreserveRawSource(*store_, "  ", src, "sess-1", "codex");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  parsers::SourceSnapshot snap;
  // The snapshot is left at its defaults, yet the call succeeds: the blank directory settles the
  // outcome before completeness matters.
  auto s = PreserveSourceSnapshot(*store_, "", src, "sess-1", "codex", snap);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_value());
  EXPECT_FALSE(fs::exists(blobs_));
}

}  // namespace
}  // namespace strovia::importer
