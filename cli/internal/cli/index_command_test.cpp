#include "cli/internal/cli/index_command.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/schema/records_testing.h"
#include "core/store/sqlite/embeddings.h"
#include "core/store/sqlite/import.h"
#include "core/store/sqlite/store.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;

using Outcome = testsupport::Captured;

Outcome RunIndexArgs(const Args& args) {
  return testsupport::RunCaptured(
      [&](std::ostream& out, std::ostream& err) { return Run(args, out, err); });
}

// Two sessions, imported in the opposite order of their ids; "b" has a
// blank chunk, which is counted but gets no vector.
void SeedIndexArchive(const std::string& data_dir) {
  ASSERT_TRUE(base::MkdirAll(data_dir, 0700).has_value());
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (const std::string id : {"b", "a"}) {
    sqlite::SessionImport import;
    import.Session =
        schema::testing::MakeSession(id, {.Title = "", .StartedAt = {}, .UpdatedAt = {}});
    for (int i = 0; i < 2; ++i) {
      const std::string chunk = id + ":c" + std::to_string(i);
      import.Chunks.push_back(schema::testing::MakeChunk(
          id, chunk, id == "b" && i == 1 ? " \n " : "text of " + chunk, i, i));
    }
    auto st = sqlite::ImportSession(**store, import);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  ASSERT_TRUE((*store)->Close().has_value());
}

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
  ScopedEnv kind("STROVIA_EMBEDDER", " Deterministic ");
  ScopedEnv dims("STROVIA_EMBED_DIMENSIONS", "8");
  ScopedEnv version("STROVIA_EMBED_VERSION", "v-test");
  Outcome got = RunIndexArgs({"index", "embed", "--data-dir", d, "ignored", "--also-ignored"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, "embedded 4 chunks with v-test (8 dimensions)\n");
  for (const char* chunk : {"a:c0", "a:c1", "b:c0"}) {
    EXPECT_TRUE(HasEmbedding(d, chunk, "v-test")) << chunk;
  }
  EXPECT_FALSE(HasEmbedding(d, "b:c1", "v-test"));
  EXPECT_TRUE(lifecycle::acquireLifecycleFileLock(d, lifecycle::kArchiveLockSuffix,
                                                  lifecycle::kArchiveLockLabel, true));
}

TEST(IndexEmbedTest, AnEmptyArchiveEmbedsNothing) {
  TempDir tmp;
  ScopedEnv kind("STROVIA_EMBEDDER", "test");
  ScopedEnv dims("STROVIA_EMBED_DIMENSIONS", "none");
  ScopedEnv version("STROVIA_EMBED_VERSION", std::nullopt);
  ScopedEnv data_dir("STROVIA_DATA_DIR", tmp / "env-data");  // the option's default
  Outcome got = RunIndexArgs({"index", "embed"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "embedded 0 chunks with deterministic-local-v1 (16 dimensions)\n");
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
  ScopedEnv kind("STROVIA_EMBEDDER", "deterministic");
  {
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

}  // namespace
}  // namespace strovia::cli
