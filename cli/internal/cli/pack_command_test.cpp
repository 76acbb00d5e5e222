#include "cli/internal/cli/pack_command.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/continuation/continuation.h"
#include "core/schema/records_testing.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using schema::testing::MakeChunk;
using schema::testing::MakeSession;

constexpr char kPackSecret[] = "AKIAABCDEFGHIJKLMNOP";

using Outcome = testsupport::Captured;

Outcome RunPack(const Args& args) {
  return testsupport::RunCaptured([&](std::ostream& out, std::ostream& err) {
    return clibase::ExitStatus(runPack(args, out, err), err);
  });
}

void ImportSession(sqlite::Store& store, const std::string& id, const std::string& project,
                   std::vector<schema::Chunk> chunks) {
  sqlite::SessionImport import;
  import.Session = MakeSession(id, {.Title = "Session " + id,
                                    .ProjectPath = project,
                                    .StartedAt = {},
                                    .UpdatedAt = *base::ParseRFC3339("2026-01-02T10:00:00Z")});
  import.Chunks = std::move(chunks);
  auto st = sqlite::ImportSession(store, import);
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

// Two projects whose sessions both talk about the login redirect; the first
// holds a secret in the matching chunk.
void SeedPackArchive(const std::string& data_dir) {
  ASSERT_TRUE(base::MkdirAll(data_dir, 0700).has_value());
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ImportSession(
      **store, "s1", "/home/dev/Alpha",
      {MakeChunk("s1", "s1:c0", std::string("login redirect loop fixed with key ") + kPackSecret, 0,
                 1)});
  ImportSession(**store, "s2", "/home/dev/beta",
                {MakeChunk("s2", "s2:c0", "login redirect still flaky on beta", 2, 3)});
  ASSERT_TRUE((*store)->Close().has_value());
}

TEST(ParsePackArgsTest, GoalWordsAndOptions) {
  ScopedEnv data_dir("STROVIA_DATA_DIR", "/default/data");
  auto defaults = parsePackArgs({"  finish ", "login"});
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  EXPECT_EQ(defaults->Goal, "finish  login");
  EXPECT_EQ(defaults->DataDir, "/default/data");
  EXPECT_EQ(defaults->Limit, 5);
  EXPECT_EQ(defaults->MaxTokens, 4000);
  EXPECT_EQ(defaults->Project, "");

  auto got = parsePackArgs({"finish", "--limit", "3", "-project", "x", "--project", " ~/app ",
                            "--max-tokens", "900", "--limit=7", "-max-tokens", "login", "-data-dir",
                            " d ", "-limit", "+2", "--data-dir", "--help"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Only the exact option words are options; "-project", "--limit=7" and the
  // like are goal words, and a value may look like an option.
  EXPECT_EQ(got->Goal, "finish -project x --limit=7 -max-tokens login");
  EXPECT_EQ(got->Limit, 2);  // the later occurrence wins
  EXPECT_EQ(got->MaxTokens, 900);
  EXPECT_EQ(got->Project, "~/app");
  EXPECT_EQ(got->DataDir, "--help");
}

TEST(ParsePackArgsTest, Errors) {
  const std::string usage =
      "pack usage: strovia pack <goal> [--project <path>] [--limit <n>] [--max-tokens <n>] "
      "[--data-dir <path>]";
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"g", "--limit"}, "--limit requires a value"},
      {{"g", "--project"}, "--project requires a value"},
      {{"g", "-data-dir"}, "-data-dir requires a value"},
      {{"g", "--max-tokens", "0"}, "--max-tokens must be a positive integer"},
      {{"g", "-limit", "-3"}, "-limit must be a positive integer"},
      {{"g", "--limit", "five"}, "--limit must be a positive integer"},
      {{"g", "--limit", "2.5"}, "--limit must be a positive integer"},
      {{"g", "-h"}, usage},
      {{"--help", "--limit", "0"}, usage},
      {{"--limit", "0", "--help"}, "--limit must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parsePackArgs(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

class PackCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { SeedPackArchive(data_); }
  TempDir tmp_;
  const std::string data_ = tmp_ / "data";
};

TEST_F(PackCommandTest, PrintsTheRenderedPackAndNothingElse) {
  Outcome got = RunPack({"login", "redirect", "--data-dir", data_});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");

  auto store = sqlite::Store::Open(data_ + "/strovia.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto pack =
      continuation::Build(base::Context::Background(), store->get(),
                          {.Goal = "login redirect", .Limit = 5, .MaxTokens = 4000, .Project = ""});
  ASSERT_TRUE(pack.has_value()) << pack.error().message();
  EXPECT_EQ(got.out, continuation::RenderMarkdown(*pack));
  EXPECT_TRUE(base::Contains(got.out, "s1:0-1")) << got.out;
  EXPECT_TRUE(base::Contains(got.out, "s2:2-3")) << got.out;
  EXPECT_TRUE(base::Contains(got.out, "[REDACTED:aws_access_key]")) << got.out;
  EXPECT_FALSE(base::Contains(got.out, kPackSecret)) << got.out;
  // The archive and its lock are released when the command returns.
  EXPECT_TRUE(lifecycle::acquireLifecycleFileLock(data_, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true));
}

TEST_F(PackCommandTest, OptionsReachTheBuilder) {
  // The project filter, without regard to case, keeps only the alpha session.
  Outcome project = RunPack({"login", "redirect", "--project", " ALPHA ", "--data-dir", data_});
  ASSERT_EQ(project.status, 0) << project.err;
  EXPECT_TRUE(base::Contains(project.out, "s1:0-1")) << project.out;
  EXPECT_FALSE(base::Contains(project.out, "s2:")) << project.out;

  // A limit of one keeps the best hit only.
  Outcome limited = RunPack({"login", "redirect", "--limit", "1", "--data-dir", data_});
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_NE(base::Contains(limited.out, "s1:0-1"), base::Contains(limited.out, "s2:2-3"))
      << limited.out;
}

TEST_F(PackCommandTest, RefusalsAndFailures) {
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"zebra", "quartz"},
       1,
       "pack refused: no local context found for continuation pack for \"zebra quartz\"\n"},
      {{"login", "--project", "gamma"},
       1,
       "pack refused: no local context found for continuation pack for project \"gamma\"\n"},
      {{"--limit", "3"}, 2, "pack failed: goal is required\n"},
      {{"  "}, 2, "pack failed: goal is required\n"},
      {{"login", "--max-tokens", "0"}, 2, "pack failed: --max-tokens must be a positive integer\n"},
      {{"login", "--limit"}, 2, "pack failed: --limit requires a value\n"},
      {{"login", "--help"},
       2,
       "pack failed: pack usage: strovia pack <goal> [--project <path>] [--limit <n>] "
       "[--max-tokens <n>] [--data-dir <path>]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Args args = {"--data-dir", data_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = RunPack(args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(PackCommandTest, ABusyArchiveIsAFailureAfterTheArgumentsAreChecked) {
  auto held = lifecycle::acquireLifecycleFileLock(data_, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  Outcome usage = RunPack({"--data-dir", data_});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "pack failed: goal is required\n");
  Outcome busy = RunPack({"login", "--data-dir", data_});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err,
            "pack failed: open local store: archive is in use by another Strovia process\n");
}

}  // namespace
}  // namespace strovia::cli
