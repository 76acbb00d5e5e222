// Capture of grown transcripts by processes that misbehave the way a user's
// machine does: two capture processes at once, a disk that fills up in the
// middle of a pass, a process killed in the middle of its commit. Each is
// followed by a normal pass, and the archive must then be the one a clean
// pass gives: no message, event or chunk duplicated or missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/realworld_testing.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/archive_digest_testing.h"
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

  // Grows every transcript the way an agent does, by appending, in `steps`
  // pieces that end at record boundaries, a few milliseconds apart.
  void GrowByAppending(int steps) {
    std::vector<std::pair<std::string, std::string>> tails;
    for (const auto& [rel, text] : Files(2)) {
      const std::string now = ReadWhole(tmp_ / rel);
      ASSERT_EQ(text.compare(0, now.size(), now), 0) << rel << " does not grow by appending";
      tails.emplace_back(tmp_ / rel, text.substr(now.size()));
    }
    for (int step = 0; step < steps; ++step) {
      for (const auto& [path, tail] : tails) {
        const size_t from = PieceStart(tail, step, steps), to = PieceStart(tail, step + 1, steps);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        auto appended = base::WriteAll(fd, std::string_view(tail).substr(from, to - from), path);
        ::close(fd);
        ASSERT_TRUE(appended) << appended.error().message();
      }
      ::usleep(3000);
    }
  }

  std::vector<std::vector<std::string>> Imports(const std::string& data) const {
    return {{"import", "--source", "claude_code", "--path", tmp_ / "claude", "--data-dir", data},
            {"import", "--source", "codex", "--path", tmp_ / "codex", "--data-dir", data}};
  }

  // `import` of the single real transcript of each agent.
  std::vector<std::vector<std::string>> FileImports(const std::string& data) const {
    return {{"import", "--source", "claude_code", "--path", tmp_ / kClaudeRel, "--data-dir", data},
            {"import", "--source", "codex", "--path", tmp_ / kCodexRel, "--data-dir", data}};
  }

  static std::vector<std::vector<std::string>> Reprocesses(const std::string& data) {
    return {{"reprocess", "--source", "claude_code", "--data-dir", data},
            {"reprocess", "--source", "codex", "--data-dir", data}};
  }

  static constexpr char kClaudeRel[] =
      "claude/-home-dev-app/3fb74381-1bf4-475e-8c6f-442d872b1bcf.jsonl";
  static constexpr char kCodexRel[] =
      "codex/2026/05/12/rollout-2026-05-12T10-00-00-a1b2c3d4-e5f6-7890-abcd-ef1234567890.jsonl";

 private:
  // The end of piece `k` of `n` of the text: a record boundary.
  static size_t PieceStart(const std::string& text, int k, int n) {
    if (k >= n) return text.size();
    size_t at = text.size() * static_cast<size_t>(k) / static_cast<size_t>(n);
    if (at == 0) return 0;
    size_t nl = text.find('\n', at - 1);
    return nl == std::string::npos ? text.size() : nl + 1;
  }

  void Write(int turn) {
    for (const auto& [rel, text] : Files(turn)) tmp_.Write(rel, text);
  }

  std::vector<std::pair<std::string, std::string>> Files(int turn) const {
    std::vector<std::pair<std::string, std::string>> files;
    const std::string name = fmt::format("/turn-{}.jsonl", turn);
    files.emplace_back(
        kClaudeRel, ReadWhole(kWholeRealWorld + "/claude_code/codemie-incremental-append" + name));
    files.emplace_back(kCodexRel,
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
      files.emplace_back(
          fmt::format("claude/-home-dev-app/0f0e0d0c-0000-4000-8000-00000000000{}.jsonl", n),
          claude);
      files.emplace_back(
          fmt::format("codex/2026/01/05/rollout-2026-01-05T10-00-00-0199a000-0000-7000-8000-"
                      "00000000000{}.jsonl",
                      n),
          codex);
    }
    return files;
  }

  const TempDir& tmp_;
};

// A whole parse (`reprocess`, `import` of one file) groups into one chunk
// what a resume cut apart: archives those wrote are compared by what each
// message's chunks are.
ArchiveText Archived(const std::string& data,
                     sqlite::testing::Chunks chunks = sqlite::testing::Chunks::kAsCut) {
  auto store = sqlite::Store::Open(data + "/strovia.db");
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return {};
  return sqlite::testing::ArchiveDigest(**store, chunks);
}

// What a writer run beside others said, less its notes that it waits for
// the archive's write lock: how long another writer holds the lock, and so
// whether a note is due, is the machine's load's to decide.
std::string WithoutLockWaits(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (!line.starts_with("waiting for the archive's write lock, held by process ")) {
      out += line + (end < err.size() ? "\n" : "");
    }
    at = end + 1;
  }
  return out;
}

// Runs trials 0 .. count-1, each on a thread of its own, `at_once` of them
// side by side: trials that share nothing (each its own home and archive)
// need not wait for one another. Stops starting batches once one failed.
void SideBySide(int count, int at_once, const std::function<void(int trial)>& trial) {
  for (int first = 0; first < count; first += at_once) {
    std::vector<std::thread> batch;
    for (int t = first; t < std::min(count, first + at_once); ++t) {
      batch.emplace_back([&trial, t] { trial(t); });
    }
    for (std::thread& th : batch) th.join();
    if (::testing::Test::HasFailure()) return;
  }
}

void ImportAll(const AppendedHome& home, const std::string& data, const Env& env) {
  for (const auto& args : home.Imports(data)) {
    Result r = RunStrovia(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// What one pass over the first turns and one over the grown files give.
ArchiveText CleanArchive(const TempDir& tmp, const Env& env,
                         sqlite::testing::Chunks chunks = sqlite::testing::Chunks::kAsCut) {
  TempDir other;
  AppendedHome home(other);
  ImportAll(home, tmp / "clean", env);
  home.Grow();
  ImportAll(home, tmp / "clean", env);
  ArchiveText clean = Archived(tmp / "clean", chunks);
  EXPECT_EQ(clean.size(), 8u);
  return clean;
}

TEST(CaptureWholeE2E, TwoCaptureProcessesAtOnceNeverDuplicate) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  Env env(tmp / "home");
  const ArchiveText clean = CleanArchive(tmp, env);
  SideBySide(20, 4, [&](int trial) {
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
      EXPECT_EQ(WithoutLockWaits(r.err), "");
    }
    sqlite::testing::ExpectSameArchive(Archived(data), clean);
  });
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
  std::atomic<int> levels_that_failed{0};
  const std::vector<int> extras_kib = {0, 4, 16, 48, 96, 160, 320};
  SideBySide(static_cast<int>(extras_kib.size()), 4, [&](int level) {
    const int extra_kib = extras_kib[static_cast<size_t>(level)];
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
  });
  // A limit that never bit would test nothing: the low ones must fail.
  EXPECT_GT(levels_that_failed.load(), 0);
}

// A capture process killed at a commit point of its pass over the grown
// files; the next pass ends in the clean archive.
TEST(CaptureWholeE2E, AKilledPassIsRedoneByTheNext) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  Env env(tmp / "home");
  const ArchiveText clean = CleanArchive(tmp, env);
  const std::vector<const char*> points = {"importer.after_session_import",
                                           "capture.after_import_before_watermark",
                                           "importer.before_commit"};
  SideBySide(static_cast<int>(points.size()), 3, [&](int at) {
    const char* point = points[static_cast<size_t>(at)];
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
  });
}

constexpr auto kPerMessage = sqlite::testing::Chunks::kPerMessage;

// `reprocess` over transcripts that grew since the last pass re-reads them
// whole; the pass after it resumes where that parse ended, not where the
// earlier pass stopped.
TEST(CaptureWholeE2E, AReprocessAfterGrowthThenAPassIsACleanPass) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  Env env(tmp / "home");
  const ArchiveText clean = CleanArchive(tmp, env, kPerMessage);
  TempDir run;
  AppendedHome home(run);
  const std::string data = run / "data";
  ImportAll(home, data, env);
  home.Grow();
  for (const auto& args : AppendedHome::Reprocesses(data)) {
    Result r = RunStrovia(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  ImportAll(home, data, env);
  sqlite::testing::ExpectSameArchive(Archived(data, kPerMessage), clean);
  auto store = sqlite::Store::Open(data + "/strovia.db");
  ASSERT_TRUE(store) << store.error().message();
  auto sessions = (*store)->ListSessions();
  ASSERT_TRUE(sessions) << sessions.error().message();
  bool found = false;
  for (const schema::Session& s : *sessions) {
    if (s.SourceSessionID != "3fb74381-1bf4-475e-8c6f-442d872b1bcf") continue;
    found = true;
    auto messages = (*store)->ListMessages(s.ID);
    ASSERT_TRUE(messages) << messages.error().message();
    EXPECT_EQ(messages->size(), 26u);
  }
  EXPECT_TRUE(found);
}

// Every writer of an agent's transcripts at once while they grow: two
// capture passes, an `import` of its real transcript and a `reprocess`.
// Whatever order their commits take, a pass after them leaves the archive
// one clean pass over the full files leaves.
TEST(CaptureWholeE2E, EveryWriterAtOnceOverGrowingFilesEndsClean) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  Env env(tmp / "home");
  const ArchiveText clean = CleanArchive(tmp, env, kPerMessage);
  constexpr int kTrials = 20;
  constexpr int kSideBySide = 5;  // trials run at once, to keep the test short
  // Starts every command at once and expects each to succeed quietly.
  auto run_at_once = [&](const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::unique_ptr<Process>> procs;
    for (const auto& args : commands) procs.push_back(std::make_unique<Process>(args, env));
    for (auto& p : procs) {
      Result r = p->Wait();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(WithoutLockWaits(r.err), "");
    }
  };
  for (int first = 0; first < kTrials; first += kSideBySide) {
    std::vector<std::unique_ptr<TempDir>> runs;
    std::vector<std::unique_ptr<AppendedHome>> homes;
    std::vector<std::vector<std::string>> setup, writers, after;
    for (int k = 0; k < kSideBySide; ++k) {
      runs.push_back(std::make_unique<TempDir>());
      homes.push_back(std::make_unique<AppendedHome>(*runs[k]));
      const std::string data = *runs[k] / "data";
      for (auto& args : homes[k]->Imports(data)) {
        setup.push_back(args);
        after.push_back(args);
      }
      // Trials take the agents in turn (Claude Code, then Codex) and differ
      // in which writer starts first.
      const size_t agent = static_cast<size_t>(first + k) % 2;
      std::vector<std::vector<std::string>> trial = {
          homes[k]->Imports(data)[agent], homes[k]->Imports(data)[agent],
          homes[k]->FileImports(data)[agent], AppendedHome::Reprocesses(data)[agent]};
      std::rotate(trial.begin(), trial.begin() + (first + k) / 2 % trial.size(), trial.end());
      writers.insert(writers.end(), trial.begin(), trial.end());
    }
    run_at_once(setup);
    {
      std::vector<std::unique_ptr<Process>> procs;
      for (const auto& args : writers) procs.push_back(std::make_unique<Process>(args, env));
      for (auto& home : homes) home->GrowByAppending(3);
      for (size_t i = 0; i < procs.size(); ++i) {
        SCOPED_TRACE(fmt::format("trial {}: {}", first + static_cast<int>(i / 4),
                                 fmt::join(writers[i], " ")));
        Result r = procs[i]->Wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(WithoutLockWaits(r.err), "");
      }
    }
    run_at_once(after);
    for (int k = 0; k < kSideBySide; ++k) {
      SCOPED_TRACE(fmt::format("trial {}", first + k));
      sqlite::testing::ExpectSameArchive(Archived(*runs[k] / "data", kPerMessage), clean);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace strovia::e2e
