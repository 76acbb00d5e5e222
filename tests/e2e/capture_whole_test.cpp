// Capture of grown transcripts by processes that misbehave the way a user's
// machine does: two capture processes at once, a disk that fills up in the
// middle of a pass, a process killed in the middle of its commit. Each is
// followed by a normal pass, and the archive must then be the one a clean
// pass gives: no message, event or chunk duplicated or missing.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/realworld_testing.h"
#include "core/store/sqlite/archive_digest_testing.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using ArchiveText = std::map<std::string, std::string>;

const std::string kWholeRealWorld = STROVIA_REALWORLD_DIR;

std::string ReadWhole(const std::string& path) {
  auto bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes) << path << ": " << bytes.error().message();
  return bytes.value_or("");
}

// A Claude Code and a Codex root, each with the real appended transcript and
// a few small ones; Grow writes each transcript's later turn.
class AppendedHome {
 public:
  explicit AppendedHome(const TempDir& tmp) : tmp_(tmp) { Write(1); }
  void Grow() { Write(2); }

  std::vector<std::vector<std::string>> Imports(const std::string& data) const {
    return {{"import", "--source", "claude_code", "--path", tmp_ / "claude", "--data-dir", data},
            {"import", "--source", "codex", "--path", tmp_ / "codex", "--data-dir", data}};
  }

 private:
  void Write(int turn) {
    const std::string name = fmt::format("/turn-{}.jsonl", turn);
    tmp_.Write("claude/-home-dev-app/3fb74381-1bf4-475e-8c6f-442d872b1bcf.jsonl",
               ReadWhole(kWholeRealWorld + "/claude_code/codemie-incremental-append" + name));
    tmp_.Write(
        "codex/2026/05/12/rollout-2026-05-12T10-00-00-a1b2c3d4-e5f6-7890-abcd-ef1234567890.jsonl",
        ReadWhole(kWholeRealWorld + "/codex/codemie-incremental-append" + name));
    for (int n = 1; n <= 3; ++n) {
      std::string claude,
          codex = fmt::format(
              R"({{"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{{"id":"0199a000-0000-7000-8000-00000000000{}","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/home/dev/app"}}}})"
              "\n",
              n);
      for (int i = 1; i <= 3 * turn; ++i) {
        claude += fmt::format(
            R"({{"type":"user","sessionId":"0f0e0d0c-0000-4000-8000-00000000000{}","uuid":"u-{}","timestamp":"2026-03-01T09:00:{:02d}.000Z","message":{{"role":"user","content":"question {} of {}"}}}})"
            "\n",
            n, i, i, i, n);
        codex += fmt::format(
            R"({{"timestamp":"2026-01-05T10:00:{:02d}.000Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"message {} of {}"}}]}}}})"
            "\n",
            i, i, n);
      }
      tmp_.Write(fmt::format("claude/-home-dev-app/0f0e0d0c-0000-4000-8000-00000000000{}.jsonl", n),
                 claude);
      tmp_.Write(fmt::format("codex/2026/01/05/rollout-2026-01-05T10-00-00-0199a000-0000-7000-8000-"
                             "00000000000{}.jsonl",
                             n),
                 codex);
    }
  }

  const TempDir& tmp_;
};

ArchiveText Archived(const std::string& data) {
  auto store = sqlite::Store::Open(data + "/strovia.db");
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return {};
  return sqlite::testing::ArchiveDigest(**store);
}

void ImportAll(const AppendedHome& home, const std::string& data, const Env& env) {
  for (const auto& args : home.Imports(data)) {
    Result r = RunStrovia(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// What one pass over the first turns and one over the grown files give.
ArchiveText CleanArchive(const TempDir& tmp, const Env& env) {
  TempDir other;
  AppendedHome home(other);
  ImportAll(home, tmp / "clean", env);
  home.Grow();
  ImportAll(home, tmp / "clean", env);
  ArchiveText clean = Archived(tmp / "clean");
  EXPECT_EQ(clean.size(), 8u);
  return clean;
}

TEST(CaptureWholeE2E, TwoCaptureProcessesAtOnceNeverDuplicate) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  Env env(tmp / "home");
  const ArchiveText clean = CleanArchive(tmp, env);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    TempDir run;
    AppendedHome home(run);
    const std::string data = run / "data";
    ImportAll(home, data, env);
    home.Grow();
    // Two processes per source, all four at once.
    std::vector<std::unique_ptr<Process>> procs;
    for (int copy = 0; copy < 2; ++copy) {
      for (const auto& args : home.Imports(data))
        procs.push_back(std::make_unique<Process>(args, env));
    }
    for (auto& p : procs) {
      Result r = p->Wait();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    sqlite::testing::ExpectSameArchive(Archived(data), clean);
    if (::testing::Test::HasFailure()) break;
  }
}

// The disk fills up during the pass over the grown files (the file size
// limit of the process stands in for it). Whatever the pass managed, the
// failure is said, and the pass after it, with space again, completes the
// archive without duplicating what the failed one wrote.
TEST(CaptureWholeE2E, ADiskFullInThePassIsRepairedByTheNext) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  Env env(tmp / "home");
  const ArchiveText clean = CleanArchive(tmp, env);
  int levels_that_failed = 0;
  for (int extra_kib : {0, 4, 16, 48, 96, 160, 320}) {
    SCOPED_TRACE(fmt::format("limit {} KiB above the largest file", extra_kib));
    TempDir run;
    AppendedHome home(run);
    const std::string data = run / "data";
    ImportAll(home, data, env);
    home.Grow();
    int64_t largest = 0;
    for (const char* name : {"strovia.db", "strovia.db-wal"}) {
      struct stat st {};
      if (::stat((data + "/" + name).c_str(), &st) == 0)
        largest = std::max<int64_t>(largest, st.st_size);
    }
    const int64_t limit_kib = largest / 1024 + extra_kib;
    bool failed = false;
    for (const auto& args : home.Imports(data)) {
      std::string command =
          fmt::format("trap '' XFSZ; ulimit -f {}; exec \"$0\" \"$@\"", limit_kib);
      std::vector<std::string> sh_args = {"-c", command, STROVIA_BINARY};
      sh_args.insert(sh_args.end(), args.begin(), args.end());
      Result r = RunProgram("/bin/sh", sh_args, env);
      if (r.status != 0) {
        failed = true;
        EXPECT_NE(r.err, "") << "a failed pass says why";
      } else {
        EXPECT_EQ(r.err, "");
      }
    }
    if (failed) ++levels_that_failed;
    if (!failed) sqlite::testing::ExpectSameArchive(Archived(data), clean);
    ImportAll(home, data, env);
    sqlite::testing::ExpectSameArchive(Archived(data), clean);
  }
  // A limit that never bit would test nothing: the low ones must fail.
  EXPECT_GT(levels_that_failed, 0);
}

// A capture process killed at a commit point of its pass over the grown
// files; the next pass ends in the clean archive.
TEST(CaptureWholeE2E, AKilledPassIsRedoneByTheNext) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  Env env(tmp / "home");
  const ArchiveText clean = CleanArchive(tmp, env);
  for (const char* point : {"importer.after_session_import",
                            "capture.after_import_before_watermark", "importer.before_commit"}) {
    SCOPED_TRACE(point);
    TempDir run;
    AppendedHome home(run);
    const std::string data = run / "data";
    ImportAll(home, data, env);
    home.Grow();
    for (const auto& args : home.Imports(data)) {
      Env crashing = env;
      crashing.Set("STROVIA_TEST_CRASH_POINT", point).Set("STROVIA_TEST_CRASH_DIR", run / "crash");
      (void)base::RemoveAll(run / "crash");
      Process p(args, crashing);
      EXPECT_TRUE(testsupport::WaitUntil([&] { return *base::Exists(run / "crash/ready"); }))
          << "never reached " << point;
      p.Signal(SIGKILL);
      p.Wait();
    }
    ImportAll(home, data, env);
    sqlite::testing::ExpectSameArchive(Archived(data), clean);
  }
}

}  // namespace
}  // namespace strovia::e2e
