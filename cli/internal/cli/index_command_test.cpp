/*
 * Runs the index commands through the whole command dispatcher against real archives in temporary
 * directories, and checks the exit status, both output streams and what the database holds
 * afterwards. A test fills strovia.db first, sets the embedder's environment variables with scoped
 * overrides, runs a command, then opens the database again to look. The store used for seeding is
 * closed before a command starts, so the command works from finished data. The embedder settings
 * come from the environment alone, so a test that depends on one sets or unsets it itself.
 */
#include "cli/internal/cli/index_command.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/base/text.h"
#include "core/schema/records_testing.h"
#include "core/store/layout/integrity_testing.h"
#include "core/store/sqlite/committer_testing.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/embeddings.h"
#include "core/store/tables/import.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Outcome = testsupport::Captured;

// Goes through Run, so the arguments begin with the group name and the outcome carries the exit
// status and error text a user would get. That also lets a test run commands of other groups, such
// as mcp call.
Outcome RunIndexArgs(const Args& args) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return Run(args, out, err); });
}

// Two sessions, imported in the opposite order of their ids; "b" has a
// blank chunk, which is counted but gets no vector.
void SeedIndexArchive(const std::string& data_dir) {
  // The ASSERT macros return from the function they stand in, so this helper returns void, and a
  // failure here ends the helper, not the test that called it.
  ASSERT_TRUE(base::MkdirAll(data_dir, 0700).has_value());
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (const std::string id : {"b", "a"}) {
    sqlite::SessionImport import;
    import.Session =
        schema::testing::MakeSession(id, {.Title = "", .StartedAt = {}, .UpdatedAt = {}});
    // The ids come out as b:c0, b:c1, a:c0 and a:c1, and only b:c1 gets whitespace for its text:
    // four chunks to count, three to find vectors for.
    for (int i = 0; i < 2; ++i) {
      const std::string chunk = id + ":c" + std::to_string(i);
      import.Chunks.push_back(schema::testing::MakeChunk(
          id, chunk, id == "b" && i == 1 ? " \n " : "text of " + chunk, i, i));
    }
    auto st = sqlite::ImportSession(**store, import);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // The result of closing is checked, so trouble in finishing the seed data shows here and not as
  // a puzzling failure of the command under test.
  ASSERT_TRUE((*store)->Close().has_value());
}

// Opens the archive anew, so a vector counts only if the command left it in the database file. A
// lookup that gives no value, for whatever reason, reads as false.
bool HasEmbedding(const std::string& data_dir, const std::string& chunk,
                  const std::string& version) {
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value());
  auto got = sqlite::GetChunkEmbedding(**store, chunk, version);
  (void)(*store)->Close();
  return got.has_value();
}

TEST(IndexEmbedTest, EmbedsEveryChunkOfEverySession) {
  TempDir tmp;
  const std::string d = tmp / "data";
  SeedIndexArchive(d);
  // The spaces and the capital are deliberate: the setting must be accepted whatever its case and
  // the blanks around it.
  ScopedEnv kind("STROVIA_EMBEDDER", " Deterministic ");
  ScopedEnv dims("STROVIA_EMBED_DIMENSIONS", "8");
  ScopedEnv version("STROVIA_EMBED_VERSION", "v-test");
  // Option parsing stops at the first plain word, so the unknown --also-ignored behind it must not
  // cause a usage error.
  Outcome got = RunIndexArgs({"index", "embed", "--data-dir", d, "ignored", "--also-ignored"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, "embedded 4 chunks with v-test (8 dimensions)\n");
  for (const char* chunk : {"a:c0", "a:c1", "b:c0"}) {
    EXPECT_TRUE(HasEmbedding(d, chunk, "v-test")) << chunk;
  }
  EXPECT_FALSE(HasEmbedding(d, "b:c1", "v-test"));
  // The lock can be taken only if the command let go of it on its way out; a held one is refused,
  // as FailuresAndTheirStatuses shows.
  EXPECT_TRUE(lifecycle::acquireLifecycleFileLock(d, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true));
}

// Neither the embedding of a page, the rebuild of the full-text index, nor
// a note captured through the MCP tool is prepared while the archive's write
// lock is held: each is a unit of the committer, cut or embedded first.
TEST(IndexEmbedTest, NoUnitIsPreparedUnderTheLock) {
  TempDir tmp;
  const std::string d = tmp / "data";
  SeedIndexArchive(d);
  ScopedEnv kind("STROVIA_EMBEDDER", "deterministic");
  // Set up after the seeding and before the first command, so it sees the units that all three
  // commands prepare.
  sqlite::testing::PrepareWatch watch(d + "/strovia.db");
  Outcome embedded = RunIndexArgs({"index", "embed", "--data-dir", d});
  ASSERT_EQ(embedded.status, 0) << embedded.err;
  Outcome rebuilt = RunIndexArgs({"index", "rebuild", "--data-dir", d});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  Outcome noted = RunIndexArgs(
      {"mcp", "call", "capture_note", R"({"note":"rotate the staging keys"})", "--data-dir", d});
  ASSERT_EQ(noted.status, 0) << noted.err;
  const std::vector<std::string> prepared = watch.Prepared();
  // Shows that the watch did see the three units; without this, the empty list expected below
  // would also pass if nothing had been recorded.
  for (const char* what : {"embed chunks", "fts rebuild", "note"}) {
    EXPECT_NE(std::find(prepared.begin(), prepared.end(), what), prepared.end()) << what;
  }
  EXPECT_EQ(watch.UnderLock(), std::vector<std::string>{});
}

TEST(IndexEmbedTest, AnEmptyArchiveEmbedsNothing) {
  TempDir tmp;
  // Another accepted name for the deterministic embedder, as the default version in the expected
  // output shows.
  ScopedEnv kind("STROVIA_EMBEDDER", "test");
  // Not a number, so the default of 16 dimensions applies; the unset version below falls back to
  // deterministic-local-v1 in the same way.
  ScopedEnv dims("STROVIA_EMBED_DIMENSIONS", "none");
  ScopedEnv version("STROVIA_EMBED_VERSION", std::nullopt);
  ScopedEnv data_dir("STROVIA_DATA_DIR", tmp / "env-data");  // the option's default
  Outcome got = RunIndexArgs({"index", "embed"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "embedded 0 chunks with deterministic-local-v1 (16 dimensions)\n");
  // Opening creates the archive even with nothing to embed, and its place proves that the default
  // directory came from the environment.
  EXPECT_TRUE(*base::Exists(tmp / "env-data/strovia.db"));
}

TEST(IndexEmbedTest, FailuresAndTheirStatuses) {
  TempDir tmp;
  const std::string d = tmp / "data";
  {
    // No embedder: refused before the archive (or its lock file) exists.
    ScopedEnv kind("STROVIA_EMBEDDER", std::nullopt);
    Outcome got = RunIndexArgs({"index", "embed", "--data-dir", d});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "index failed: no embedder configured; set STROVIA_EMBEDDER=deterministic or "
              "install a local model\n");
    EXPECT_FALSE(*base::Exists(d + std::string(lifecycle::kArchiveLockSuffix)));
    EXPECT_FALSE(*base::Exists(d));
  }
  // The locked case below needs an embedder: without one the command would fail before it tried to
  // open the archive.
  ScopedEnv kind("STROVIA_EMBEDDER", "deterministic");
  {
    // The option is last and has no value, so parsing fails with status 2, and the message and
    // usage text go to the error stream only once.
    Outcome got = RunIndexArgs({"index", "embed", "--data-dir"});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "flag needs an argument: -data-dir\n"
              "Usage of index embed:\n"
              "  -data-dir string\n"
              "    \tlocal Strovia data directory (default " +
                  base::Quote(clibase::defaultDataDir()) + ")\n");
  }
  {
    // The lock stays held until the end of this block, so the command meets it taken, although
    // both run in the same process.
    auto held = lifecycle::acquireLifecycleFileLock(d, lifecycle::kArchiveLockSuffix,
                                                    lifecycle::kArchiveLockLabel, true);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    Outcome got = RunIndexArgs({"index", "embed", "-data-dir=" + d});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "index failed: open local store: archive is in use by another Strovia process\n");
  }
}

// A session of few messages and many chunks (a long transcript cut fine):
// every chunk is embedded, past any bound tied to the message count, and
// the count says so.
TEST(IndexEmbedTest, EmbedsEveryChunkOfALargeSession) {
  TempDir tmp;
  const std::string d = tmp / "data";
  // At 256 chunks a batch this takes six batches: five full ones make 1280, and the last holds 20,
  // whose short size ends the loop. A paging mistake at a batch boundary would change the totals.
  constexpr int kChunks = 1300;
  {
    ASSERT_TRUE(base::MkdirAll(d, 0700).has_value());
    auto store = sqlite::Store::Open(d + "/strovia.db");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    sqlite::SessionImport import;
    import.Session = schema::testing::MakeSession("big");
    for (int i = 0; i < 4; ++i) {
      import.Messages.push_back(
          schema::testing::MakeMessage("big", i, "message " + std::to_string(i)));
    }
    // The remainder spreads the chunks over the four messages above, numbers 0 to 3, so there are
    // far more chunks than messages.
    for (int i = 0; i < kChunks; ++i) {
      import.Chunks.push_back(schema::testing::MakeChunk(
          "big", "big:c" + std::to_string(i), "piece " + std::to_string(i), i % 4, i % 4));
    }
    auto st = sqlite::ImportSession(**store, import);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE((*store)->Close().has_value());
  }
  ScopedEnv kind("STROVIA_EMBEDDER", "deterministic");
  ScopedEnv dims("STROVIA_EMBED_DIMENSIONS", "4");
  ScopedEnv version("STROVIA_EMBED_VERSION", "v-big");
  Outcome got = RunIndexArgs({"index", "embed", "--data-dir", d});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "embedded 1300 chunks with v-big (4 dimensions)\n");
  auto conn = sql::Connection::Open(d + "/strovia.db");
  ASSERT_TRUE(conn.has_value());
  // Asks the table directly and counts distinct ids, so several rows for one chunk cannot hide
  // another chunk that has none.
  auto count = conn->Prepare(
      "SELECT COUNT(DISTINCT chunk_id) FROM chunk_embeddings WHERE version = 'v-big'");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(count->Step().value_or(false));
  EXPECT_EQ(count->ColumnInt64(0), kChunks);
}

// A damaged page outside what the chunks can give again: the rebuild does
// its part, then says the damage remains, with a failing status.
TEST(IndexRebuildTest, SaysWhenDamageRemainsThatItCannotMend) {
  TempDir tmp;
  const std::string d = tmp / "data";
  ASSERT_TRUE(base::MkdirAll(d, 0700).has_value());
  const std::string db = d + "/strovia.db";
  const int64_t page = sqlite::testing::MakeArchiveWithRowPages(db);
  ASSERT_GT(page, 0);
  // Unlike index embed, the rebuild runs without an embedder.
  ScopedEnv kind("STROVIA_EMBEDDER", std::nullopt);
  {
    // A rebuild of the undamaged archive must succeed first, so that the failure further down can
    // only come from the damaged page.
    Outcome whole = RunIndexArgs({"index", "rebuild", "--data-dir", d});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
  }
  sqlite::testing::DamagePage(db, page);
  Outcome got = RunIndexArgs({"index", "rebuild", "--data-dir", d});
  EXPECT_EQ(got.status, 1) << got.out;
  // Compared only as far as the database path, since the rest is the checker's own wording of what
  // it found.
  EXPECT_THAT(got.err, StartsWith("index failed: damage remains that the rebuild cannot mend: "
                                  "archive damaged (" +
                                  db + ": "));
}

}  // namespace
}  // namespace strovia::cli
