#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedCwd;
using clibase::testing::TempDir;

using Outcome = testsupport::Captured;

Outcome RunExport(Args args) {
  args.insert(args.begin(), "export");
  std::ostringstream out, err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

base::Result<base::FileLock> TakeExclusive(const std::string& data_dir) {
  return lifecycle::acquireLifecycleFileLock(data_dir, lifecycle::kArchiveLockSuffix,
                                             lifecycle::kArchiveLockLabel, true);
}

// An archive with one session whose title holds a secret.
void SeedExportArchive(const std::string& data_dir) {
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  sqlite::SessionImport import;
  import.Session.ID = "s1";
  import.Session.SourceType = "codex";
  import.Session.SourceSessionID = "src-s1";
  import.Session.Status = "active";
  import.Session.Title = "key AKIAIOSFODNN7EXAMPLE";
  schema::Message m;
  m.ID = "s1:m0";
  m.SessionID = "s1";
  m.Role = "user";
  m.Text = "hello";
  import.Messages = {m};
  ASSERT_TRUE(sqlite::ImportSession(**store, import).has_value());
  ASSERT_TRUE((*store)->Close().has_value());
}

TEST(ExportCommandTest, WritesTheBundleAndOneSummaryLine) {
  TempDir tmp;
  const std::string d = tmp / "data";
  SeedExportArchive(d);
  ScopedCwd cwd(tmp.path());
  // --out keeps its surrounding spaces; mode and format are trimmed.
  Outcome got =
      RunExport({"--data-dir", d, "--out", " exp ", "-mode= redacted ", "--format", "jsonl "});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out,
            "exported  exp  mode=redacted format=jsonl sessions=1 messages=1 events=0 chunks=0 "
            "artifacts=0 redactions=0 sync_queue=0 raw_blobs_copied=false\n");
  const auto sessions = base::ReadFile(tmp / " exp /sessions.jsonl");
  ASSERT_TRUE(sessions.has_value());
  EXPECT_NE(sessions->find("\"Title\":\"key [REDACTED:aws_access_key]\""), std::string::npos)
      << *sessions;
  EXPECT_TRUE(*base::Exists(tmp / " exp /manifest.json"));
  // Both shared locks are gone when the command returns.
  EXPECT_TRUE(TakeExclusive(d).has_value());
}

TEST(ExportCommandTest, UsageErrorsTouchNothing) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const std::string out = tmp / "out";
  struct Case {
    Args args;
    int status;
    std::string err;  // exact, or the start of it when prefix is set
    bool prefix = false;
  } cases[] = {
      {{"--data-dir", d}, 2, "export failed: --out is required\n"},
      {{"--data-dir", d, "--out", " \t "}, 2, "export failed: --out is required\n"},
      {{"--data-dir", d, "--bogus"}, 2, "flag provided but not defined: -bogus\n", true},
      {{"--data-dir", d, "-h"}, 2, "Usage of export:\n", true},
      {{"--data-dir", d, "--format", "markdown"}, 2, "export failed: --out is required\n"},
      {{"--data-dir", d, "--out", " ", "--format", " sqlite"},
       2,
       "export failed: --out is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome got = RunExport(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    if (c.prefix) {
      EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
    } else {
      EXPECT_EQ(got.err, c.err);
    }
    EXPECT_FALSE(*base::Exists(d + ".lifecycle.lock"));
    EXPECT_FALSE(*base::Exists(d));
    EXPECT_FALSE(*base::Exists(out));
  }
}

TEST(ExportCommandTest, FailuresAreOneLineWithStatusOne) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const std::string out = tmp / "out";
  SeedExportArchive(d);
  struct Case {
    std::string name;
    Args flags;
    std::string err;
  } cases[] = {
      {"mode", {"--mode", "REDACTED"}, "export failed: unsupported export mode \"REDACTED\"\n"},
      {"format", {"--format", "csv"}, "export failed: unsupported export format \"csv\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"--data-dir", d, "--out", out};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome got = RunExport(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_FALSE(*base::Exists(out));
  }
}

TEST(ExportCommandTest, RefusesWhileTheArchiveIsLockedOrBeingDeleted) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const std::string out = tmp / "out";
  SeedExportArchive(d);
  {
    auto held = TakeExclusive(d);
    ASSERT_TRUE(held.has_value());
    Outcome got = RunExport({"--data-dir", d, "--out", out});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "export failed: archive is in use by another Strovia process\n");
  }
  ASSERT_TRUE(base::WriteFile(d + ".deletion-pending", tmp / "data.deleting-1\n").has_value());
  Outcome got = RunExport({"--data-dir", d, "--out", out});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "export failed: archive deletion requires recovery at " +
                         (tmp / "data.deleting-1") + "\n");
  EXPECT_EQ(got.out, "");
  EXPECT_FALSE(*base::Exists(out));
}

TEST(ExportCommandTest, AnArchiveThatCannotBeOpenedIsReported) {
  TempDir tmp;
  const std::string d = tmp / "data";
  ASSERT_TRUE(base::MkdirAll(d + "/strovia.db").has_value());  // a directory, not a database
  Outcome got = RunExport({"--data-dir", d, "--out", tmp / "out"});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("export failed: open local store: ")) << got.err;
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1);
  EXPECT_FALSE(*base::Exists(tmp / "out"));
}

}  // namespace
}  // namespace strovia::cli
