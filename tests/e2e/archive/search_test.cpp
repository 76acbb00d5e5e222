// The search and index embed commands as a user runs them: on a fresh
// archive, with and without an embedder, with argument errors that must not
// touch the archive, and against another process holding it exclusively.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/lock.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

// Each test runs the strovia executable through RunStrovia against a scratch home and data
// directory, then compares the exit status and the exact text on its output streams. Status 0 is
// success, 1 a command that could not do its work, and 2 a mistake in the arguments. What a run
// left on disk, or did not, is then checked with base::Exists, so the tests also pin how far a
// refused command got.
const char kNoEmbedder[] =
    "index failed: no embedder configured; set STROVIA_EMBEDDER=deterministic or install a local "
    "model\n";

TEST(SearchE2E, AFreshArchiveHasNoResults) {
  TempDir tmp;
  Env env(tmp / "home");
  env.Set("STROVIA_DATA_DIR", tmp / "data");  // no --data-dir: the environment names it
  // Flags may stand among the query words: --flat takes no value and --limit consumes the 7, so
  // both runs search for "flaky test".
  for (const auto& args : {std::vector<std::string>{"search", "flaky", "--flat", "test"},
                           std::vector<std::string>{"search", "flaky", "--limit", "7", "test"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Result r = RunStrovia(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "no results for \"flaky test\"\n");
  }
  // Searching creates the database even when there is nothing to find.
  EXPECT_TRUE(*base::Exists(tmp / "data/strovia.db"));
}

TEST(SearchE2E, IndexEmbedNeedsAnEmbedderAndThenEmbedsAFreshArchive) {
  TempDir tmp;
  const std::string d = tmp / "data";
  Env env(tmp / "home");  // neither STROVIA_EMBEDDER nor a local model
  Result refused = RunStrovia({"index", "embed", "--data-dir", d}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, kNoEmbedder);
  // The lock file sits beside the data directory, not in it; its absence shows that the embedder
  // is checked before the archive is opened.
  EXPECT_FALSE(*base::Exists(d + ".lifecycle.lock"));

  // Set changes env itself, so the search below runs with this embedder too.
  env.Set("STROVIA_EMBEDDER", "deterministic").Set("STROVIA_EMBED_DIMENSIONS", "32");
  Result embedded = RunStrovia({"index", "embed", "--data-dir", d}, env);
  EXPECT_EQ(embedded.status, 0) << embedded.err;
  EXPECT_EQ(embedded.out, "embedded 0 chunks with deterministic-local-v1 (32 dimensions)\n");
  // With the embedder the search is fused, and still finds nothing here.
  Result searched = RunStrovia({"search", "anything", "--data-dir", d}, env);
  EXPECT_EQ(searched.status, 0) << searched.err;
  EXPECT_EQ(searched.out, "no results for \"anything\"\n");
}

TEST(SearchE2E, ArgumentErrorsLeaveTheDataDirectoryAlone) {
  TempDir tmp;
  const std::string d = tmp / "data";
  // 2026-02-30 has the right shape but names no real day. The last case ends at the flag, leaving
  // no directory named.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"search", "--data-dir", d}, "search failed: query is required\n"},
      {{"search", "q", "--limit", "0", "--data-dir", d},
       "search failed: --limit must be a positive integer\n"},
      {{"search", "q", "--from", "2026-02-30", "--data-dir", d},
       "search failed: --from: expected RFC3339 timestamp or YYYY-MM-DD date\n"},
      {{"search", "q", "--data-dir"}, "search failed: --data-dir requires a value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = RunStrovia(c.args, Env(tmp / "home"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(*base::Exists(d + ".lifecycle.lock"));
  // The case without a directory value must not fall back to one under the home.
  EXPECT_FALSE(*base::Exists(tmp / "home/.strovia"));
}

TEST(SearchE2E, AnExclusiveHolderRefusesBothCommands) {
  TempDir tmp;
  const std::string d = tmp / "data";
  // Held by this test process until the test ends, so both commands below meet it.
  auto deletion = base::FileLock::TryExclusive(d + ".lifecycle.lock");
  ASSERT_TRUE(deletion.has_value()) << deletion.error().message();
  Env env(tmp / "home");
  // Without an embedder, index embed would stop at that error and never reach the lock.
  env.Set("STROVIA_EMBEDDER", "deterministic");
  Result searched = RunStrovia({"search", "q", "--data-dir", d}, env);
  EXPECT_EQ(searched.status, 1);
  EXPECT_EQ(searched.err,
            "search failed: open local store: archive is in use by another Strovia process\n");
  Result embedded = RunStrovia({"index", "embed", "--data-dir", d}, env);
  EXPECT_EQ(embedded.status, 1);
  EXPECT_EQ(embedded.err,
            "index failed: open local store: archive is in use by another Strovia process\n");
  EXPECT_FALSE(*base::Exists(d + "/strovia.db"));
}

}  // namespace
}  // namespace strovia::e2e
