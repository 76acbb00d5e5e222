#include "cli/internal/cli/review_commands.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/sync_queue.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/import.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;

using Outcome = testsupport::Captured;

Outcome RunReviewArgs(const Args& args) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return Run(args, out, err); });
}

schema::Event Event(const std::string& id, const std::string& risk, base::Time at,
                    const std::string& command, const std::string& file) {
  return sqlite::testing::MakeEvent("s1", id,
                                    {.Command = command, .FilePath = file, .Risk = risk, .At = at});
}

schema::RedactionFinding Finding(const std::string& id, int64_t created,
                                 schema::StringMap metadata) {
  return sqlite::testing::MakeFinding("s1", id,
                                      {.RuleID = "openai_key",
                                       .Span = {2, 23},
                                       .Status = "detected",
                                       .CreatedAt = base::Time::Unix(created),
                                       .Metadata = std::move(metadata)});
}

// Session s1 (codex): message 1 holds a redaction marker that "f1" can purge;
// events of every risk level, one of them an hour in the future.
void SeedReviewArchive(const std::string& data_dir) {
  ASSERT_TRUE(base::MkdirAll(data_dir, 0700).has_value());
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  sqlite::SessionImport in;
  in.Session = sqlite::testing::MakeSession("s1");
  in.Messages = {sqlite::testing::MakeMessage("s1", 0, "hello"),
                 sqlite::testing::MakeMessage("s1", 1, "a [REDACTED:openai_key] b")};
  in.Chunks = {sqlite::testing::MakeChunk("s1", "c1", "hello\na [REDACTED:openai_key] b", 0, 1)};
  in.Events = {
      Event("e-low", "low", base::Time::Unix(1767348300), "ls", ""),
      Event("e-high", "high", base::Time::Unix(1767348100), "rm -rf build", "build"),
      Event("e-crit", "critical", base::Time::Unix(1767348200), "", ""),
      Event("e-med", "medium", base::Now().Add(base::kHour), "git push -f", ""),
  };
  in.RedactionFindings = {
      Finding("f1", 100, {{"message_seq", " 1 "}, {"secret", "x"}, {"chunk_id", "c1"}}),
      Finding("f2", 200, {{"secret", "x"}, {"message_id", "  "}}),
  };
  auto st = sqlite::ImportSession(**store, in);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE((*store)->Close().has_value());
}

TEST(RisksTest, ListsMediumAndAboveNewestFirst) {
  TempDir tmp;
  const std::string d = tmp / "data";
  SeedReviewArchive(d);
  Outcome all = RunReviewArgs({"risks", "--data-dir", d});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    std::istringstream s(all.out);
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
  }();
  ASSERT_EQ(lines.size(), 3u) << all.out;
  EXPECT_TRUE(
      lines[0].ends_with("Z session=s1 event=e-med type=shell_command risk=medium "
                         "command=git push -f file="))
      << lines[0];
  EXPECT_EQ(lines[1],
            "2026-01-02T10:03:20Z session=s1 event=e-crit type=shell_command risk=critical "
            "command= file=");
  EXPECT_EQ(lines[2],
            "2026-01-02T10:01:40Z session=s1 event=e-high type=shell_command risk=high "
            "command=rm -rf build file=build");

  struct Case {
    Args extra;
    std::string out;
  } cases[] = {
      {{"--limit", "2"}, lines[0] + "\n" + lines[1] + "\n"},
      {{"--limit", "0"}, all.out},
      {{"--since", "0s"}, lines[0] + "\n"},
      {{"--since", "87600h"}, all.out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    Args args = {"risks", "--data-dir", d};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome got = RunReviewArgs(args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, c.out);
  }
}

TEST(RisksTest, SecretsInCommandsAndPathsArePrintedAsMarkers) {
  TempDir tmp;
  const std::string d = tmp / "data";
  ASSERT_TRUE(base::MkdirAll(d, 0700).has_value());
  {
    auto store = sqlite::Store::Open(d + "/strovia.db");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    sqlite::SessionImport in;
    in.Session = sqlite::testing::MakeSession("s1");
    in.Events = {Event("e1", "high", base::Time::Unix(1767348100),
                       "echo sk-proj-abcdefghij_0123456789 | aws s3 rm --recursive s3://b",
                       "keys/AKIAIOSFODNN7EXAMPLE.txt")};
    ASSERT_TRUE(sqlite::ImportSession(**store, in).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  Outcome got = RunReviewArgs({"risks", "--data-dir", d});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "2026-01-02T10:01:40Z session=s1 event=e1 type=shell_command risk=high "
            "command=echo [REDACTED:openai_key] | aws s3 rm --recursive s3://b "
            "file=keys/[REDACTED:aws_access_key].txt\n");
}

TEST(RisksTest, EmptyArchiveAndFailures) {
  TempDir tmp;
  Outcome none = RunReviewArgs({"risks", "--data-dir", tmp / "empty"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no risky events\n");
  for (const char* since : {"1d", "-1h", " 1h", "soon"}) {
    Outcome got = RunReviewArgs({"risks", "--since", since, "--data-dir", tmp / "never"});
    EXPECT_EQ(got.status, 2) << since;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "risks failed: --since must be a positive duration\n");
  }
  EXPECT_FALSE(*base::Exists(tmp / "never"));
  Outcome blank = RunReviewArgs({"risks", "--since", "  ", "--data-dir", tmp / "empty"});
  EXPECT_EQ(blank.status, 0) << blank.err;
  ASSERT_TRUE(base::WriteFile(tmp / "file", "x", 0600).has_value());
  Outcome unopened = RunReviewArgs({"risks", "--data-dir", tmp / "file/data"});
  EXPECT_EQ(unopened.status, 1);
  EXPECT_TRUE(unopened.err.starts_with("risks failed: open local store: ")) << unopened.err;
}

TEST(RedactionsTest, ListAckAndPurge) {
  TempDir tmp;
  const std::string d = tmp / "data";
  SeedReviewArchive(d);
  Outcome listed = RunReviewArgs({"redactions", "list", "--data-dir", d});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(
      listed.out,
      "redaction findings: 2\n"
      "- f2 session=s1 source=codex rule=openai_key severity=high status=detected metadata=-\n"
      "- f1 session=s1 source=codex rule=openai_key severity=high status=detected "
      "metadata=message_seq=1,chunk_id=c1\n");
  Outcome limited = RunReviewArgs({"redactions", "list", "--limit", "1", "--data-dir", d});
  EXPECT_TRUE(limited.out.starts_with("redaction findings: 1\n- f2 ")) << limited.out;

  Outcome acked = RunReviewArgs({"redactions", "ack", "--data-dir", d, " f2 "});
  EXPECT_EQ(acked.status, 0) << acked.err;
  EXPECT_EQ(acked.out, "acked f2 session=s1 rule=openai_key status=acked\n");

  Outcome purged = RunReviewArgs({"redactions", "purge", "f1", "-data-dir", d});
  EXPECT_EQ(purged.status, 0) << purged.err;
  EXPECT_EQ(purged.out,
            "purged f1 session=s1 rule=openai_key status=purged messages=1 chunks=1 "
            "raw_blobs=retained\n");

  for (const char* sub : {"ack", "purge"}) {
    Outcome missing = RunReviewArgs({"redactions", sub, "nope", "--data-dir", d});
    EXPECT_EQ(missing.status, 1) << sub;
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("redactions failed: ")) << missing.err;
    EXPECT_NE(missing.err.find("nope"), std::string::npos) << missing.err;
  }
}

TEST(RedactionsTest, EmptyArchiveListsOnlyTheCount) {
  TempDir tmp;
  Outcome got = RunReviewArgs({"redactions", "list", "--data-dir", tmp / "data"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "redaction findings: 0\n");
}

TEST(RedactionIDArgsTest, ReadsOneIdAndDataDir) {
  ScopedEnv data("STROVIA_DATA_DIR", "/default/data");
  struct Case {
    Args args;
    std::string id, data_dir, err;
  } cases[] = {
      {{" f1 "}, "f1", "/default/data", ""},
      {{"--data-dir", "/d", "f1"}, "f1", "/d", ""},
      {{"f1", "-data-dir", "-h"}, "f1", "-h", ""},
      {{}, "", "", "redaction finding id is required"},
      {{"  ", "f1"}, "", "", "redaction finding id is required"},
      {{"f1", "f2"}, "", "", "unexpected argument \"f2\""},
      {{"f1", "--data-dir=/d"}, "", "", "unexpected argument \"--data-dir=/d\""},
      {{"f1", "--data-dir"}, "", "", "--data-dir requires a value"},
      {{"f1", "--help"},
       "",
       "",
       "redactions usage: strovia redactions purge <id> [--data-dir <path>]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parseRedactionIDArgs(c.args, "purge");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->ID, c.id);
    EXPECT_EQ(got->DataDir, c.data_dir);
  }
  Outcome two = RunReviewArgs({"redactions", "ack", "a", "b"});
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.err, "redactions failed: unexpected argument \"b\"\n");
}

TEST(AuditEgressTest, CountsUploadsRejectionsAndRemoteArtifacts) {
  TempDir tmp;
  const std::string fresh = tmp / "fresh";
  Outcome first = RunReviewArgs({"audit", "egress", "--data-dir", fresh});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "global sync: disabled\nsync uploads: 0\nsync rejections: 0\nremote artifacts: 0\n"
            "artifact uploads: 0\negress: none\n");
  EXPECT_TRUE(*base::Exists(fresh + "/cloud-sync.json"));

  // Source artifacts that the backup sent count, by their ledger state.
  auto add_uploads = [](const std::string& data_dir, std::vector<std::string> states) {
    auto store = sqlite::Store::Open(data_dir + "/strovia.db");
    ASSERT_TRUE(store.has_value());
    for (size_t i = 0; i < states.size(); ++i) {
      sqlite::ArtifactUpload u;
      u.ID = "job-" + std::to_string(i);
      u.SourceType = "codex";
      u.SourcePath = "/h/.codex/sessions/r" + std::to_string(i) + ".jsonl";
      u.SourceID = "src-" + std::to_string(i);
      u.Generation = 1;
      u.State = states[i];
      auto st = sqlite::UpsertArtifactUpload(**store, u);
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    ASSERT_TRUE((*store)->Close().has_value());
  };
  add_uploads(fresh, {"planned", "hashing", "verified"});
  Outcome ledger = RunReviewArgs({"audit", "egress", "--data-dir", fresh});
  EXPECT_EQ(ledger.status, 0) << ledger.err;
  EXPECT_EQ(ledger.out,
            "global sync: disabled\nsync uploads: 0\nsync rejections: 0\nremote artifacts: 0\n"
            "artifact uploads: 1\negress: data left this machine\n");

  const std::string d = tmp / "data";
  SeedReviewArchive(d);
  {
    auto store = sqlite::Store::Open(d + "/strovia.db");
    ASSERT_TRUE(store.has_value());
    std::vector<sqlite::SyncQueueEntry> entries;
    const char* statuses[] = {"uploaded", "uploaded", "rejected", "planned", "blocked"};
    for (int i = 0; i < 5; ++i) {
      sqlite::SyncQueueEntry e;
      e.ID = "sync_" + std::string(31, '0') + std::to_string(i);
      e.Watermark = "w";
      e.Status = statuses[i];
      e.RedactionGate = "ok";
      entries.push_back(e);
    }
    auto st = sqlite::UpsertSyncQueueEntries(**store, entries);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    schema::Artifact remote, local;
    remote.ID = "a1";
    remote.SessionID = local.SessionID = "s1";
    remote.RemoteKey = "k1";
    local.ID = "a2";
    remote.ContentHash = local.ContentHash = "sha256:00";
    ASSERT_TRUE(sqlite::UpsertArtifacts(**store, {remote, local}).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  Outcome got = RunReviewArgs({"audit", "egress", "--data-dir", d});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "global sync: disabled\nsync uploads: 2\nsync rejections: 1\nremote artifacts: 1\n"
            "artifact uploads: 0\negress: data left this machine\n");
  add_uploads(
      d, {"uploaded", "verified", "processing", "searchable", "superseded", "retrying", "blocked"});
  Outcome all = RunReviewArgs({"audit", "egress", "--data-dir", d});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "global sync: disabled\nsync uploads: 2\nsync rejections: 1\nremote artifacts: 1\n"
            "artifact uploads: 4\negress: data left this machine\n");
}

TEST(SafeRedactionMetadataTest, OnlyAllowListedKeysInOrder) {
  struct Case {
    schema::StringMap metadata;
    std::string want;
  } cases[] = {
      {{}, "-"},
      {{{"token", "sk-1"}}, "-"},
      {{{"chunk_id", "c1"}, {"message_id", ""}, {"message_seq", "12"}},
       "message_seq=12,chunk_id=c1"},
      {{{"message_id", " m1 "}, {"chunk_id", " "}}, "message_id=m1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeRedactionMetadata(c.metadata), c.want);
  }
}

}  // namespace
}  // namespace strovia::cli
