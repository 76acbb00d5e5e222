// The export command as a user runs it: a fresh data directory exported to
// JSON Lines, the default data directory from the environment, and the
// private modes of what it writes.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

// Runs the export command in a temporary directory and checks its summary line, the files it
// leaves and their permission bits. The first test exports an archive that holds nothing yet, so
// the JSON Lines files listed here must exist with size 0, and only the manifest has content. The
// second gives a blank output directory and expects a refusal that leaves no trace of an opened
// archive.
const char* const kBundleFiles[] = {
    "sessions.jsonl",  "messages.jsonl",           "events.jsonl",    "chunks.jsonl",
    "artifacts.jsonl", "redaction_findings.jsonl", "sync_queue.jsonl"};

// Keeps only the permission bits, so a regular file with st_mode 0100600 gives 0600. When stat
// fails, the zeroed struct gives 0, which matches none of the expected modes.
unsigned ExportModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ExportE2E, AFreshArchiveExportsEmptyFilesAndAManifest) {
  TempDir tmp;
  // Neither exports nor today exists yet, so the command has to create both levels, and both must
  // come out as 0700.
  const std::string out = tmp / "exports/today";
  Env env(tmp / "home");
  env.Set("STROVIA_DATA_DIR", tmp / "data");  // no --data-dir: the environment names it
  Result r = RunStrovia({"export", "--out", out}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "exported " + out +
                       " mode=redacted format=jsonl sessions=0 messages=0 events=0 chunks=0 "
                       "artifacts=0 redactions=0 sync_queue=0 raw_blobs_copied=false\n");
  EXPECT_TRUE(*base::Exists(tmp / "data/strovia.db"));
  EXPECT_EQ(ExportModeOf(tmp / "exports"), 0700u);
  EXPECT_EQ(ExportModeOf(out), 0700u);
  for (const char* file : kBundleFiles) {
    SCOPED_TRACE(file);
    auto info = base::Stat(out + "/" + file);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, 0);
    EXPECT_EQ(ExportModeOf(out + "/" + file), 0600u);
  }
  auto manifest = base::ReadFile(out + "/manifest.json");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->starts_with("{\n  \"schemaVersion\": \"strovia-export-v1\",\n"))
      << *manifest;
  EXPECT_TRUE(manifest->ends_with("  \"rawBlobsCopied\": false\n}\n")) << *manifest;
  EXPECT_EQ(ExportModeOf(out + "/manifest.json"), 0600u);
}

TEST(ExportE2E, ABlankOutIsAUsageErrorBeforeTheArchiveIsOpened) {
  TempDir tmp;
  Result r = RunStrovia({"export", "--data-dir", tmp / "data", "--out", "  "}, Env(tmp / "home"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "export failed: --out is required\n");
  // The lock file lies beside the data directory, not in it, so it is looked for by its own name.
  EXPECT_FALSE(*base::Exists(tmp / "data.lifecycle.lock"));
}

}  // namespace
}  // namespace strovia::e2e
