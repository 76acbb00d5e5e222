#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/exporter/exporter_testing.h"
#include "core/exporter/internal.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::exporter {
namespace {

using testing::MakeMessage;
using testing::MakeSession;
using testing::ReadOrEmpty;
using testing::TempDir;

const char* const kJsonlBundleFiles[] = {
    "sessions.jsonl",  "messages.jsonl",           "events.jsonl",    "chunks.jsonl",
    "artifacts.jsonl", "redaction_findings.jsonl", "sync_queue.jsonl"};

ExportData SmallData() {
  ExportData d;
  schema::Session s = MakeSession("s1");
  s.Metadata = {{"b", "2"}, {"a", "1"}};
  d.Sessions.push_back(s);
  d.Messages.push_back(MakeMessage("s1", 0, "a<b>&c\n\"q\"\\ \u2028 \x01 \xff"));
  d.Messages.push_back(MakeMessage("s1", 1, "second"));

  schema::Event e;
  e.ID = "e1";
  e.SessionID = "s1";
  e.Type = "shell_command";
  e.Command = "ls";
  e.Risk = "low";
  d.Events.push_back(e);  // its time unset: the zero time

  schema::Chunk c;
  c.ID = "c1";
  c.SessionID = "s1";
  c.Type = "conversation";
  c.Text = "t";
  c.MsgEnd = 1;
  d.Chunks.push_back(c);

  schema::Artifact a;
  a.ID = "s1:artifact:raw-source";
  a.SessionID = "s1";
  a.ContentHash = "sha256:00";
  a.LocalOnly = true;
  a.Bytes = 42;
  a.CreatedAt = base::Time::Unix(1767348000, 120000000);
  a.Metadata = {{"kind", "raw_source"}};
  d.Artifacts.push_back(a);

  sqlite::RedactionReview f;
  f.ID = "f1";
  f.SessionID = "s1";
  f.SessionTitle = "title s1";
  f.SourceType = "codex";
  f.RuleID = "jwt";
  f.Severity = "high";
  f.Span = {1, 5};
  f.Status = "detected";
  f.CreatedAt = base::Time::Unix(1767348000, 1);
  d.RedactionFindings.push_back(f);

  sqlite::SyncQueueEntry q;
  q.ID = "sync_1";
  q.Watermark = "w";
  q.Status = "planned";
  q.RedactionGate = "ok";
  q.SessionCount = 1;
  q.ChunkCount = 2;
  q.FindingCount = 3;
  q.CreatedAt = base::Time::Unix(1767348000);
  d.SyncQueueEntries.push_back(q);
  return d;
}

TEST(WriteJSONLBundle, WritesEveryRecordAsOneCompactLine) {
  TempDir dir;
  ASSERT_TRUE(writeJSONLBundle(dir.path(), SmallData()).has_value());
  struct Case {
    std::string file, want;
  } cases[] = {
      {"sessions.jsonl",
       R"({"ID":"s1","SourceType":"codex","SourceSessionID":"src-s1","AccountHint":"",)"
       R"("MachineID":"","ProjectPath":"","RepoRemote":"","Branch":"","Title":"title s1",)"
       R"("Status":"active","StartedAt":"2026-01-02T10:00:00.5Z","UpdatedAt":"2026-01-02T10:16:40Z",)"
       R"("MessageCount":0,"EventCount":0,"ContentHash":"","Metadata":{"a":"1","b":"2"}})"
       "\n"},
      {"messages.jsonl",
       R"({"ID":"s1:m0","SessionID":"s1","Seq":0,"Role":"user",)"
       R"("Text":"a\u003cb\u003e\u0026c\n\"q\"\\ \u2028 \u0001 \ufffd",)"
       R"("CreatedAt":"2026-01-02T10:00:00Z","Metadata":{}})"
       "\n"
       R"({"ID":"s1:m1","SessionID":"s1","Seq":1,"Role":"assistant","Text":"second",)"
       R"("CreatedAt":"2026-01-02T10:00:01Z","Metadata":{}})"
       "\n"},
      {"events.jsonl",
       R"({"ID":"e1","SessionID":"s1","MessageID":"","Type":"shell_command","Command":"ls",)"
       R"("FilePath":"","Text":"","Risk":"low","At":"0001-01-01T00:00:00Z","Metadata":{}})"
       "\n"},
      {"chunks.jsonl",
       R"({"ID":"c1","SessionID":"s1","Type":"conversation","Text":"t","MsgStart":0,"MsgEnd":1,)"
       R"("Symbols":[],"FilePaths":[],"Commands":[],"Metadata":{}})"
       "\n"},
      {"artifacts.jsonl",
       R"({"ID":"s1:artifact:raw-source","SessionID":"s1","ContentHash":"sha256:00",)"
       R"("LocalPath":"","RemoteKey":"","LocalOnly":true,"Bytes":42,"Codec":"",)"
       R"("CreatedAt":"2026-01-02T10:00:00.12Z","Metadata":{"kind":"raw_source"}})"
       "\n"},
      {"redaction_findings.jsonl",
       R"({"ID":"f1","SessionID":"s1","SessionTitle":"title s1","SourceType":"codex",)"
       R"("ChunkID":"","RuleID":"jwt","Severity":"high","Span":{"Start":1,"End":5},)"
       R"("Status":"detected","CreatedAt":"2026-01-02T10:00:00.000000001Z","Metadata":{}})"
       "\n"},
      {"sync_queue.jsonl",
       R"({"ID":"sync_1","Watermark":"w","Status":"planned","RedactionGate":"ok",)"
       R"("SessionCount":1,"ChunkCount":2,"FindingCount":3,"CreatedAt":"2026-01-02T10:00:00Z",)"
       R"("Metadata":{}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ReadOrEmpty(dir / c.file), c.want);
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(WriteJSONLBundle, EmptyDataGivesSevenEmptyFiles) {
  TempDir dir;
  // A file left by an earlier export is truncated, not appended to.
  ASSERT_TRUE(base::WriteFile(dir / "sessions.jsonl", "old\n").has_value());
  ASSERT_TRUE(writeJSONLBundle(dir.path(), ExportData{}).has_value());
  for (const char* file : kJsonlBundleFiles) {
    SCOPED_TRACE(file);
    auto info = base::Stat(dir / file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, 0);
  }
}

TEST(WriteJSONLBundle, StopsAtTheFirstFileThatCannotBeOpened) {
  TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir / "events.jsonl").has_value());
  auto st = writeJSONLBundle(dir.path(), SmallData());
  ASSERT_FALSE(st.has_value());
  const std::string path = dir / "events.jsonl";
  EXPECT_EQ(st.error().message(), "open " + path + ": open " + path + ": is a directory");
  EXPECT_NE(ReadOrEmpty(dir / "sessions.jsonl"), "");
  EXPECT_NE(ReadOrEmpty(dir / "messages.jsonl"), "");
  for (const char* later : {"chunks.jsonl", "artifacts.jsonl", "sync_queue.jsonl"}) {
    EXPECT_FALSE(*base::Exists(dir / later)) << later;
  }
}

TEST(WriteJSONLBundle, AnUnencodableRecordIsAWriteErrorAfterTheRecordsBeforeIt) {
  TempDir dir;
  ExportData d;
  d.Sessions.push_back(MakeSession("s1"));
  d.Sessions.push_back(MakeSession("s2"));
  d.Sessions.back().StartedAt = base::Time::Unix(400000000000LL);  // past year 9999
  auto st = writeJSONLBundle(dir.path(), d);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("write " + (dir / "sessions.jsonl") + ": "))
      << st.error().message();
  const std::string written = ReadOrEmpty(dir / "sessions.jsonl");
  EXPECT_TRUE(written.starts_with(R"({"ID":"s1",)")) << written;
  EXPECT_EQ(written.find("s2"), std::string::npos);
  EXPECT_FALSE(*base::Exists(dir / "messages.jsonl"));
}

TEST(WriteJSON, ManifestIsIndentedWithAFinalLineFeed) {
  TempDir dir;
  Manifest m{std::string(kSchemaVersion),
             "redacted",
             "jsonl",
             base::Time::Unix(1767348000, 500000000),
             1,
             2,
             3,
             4,
             5,
             6,
             7,
             false};
  ASSERT_TRUE(writeJSON(dir / "manifest.json", m).has_value());
  EXPECT_EQ(ReadOrEmpty(dir / "manifest.json"),
            "{\n"
            "  \"schemaVersion\": \"strovia-export-v1\",\n"
            "  \"mode\": \"redacted\",\n"
            "  \"format\": \"jsonl\",\n"
            "  \"generatedAt\": \"2026-01-02T10:00:00.5Z\",\n"
            "  \"sessions\": 1,\n"
            "  \"messages\": 2,\n"
            "  \"events\": 3,\n"
            "  \"chunks\": 4,\n"
            "  \"artifacts\": 5,\n"
            "  \"redactionFindings\": 6,\n"
            "  \"syncQueueEntries\": 7,\n"
            "  \"rawBlobsCopied\": false\n"
            "}\n");
  auto missing = writeJSON(dir / "no/manifest.json", m);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("open " + (dir / "no/manifest.json") + ": "));
}

}  // namespace
}  // namespace strovia::exporter
