/*
 * Runs the exporter against a real store in a temporary directory. The fixture imports a small
 * archive with secrets planted in many fields; the tests then look at the collected data, at the
 * files and manifest of a JSONL bundle, and at what stays on disk when an export is refused or
 * fails. Expected orders, counts and indexes all follow from the rows in SetUp, so a row added
 * there changes several tests.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporter_testing.h"
#include "core/exporter/internal.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/import.h"

namespace strovia::exporter {
namespace {

using testing::kAWSKey;
using testing::kAWSMarker;
using testing::kOtherAWSKey;
using testing::MakeMessage;
using testing::MakeSession;
using testing::OpenStore;
using testing::ReadOrEmpty;
using testing::TempDir;

// The line counts in WritesTheBundleAndThenTheManifest are matched to these names by position, so
// both lists must keep the same order.
const char* const kBundleFiles[] = {
    "sessions.jsonl",  "messages.jsonl",           "events.jsonl",    "chunks.jsonl",
    "artifacts.jsonl", "redaction_findings.jsonl", "sync_queue.jsonl"};

// The argument at is in seconds after a fixed base, so events can be placed in time with small
// numbers: 5 means 1767348005.
schema::Event MakeEvent(const std::string& session, const std::string& id, int64_t at,
                        const std::string& command) {
  return schema::testing::MakeEvent(session, id,
                                    {.Command = command, .At = base::Time::Unix(1767348000 + at)});
}

// Uses the same base time as MakeEvent, so the small offsets of findings and events are on one
// scale.
schema::RedactionFinding MakeFinding(const std::string& session, const std::string& id,
                                     int64_t at) {
  return schema::testing::MakeFinding(
      session, id,
      {.Span = {0, 20}, .Status = "detected", .CreatedAt = base::Time::Unix(1767348000 + at)});
}

// Three sessions, imported out of id order: s2 carries secrets in its title,
// metadata keys, a message, an event command, an artifact path and a
// finding's session title; s3 has no rows at all.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(tmp_ / "archive/strovia.db");
    ASSERT_NE(store_, nullptr);

    sqlite::SessionImport two;
    two.Session = MakeSession("s2");
    two.Session.Title = "deploy with " + kAWSKey;
    // Two different keys that redact to the same marker. The export must keep both entries, so one
    // key gets the suffix "#2" and neither value is lost.
    two.Session.Metadata = {{kOtherAWSKey, "b"}, {kAWSKey, "a"}};
    two.Messages = {MakeMessage("s2", 0, "key " + kAWSKey)};
    two.Events = {MakeEvent("s2", "e-s2", 5, "export AWS=" + kAWSKey)};
    // Times 1 and 9 lie on either side of f-mid of s1 at 5, so a newest-first list mixes the two
    // sessions: f-new, f-mid, f-old.
    two.RedactionFindings = {MakeFinding("s2", "f-old", 1), MakeFinding("s2", "f-new", 9)};
    ASSERT_TRUE(sqlite::ImportSession(*store_, two).has_value());

    sqlite::SessionImport one;
    one.Session = MakeSession("s1");
    // Messages and events are both handed over in reverse, so the order checked later cannot come
    // from the order of import.
    one.Messages = {MakeMessage("s1", 1, "second"), MakeMessage("s1", 0, "first")};
    one.Events = {MakeEvent("s1", "e-s1b", 2, "ls"), MakeEvent("s1", "e-s1a", 1, "pwd")};
    schema::Chunk chunk;
    chunk.ID = "c1";
    chunk.SessionID = "s1";
    chunk.Type = "conversation";
    chunk.Text = "first second";
    chunk.MsgEnd = 1;
    one.Chunks = {chunk};
    one.RedactionFindings = {MakeFinding("s1", "f-mid", 5)};
    ASSERT_TRUE(sqlite::ImportSession(*store_, one).has_value());

    sqlite::SessionImport three;
    three.Session = MakeSession("s3");
    ASSERT_TRUE(sqlite::ImportSession(*store_, three).has_value());

    schema::Artifact artifact;
    artifact.ID = "s2:artifact:raw-source";
    artifact.SessionID = "s2";
    artifact.ContentHash = "sha256:ab";
    artifact.LocalPath = "/blobs/" + kAWSKey;
    artifact.Bytes = 10;
    ASSERT_TRUE(sqlite::UpsertArtifacts(*store_, {artifact}).has_value());

    sqlite::SyncQueueEntry entry;
    entry.ID = "sync_1";
    entry.Watermark = "w1";
    entry.Status = "rejected";
    entry.RedactionGate = "blocked";
    entry.CreatedAt = base::Time::Unix(1767348000);
    // Sync entries carry no session in the export's views, so this secret has to be found without
    // a session's known secrets.
    entry.Metadata = {{"rejection_reason", "found " + kAWSKey}};
    ASSERT_TRUE(sqlite::UpsertSyncQueueEntries(*store_, {entry}).has_value());
  }

  // Declared before store_ and so destroyed after it: the store is released while its directory
  // object still exists.
  TempDir tmp_;
  std::unique_ptr<sqlite::Store> store_;
};

// Keeps the order of the records, so comparing the result checks order, count and identity at
// once.
template <typename T>
std::vector<std::string> IDs(const std::vector<T>& records) {
  std::vector<std::string> ids;
  for (const T& r : records) ids.push_back(r.ID);
  return ids;
}

TEST_F(ExportTest, CollectsEveryKindInExportOrderAndRedacted) {
  auto data = collectExportData(*store_);
  ASSERT_TRUE(data.has_value()) << data.error().message();

  using V = std::vector<std::string>;
  // Imported as s2, s1, s3. Messages are appended session by session, which puts both of s1 ahead
  // of the one of s2.
  EXPECT_EQ(IDs(data->Sessions), (V{"s1", "s2", "s3"}));
  EXPECT_EQ(IDs(data->Messages), (V{"s1:m0", "s1:m1", "s2:m0"}));
  EXPECT_EQ(IDs(data->Events), (V{"e-s1a", "e-s1b", "e-s2"}));
  EXPECT_EQ(IDs(data->Chunks), (V{"c1"}));
  EXPECT_EQ(IDs(data->Artifacts), (V{"s2:artifact:raw-source"}));
  EXPECT_EQ(IDs(data->RedactionFindings), (V{"f-new", "f-mid", "f-old"}));
  EXPECT_EQ(IDs(data->SyncQueueEntries), (V{"sync_1"}));

  const schema::Session& s2 = data->Sessions[1];
  EXPECT_EQ(s2.Title, "deploy with " + kAWSMarker);
  // The entry of kAWSKey keeps the plain marker and its value "a"; the entry of kOtherAWSKey, with
  // "b", takes the suffix.
  EXPECT_EQ(s2.Metadata, (schema::StringMap{{kAWSMarker, "a"}, {kAWSMarker + "#2", "b"}}));
  EXPECT_EQ(s2.StartedAt, MakeSession("s2").StartedAt);
  EXPECT_EQ(data->Messages[2].Text, "key " + kAWSMarker);
  EXPECT_EQ(data->Events[2].Command, "export AWS=" + kAWSMarker);
  EXPECT_EQ(data->Artifacts[0].LocalPath, "/blobs/" + kAWSMarker);
  // MakeFinding sets no title: the finding shows the title of its session s2, which holds the key
  // and so needs redaction here as well.
  EXPECT_EQ(data->RedactionFindings[0].SessionTitle, "deploy with " + kAWSMarker);
  EXPECT_EQ(data->SyncQueueEntries[0].Metadata.at("rejection_reason"), "found " + kAWSMarker);

  // The per-session views point into the lists; s3 has an empty message
  // range and no events or findings.
  ASSERT_EQ(data->MessagesBySession.size(), 3u);
  EXPECT_EQ(data->MessagesBySession.at("s1").begin, 0u);
  EXPECT_EQ(data->MessagesBySession.at("s1").end, 2u);
  EXPECT_EQ(data->MessagesBySession.at("s2").begin, 2u);
  EXPECT_EQ(data->MessagesBySession.at("s2").end, 3u);
  EXPECT_EQ(data->MessagesBySession.at("s3").begin, data->MessagesBySession.at("s3").end);
  EXPECT_EQ(data->EventsBySession.at("s1"), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(data->EventsBySession.at("s2"), (std::vector<size_t>{2}));
  // The list is f-new (s2), f-mid (s1), f-old (s2), so s2 owns positions 0 and 2. Findings of one
  // session need not be adjacent, which is why this view holds indexes where messages have a
  // range.
  EXPECT_EQ(data->FindingsBySession.at("s2"), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(data->FindingsBySession.at("s1"), (std::vector<size_t>{1}));
  EXPECT_FALSE(data->EventsBySession.contains("s3"));
  EXPECT_FALSE(data->FindingsBySession.contains("s3"));
}

TEST_F(ExportTest, WritesTheBundleAndThenTheManifest) {
  const std::string out = tmp_ / " out dir /nested";  // spaces kept as given
  // Half a second past the base and one hour east, to show that the manifest moves to UTC but
  // keeps the fraction.
  const base::Time at = base::Time::Unix(1767348000, 500000000).WithOffset(3600);
  auto manifest =
      Export(base::Context::Background(), store_.get(),
             {.OutputDir = out, .Mode = " redacted ", .Format = " jsonl\t", .GeneratedAt = at});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();

  EXPECT_EQ(manifest->SchemaVersion, "strovia-export-v1");
  EXPECT_EQ(manifest->Mode, "redacted");
  EXPECT_EQ(manifest->Format, "jsonl");
  EXPECT_EQ(manifest->GeneratedAt, at);
  // The times compare equal although their offsets differ, so the move to UTC needs a check of its
  // own.
  EXPECT_EQ(manifest->GeneratedAt.Offset(), 0);
  EXPECT_EQ(manifest->Sessions, 3);
  EXPECT_EQ(manifest->Messages, 3);
  EXPECT_EQ(manifest->Events, 3);
  EXPECT_EQ(manifest->Chunks, 1);
  EXPECT_EQ(manifest->Artifacts, 1);
  EXPECT_EQ(manifest->RedactionFindings, 3);
  EXPECT_EQ(manifest->SyncQueueEntries, 1);
  EXPECT_FALSE(manifest->RawBlobsCopied);

  const std::string text = ReadOrEmpty(out + "/manifest.json");
  EXPECT_NE(text.find("\"generatedAt\": \"2026-01-02T10:00:00.5Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"redactionFindings\": 3,"), std::string::npos) << text;

  // No secret leaves the archive, and each file holds one line per record.
  const int64_t lines[] = {3, 3, 3, 1, 1, 3, 1};
  // By position: three sessions, three messages, three events, one chunk, one artifact, three
  // findings and one sync entry.
  for (size_t i = 0; i < std::size(kBundleFiles); ++i) {
    SCOPED_TRACE(kBundleFiles[i]);
    const std::string body = ReadOrEmpty(out + "/" + kBundleFiles[i]);
    EXPECT_EQ(body.find(kAWSKey), std::string::npos);
    EXPECT_EQ(body.find(kOtherAWSKey), std::string::npos);
    // No expected count is zero, so this also stops the two searches above from passing on an
    // empty body.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), lines[i]);
  }
  // The renamed key has to reach the file too, not just the collected data.
  EXPECT_NE(ReadOrEmpty(out + "/sessions.jsonl").find(kAWSMarker + "#2"), std::string::npos);
}

// The two clock readings bracket the call. Both checks accept equality, so a clock that has not
// ticked in between does not fail the test. Mode and format are left out to show their defaults.
TEST_F(ExportTest, ZeroGenerationTimeIsTheTimeOfTheCall) {
  const base::Time before = base::Now();
  auto manifest = Export(base::Context::Background(), store_.get(), {.OutputDir = tmp_ / "out"});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_FALSE(manifest->GeneratedAt.Before(before));
  EXPECT_FALSE(manifest->GeneratedAt.After(base::Now()));
  EXPECT_EQ(manifest->Mode, "redacted");
  EXPECT_EQ(manifest->Format, "jsonl");
}

// The first three cases each break a second option as well, which pins the order of the checks:
// store, directory, mode, format. The others show that names are case-sensitive and that the
// message quotes the option untrimmed, as in "csv " with its space.
TEST_F(ExportTest, RefusesBadOptionsBeforeCreatingTheDirectory) {
  const std::string out = tmp_ / "never";
  struct Case {
    std::string name;
    bool store;
    ExportOptions options;
    std::string want;
  } cases[] = {
      {"no store", false, {.OutputDir = out, .Mode = "x"}, "store is required"},
      {"blank dir", true, {.OutputDir = " \t", .Mode = "x"}, "output directory is required"},
      {"mode case",
       true,
       {.OutputDir = out, .Mode = "REDACTED", .Format = "x"},
       "unsupported export mode \"REDACTED\""},
      {"mode spaces kept in message",
       true,
       {.OutputDir = out, .Mode = " raw "},
       "unsupported export mode \" raw \""},
      {"format", true, {.OutputDir = out, .Format = "csv "}, "unsupported export format \"csv \""},
      {"format case",
       true,
       {.OutputDir = out, .Format = "JSONL"},
       "unsupported export format \"JSONL\""},
      {"markdown case",
       true,
       {.OutputDir = out, .Format = "Markdown"},
       "unsupported export format \"Markdown\""},
      {"sqlite case",
       true,
       {.OutputDir = out, .Format = " SQLite"},
       "unsupported export format \" SQLite\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Export(base::Context::Background(), c.store ? store_.get() : nullptr, c.options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // Checked after each case, so a refusal that came after the directory was made would show up.
    EXPECT_FALSE(*base::Exists(out));
  }
}

TEST_F(ExportTest, AFailedRunLeavesAnEarlierManifestAsItWas) {
  const std::string out = tmp_ / "out";
  // The two runs use different times, 1 and 2, so a manifest rewritten by the second run could not
  // equal the first.
  ASSERT_TRUE(Export(base::Context::Background(), store_.get(),
                     {.OutputDir = out, .GeneratedAt = base::Time::Unix(1)})
                  .has_value());
  const std::string before = ReadOrEmpty(out + "/manifest.json");

  // A directory in place of events.jsonl makes the writer fail when it opens that file, after the
  // options, the output directory and the collection have all succeeded.
  ASSERT_TRUE(base::Remove(out + "/events.jsonl").has_value());
  ASSERT_TRUE(base::MkdirAll(out + "/events.jsonl").has_value());
  auto got = Export(base::Context::Background(), store_.get(),
                    {.OutputDir = out, .GeneratedAt = base::Time::Unix(2)});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("open " + out + "/events.jsonl: "))
      << got.error().message();
  EXPECT_EQ(ReadOrEmpty(out + "/manifest.json"), before);
}

TEST_F(ExportTest, DirectoryAndStoreFailures) {
  // A plain file stands where a parent directory is needed, so creating the output directory
  // fails.
  ASSERT_TRUE(base::WriteFile(tmp_ / "file", "x").has_value());
  auto blocked =
      Export(base::Context::Background(), store_.get(), {.OutputDir = tmp_ / "file/out"});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("create export directory: "))
      << blocked.error().message();

  // A closed store is not null, so the export passes the option checks and creates the directory
  // before its first read fails. That read is ListSessions, hence the comparison with its error
  // below.
  ASSERT_TRUE(store_->Close().has_value());
  auto closed = Export(base::Context::Background(), store_.get(), {.OutputDir = tmp_ / "out"});
  ASSERT_FALSE(closed.has_value());
  // The store's own error, unchanged.
  EXPECT_EQ(closed.error().message(), store_->ListSessions().error().message());
  EXPECT_TRUE(*base::Exists(tmp_ / "out"));  // created before the collection failed
  EXPECT_FALSE(*base::Exists(tmp_ / "out/manifest.json"));
  EXPECT_FALSE(*base::Exists(tmp_ / "out/sessions.jsonl"));
}

TEST(ExportEmpty, AnEmptyArchiveGivesEmptyFilesAndZeroCounts) {
  TempDir tmp;
  auto store = OpenStore(tmp / "strovia.db");
  ASSERT_NE(store, nullptr);
  auto manifest = Export(base::Context::Background(), store.get(), {.OutputDir = tmp / "out"});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  // The counts are sizes of lists and cannot be negative, so a sum of zero means that each one is
  // zero.
  EXPECT_EQ(manifest->Sessions + manifest->Messages + manifest->Events + manifest->Chunks +
                manifest->Artifacts + manifest->RedactionFindings + manifest->SyncQueueEntries,
            0);
  for (const char* file : kBundleFiles) {
    SCOPED_TRACE(file);
    // Each file has to exist with size 0: a kind without records still gets its file, so a reader
    // of the bundle finds the same set of names.
    EXPECT_EQ(base::Stat(tmp / "out/" + file)->size, 0);
  }
  EXPECT_TRUE(*base::Exists(tmp / "out/manifest.json"));
}

}  // namespace
}  // namespace strovia::exporter
