#include "cli/internal/cli/search_command.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/schema/records_testing.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using schema::testing::MakeChunk;
using schema::testing::MakeSession;

using Outcome = testsupport::Captured;

Outcome RunSearch(Args args) {
  args.insert(args.begin(), "search");
  std::ostringstream out, err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

void ImportSession(sqlite::Store& store, const std::string& id, const std::string& source,
                   const std::string& title, const char* updated, std::vector<schema::Chunk> chunks,
                   const std::string& account = "") {
  sqlite::SessionImport import;
  import.Session = MakeSession(
      id,
      {.SourceType = source, .Title = title, .StartedAt = At(updated), .UpdatedAt = At(updated)});
  import.Session.AccountHint = account;
  import.Chunks = std::move(chunks);
  auto st = sqlite::ImportSession(store, import);
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

// Three sessions that all mention "flaky": a titled Codex one with two
// matching chunks (and one that does not match), an untitled Claude Code one
// updated late on 2026-01-05 whose account hint looks like an option, and a
// third whose only hit is weak.
void SeedSearchArchive(const std::string& data_dir) {
  ASSERT_TRUE(base::MkdirAll(data_dir, 0700).has_value());
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ImportSession(**store, "s1", "codex", "  Fix flaky test ", "2026-01-02T10:00:00Z",
                {MakeChunk("s1", "s1:c0", "flaky flaky test fails", 0, 1),
                 MakeChunk("s1", "s1:c1", "retry the flaky test", 2, 3),
                 MakeChunk("s1", "s1:c2", "unrelated words", 4, 4)});
  ImportSession(**store, "s2", "claude_code", " \t", "2026-01-05T23:59:59Z",
                {MakeChunk("s2", "s2:c0", "flaky network", 0, 2)}, "--flat");
  ImportSession(
      **store, "s3", "codex", "Docs", "2026-01-07T08:00:00Z",
      {MakeChunk("s3", "s3:c0",
                 "a long note that mentions flaky only once among many other words of its own", 1,
                 1)});
  ASSERT_TRUE((*store)->Close().has_value());
}

TEST(ParseSearchArgsTest, QueryWordsAndOptions) {
  ScopedEnv data_dir("STROVIA_DATA_DIR", "/default/data");
  auto got = parseSearchArgs({"flaky",      "--limit",   "3",           "test",      "--source",
                              " CODEX ",    "--type",    "Error",       "-risk",     "--risk",
                              "high",       "--account", " me ",        "-machine",  "m1",
                              "--command",  "-x",        "--file-path", "a.go",      "--from",
                              "2026-01-05", "--to",      "2026-01-05",  "--limit=5", "--flat",
                              "--data-dir", " d ",       "--limit",     "7"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Words that are not exactly an option word, dashes or "=" notwithstanding,
  // stay in the query.
  EXPECT_EQ(got->Query, "flaky test -risk --limit=5");
  EXPECT_EQ(got->DataDir, " d ");
  const sqlite::SearchOptions& o = got->Options;
  EXPECT_EQ(o.Limit, 7);  // the later occurrence wins
  EXPECT_EQ(o.SourceType, "codex");
  EXPECT_EQ(o.ChunkType, "error");
  EXPECT_EQ(o.Risk, "high");
  EXPECT_EQ(o.AccountHint, " me ");
  EXPECT_EQ(o.MachineID, "m1");
  EXPECT_EQ(o.Command, "-x");  // a value may begin with a dash
  EXPECT_EQ(o.FilePath, "a.go");
  EXPECT_EQ(*base::FormatRFC3339Nano(o.From), "2026-01-05T00:00:00Z");
  EXPECT_EQ(*base::FormatRFC3339Nano(o.To), "2026-01-05T23:59:59.999999999Z");
  EXPECT_TRUE(o.QueryVector.empty());

  auto defaults = parseSearchArgs({"  two ", " words  "});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->Query, "two   words");
  EXPECT_EQ(defaults->DataDir, "/default/data");
  EXPECT_EQ(defaults->Options.Limit, 10);
  EXPECT_TRUE(defaults->Options.SourceType.empty());
  EXPECT_TRUE(defaults->Options.From.IsZero());
}

TEST(ParseSearchArgsTest, EveryOptionSpelling) {
  struct Case {
    std::string word, value;
    std::string sqlite::SearchOptions::*field;  // nullptr: the data directory
  } cases[] = {
      {"-source", "pi", &sqlite::SearchOptions::SourceType},
      {"-type", "diff", &sqlite::SearchOptions::ChunkType},
      {"--chunk-type", "diff", &sqlite::SearchOptions::ChunkType},
      {"-account", "a", &sqlite::SearchOptions::AccountHint},
      {"--account-hint", "a", &sqlite::SearchOptions::AccountHint},
      {"--machine", "m", &sqlite::SearchOptions::MachineID},
      {"--machine-id", "m", &sqlite::SearchOptions::MachineID},
      {"--file", "f", &sqlite::SearchOptions::FilePath},
      {"-data-dir", "x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto got = parseSearchArgs({"q", c.word, c.value});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Query, "q");
    EXPECT_EQ(c.field == nullptr ? got->DataDir : got->Options.*c.field, c.value);
  }
  auto limit = parseSearchArgs({"q", "-limit", "+4"});
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->Options.Limit, 4);
}

TEST(ParseSearchArgsTest, Errors) {
  const std::string usage =
      "search usage: strovia search <query> [--source <type>] [--type <chunk-type>] [--flat] "
      "[--limit <n>] [--data-dir <path>]";
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"q", "--limit"}, "--limit requires a value"},
      {{"q", "-data-dir"}, "-data-dir requires a value"},
      {{"q", "--limit", "0"}, "--limit must be a positive integer"},
      {{"q", "-limit", "-2"}, "-limit must be a positive integer"},
      {{"q", "--limit", "ten"}, "--limit must be a positive integer"},
      {{"q", "--limit", " 3"}, "--limit must be a positive integer"},
      {{"q", "--limit", "99999999999999999999"}, "--limit must be a positive integer"},
      {{"q", "--source", "claude-code"}, "unknown source type \"claude-code\""},
      {{"q", "--type", "chat"}, "unknown chunk type \"chat\""},
      {{"q", "--risk", "severe"}, "unknown risk level \"severe\""},
      {{"q", "--from", "2026/01/05"}, "--from: expected RFC3339 timestamp or YYYY-MM-DD date"},
      {{"q", "--to", " "}, "--to: date is required"},
      {{"q", "-h"}, usage},
      {{"--help", "--limit", "0"}, usage},
      // Errors stop the reading: a later bad value is never seen.
      {{"--limit", "0", "--source", "nope"}, "--limit must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parseSearchArgs(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A help word given as an option's value is that value.
  auto value = parseSearchArgs({"q", "--command", "--help"});
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->Options.Command, "--help");
}

class SearchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { SeedSearchArchive(data_); }
  // No embedder: neither the variable nor a local model.
  ScopedEnv no_embedder_{"STROVIA_EMBEDDER", std::nullopt};
  TempDir tmp_;
  const std::string data_ = tmp_ / "data";
};

TEST_F(SearchCommandTest, GroupedBySessionWithEvidence) {
  Outcome got = RunSearch({"flaky", "--data-dir", data_});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out,
            "s1 Fix flaky test hits=2 source=codex\n"
            "  - s1:c0:0-1 [flaky] [flaky] test fails\n"
            "  - s1:c1:2-3 retry the [flaky] test\n"
            "s2 s2 hits=1 source=claude_code\n"
            "  - s2:c0:0-2 [flaky] network\n"
            "s3 Docs hits=1 source=codex\n"
            "  - s3:c0:1-1 a long note that mentions [flaky] only once among many other "
            "words...\n");
  // Both locks are released when the command returns.
  EXPECT_TRUE(lifecycle::acquireLifecycleFileLock(data_, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true));
}

TEST_F(SearchCommandTest, FlatListsChunksAndLimitsCountWhatIsListed) {
  Outcome flat = RunSearch({"flaky", "--limit", "2", "--data-dir", data_, "--flat"});
  EXPECT_EQ(flat.status, 0) << flat.err;
  EXPECT_EQ(flat.out,
            "s1 s1:c0:0-1 [flaky] [flaky] test fails\n"
            "s2 s2:c0:0-2 [flaky] network\n");
  // Grouped, the limit counts sessions, not chunks.
  Outcome grouped = RunSearch({"flaky", "--limit", "1", "--data-dir", data_});
  EXPECT_EQ(grouped.status, 0) << grouped.err;
  EXPECT_EQ(grouped.out,
            "s1 Fix flaky test hits=2 source=codex\n"
            "  - s1:c0:0-1 [flaky] [flaky] test fails\n"
            "  - s1:c1:2-3 retry the [flaky] test\n");
  // "--flat" counts wherever it stands, even as another option's value.
  Outcome as_value = RunSearch({"network", "--account", "--flat", "--data-dir", data_});
  EXPECT_EQ(as_value.status, 0) << as_value.err;
  EXPECT_EQ(as_value.out, "s2 s2:c0:0-2 flaky [network]\n");
}

// Agents run the command line too, so what it prints reaches model
// providers: secrets are printed as their markers, as every other way out of
// the archive prints them, and a hit keeps to its one line.
TEST(SearchCommandRedactionTest, SecretsArePrintedAsMarkersAndEachHitOnItsLine) {
  ScopedEnv no_embedder{"STROVIA_EMBEDDER", std::nullopt};
  TempDir tmp;
  const std::string data = tmp / "data";
  ASSERT_TRUE(base::MkdirAll(data, 0700).has_value());
  {
    auto store = sqlite::Store::Open(data + "/strovia.db");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ImportSession(
        **store, "k1", "codex", "deploy with AKIAIOSFODNN7EXAMPLE", "2026-01-02T10:00:00Z",
        {MakeChunk(
            "k1", "k1:c0",
            "deploy used AKIAIOSFODNN7EXAMPLE\nand sk-proj-abcdefghij_0123456789\r\nthen done", 0,
            1)});
    ASSERT_TRUE((*store)->Close().has_value());
  }
  Outcome grouped = RunSearch({"deploy", "--data-dir", data});
  EXPECT_EQ(grouped.status, 0) << grouped.err;
  EXPECT_EQ(grouped.out,
            "k1 deploy with [REDACTED:aws_access_key] hits=1 source=codex\n"
            "  - k1:c0:0-1 [deploy] used [REDACTED:aws_access_key] and [REDACTED:openai_key] then "
            "done\n");
  Outcome flat = RunSearch({"deploy", "--flat", "--data-dir", data});
  EXPECT_EQ(flat.status, 0) << flat.err;
  EXPECT_EQ(
      flat.out,
      "k1 k1:c0:0-1 [deploy] used [REDACTED:aws_access_key] and [REDACTED:openai_key] then done\n");
}

TEST_F(SearchCommandTest, FiltersReachTheStore) {
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      // Two query words around an option: both must match.
      {{"flaky", "--limit", "5", "network", "--flat"}, "s2 s2:c0:0-2 [flaky] [network]\n"},
      {{"flaky", "--source", " Claude_Code ", "--flat"}, "s2 s2:c0:0-2 [flaky] network\n"},
      // The same date for both bounds selects that whole UTC day.
      {{"flaky", "--from", "2026-01-05", "--to", "2026-01-05", "--flat"},
       "s2 s2:c0:0-2 [flaky] network\n"},
      {{"flaky", "--from", "2026-01-06T00:00:00+01:00", "--to", "2026-01-06T01:00:00+01:00",
        "--flat"},
       "s2 s2:c0:0-2 [flaky] network\n"},
      {{"flaky", "--source", "pi"}, "no results for \"flaky\"\n"},
      {{"\"quoted\" words"}, "no results for \"\\\"quoted\\\" words\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Args args = c.args;
    args.insert(args.end(), {"--data-dir", data_});
    Outcome got = RunSearch(args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, c.out);
  }
}

TEST_F(SearchCommandTest, FailuresAndTheirStatuses) {
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"--source", "codex"}, 2, "search failed: query is required\n"},
      {{"  "}, 2, "search failed: query is required\n"},
      {{"q", "--limit"}, 2, "search failed: --limit requires a value\n"},
      {{"q", "--limit", "0"}, 2, "search failed: --limit must be a positive integer\n"},
      {{"q", "--source", "nope"}, 2, "search failed: unknown source type \"nope\"\n"},
      {{"q", "--help"},
       2,
       "search failed: search usage: strovia search <query> [--source <type>] [--type "
       "<chunk-type>] [--flat] [--limit <n>] [--data-dir <path>]\n"},
      {{"flaky", "--from", "2026-01-06", "--to", "2026-01-05"},
       1,
       "search failed: to date cannot be before from date\n"},
      {{"flaky", "--flat", "--from", "2026-01-06", "--to", "2026-01-05"},
       1,
       "search failed: to date cannot be before from date\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Args args = {"--data-dir", data_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = RunSearch(args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

// A pasted blob is searched as the words it holds, once each, or refused
// at once: the same bounds as over MCP and the local API.
TEST_F(SearchCommandTest, RepeatedWordsFoldAndLongQueriesAreRefused) {
  Args repeated(2000, "flaky");
  repeated.insert(repeated.end(), {"--data-dir", data_});
  const Outcome once = RunSearch({"flaky", "--data-dir", data_});
  ASSERT_EQ(once.status, 0) << once.err;
  Outcome folded = RunSearch(repeated);
  EXPECT_EQ(folded.status, 0) << folded.err;
  EXPECT_EQ(folded.out, once.out);

  Args blob(20000, "invoice");
  blob.insert(blob.end(), {"--data-dir", data_});
  Args distinct;
  for (int i = 0; i < 65; ++i) distinct.push_back("w" + std::to_string(i));
  distinct.insert(distinct.end(), {"--data-dir", data_});
  const struct {
    Args args;
    std::string err;
  } refused[] = {
      {blob, "search failed: query is too long: 159999 bytes (at most 16384)\n"},
      {distinct, "search failed: query has too many distinct words: 65 (at most 64)\n"},
  };
  for (const auto& c : refused) {
    Outcome got = RunSearch(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(SearchCommandTest, ArgumentErrorsComeBeforeTheArchive) {
  auto held = lifecycle::acquireLifecycleFileLock(data_, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  Outcome usage = RunSearch({"--limit", "x", "--data-dir", data_});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "search failed: --limit must be a positive integer\n");
  Outcome busy = RunSearch({"flaky", "--data-dir", data_});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err,
            "search failed: open local store: archive is in use by another Strovia process\n");
}

TEST_F(SearchCommandTest, AnEmbedderAddsVectorHitsToTheFullText) {
  // Vectors for every chunk, stored under the deterministic embedder.
  ScopedEnv embedder("STROVIA_EMBEDDER", "deterministic");
  {
    std::ostringstream out, err;
    ASSERT_EQ(cli::Run({"index", "embed", "--data-dir", data_}, out, err), 0) << err.str();
  }
  // No chunk holds these words, so only the vector ranking can find one.
  Outcome vector = RunSearch({"zebra", "quartz", "--flat", "--limit", "1", "--data-dir", data_});
  EXPECT_EQ(vector.status, 0) << vector.err;
  EXPECT_EQ(vector.err, "");
  EXPECT_TRUE(vector.out.starts_with("s")) << vector.out;
  EXPECT_EQ(std::count(vector.out.begin(), vector.out.end(), '\n'), 1) << vector.out;

  ScopedEnv none("STROVIA_EMBEDDER", std::nullopt);
  Outcome text = RunSearch({"zebra", "quartz", "--flat", "--data-dir", data_});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "no results for \"zebra quartz\"\n");
}

}  // namespace
}  // namespace strovia::cli
