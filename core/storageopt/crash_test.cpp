// A process killed at every step of an offload and of a restore: whatever
// the step, recovery settles the row and the file comes back with its
// checksum; nothing is lost and no pending file is left behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/internal/crashhook/crashhook.h"
#include "core/storageopt/engine.h"
#include "core/storageopt/storageopt_testing.h"
#include "tests/support/wait.h"

namespace strovia::storageopt {
namespace {

using base::testing::MustRead;
using testing::Scratch;

const base::Context kCtx = base::Context::Background();

enum class Step { kOffload, kRestore };

// Runs the pass or the restore in a child process with `point` armed, waits
// until the child stops there, and kills it.
void CrashAt(Scratch& s, const std::string& point, Step step, const std::string& bytes) {
  const std::string crash_dir = s.home() + "/crash-" + point;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(crashhook::kPointVar, point.c_str(), 1);
    ::setenv(crashhook::kDirVar, crash_dir.c_str(), 1);
    testsupport::FakeClock clock(s.clock().Now());
    auto store = sqlite::Store::Open(s.data_dir() + "/strovia.db", clock);
    if (!store) ::_exit(2);
    HashCache hashes;
    Engine engine{.Store = store->get(),
                  .DataDir = s.data_dir(),
                  .Sources = s.sources(),
                  .Now = &clock,
                  .Hashes = &hashes};
    testing::FakeNativeRestore native;
    native.cloud["t"] = bytes;
    if (step == Step::kOffload) {
      (void)engine.Apply(kCtx, "", 0);
    } else {
      (void)engine.RestoreSession(kCtx, "t", "desktop_user", native.fn());
    }
    ::_exit(3);  // the point was never reached
  }

  std::string ready;
  // A child that never gets there leaves `ready` empty, which fails below.
  (void)testsupport::WaitUntil([&] {
    if (auto text = base::ReadFile(crash_dir + "/ready")) ready = *text;
    return !ready.empty();
  });
  int status = 0;
  const bool exited = ::waitpid(child, &status, WNOHANG) == child;
  EXPECT_FALSE(exited) << "child exited with status " << WEXITSTATUS(status);
  EXPECT_EQ(ready, crashhook::ReadyText(point, child));
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
}

// The file's bytes wherever the offload may have left them.
bool OriginalOnDisk(const std::string& path, const std::string& bytes) {
  for (const std::string& p : {path, pendingSourcePath(path, "t")}) {
    if (auto text = base::ReadFile(p); text && *text == bytes) return true;
  }
  return false;
}

TEST(CrashTest, EveryStepRecoversWithoutLosingTheFile) {
  struct Case {
    const char* point;
    Step step;
    const char* state_at_crash;
    const char* state_after_recovery;
  } cases[] = {
      {"storageopt.offload.after_claim", Step::kOffload, "preparing", "failed"},
      {"storageopt.offload.after_rename", Step::kOffload, "preparing", "cloud_only"},
      {"storageopt.offload.after_staged", Step::kOffload, "staged", "cloud_only"},
      {"storageopt.offload.after_remove", Step::kOffload, "staged", "cloud_only"},
      {"storageopt.restore.after_begin", Step::kRestore, "restoring", "cloud_only"},
      {"storageopt.restore.after_native", Step::kRestore, "restoring", "available_local"},
  };
  const std::string bytes = "{\"type\":\"session_meta\",\"id\":\"t\"}\n{\"type\":\"turn\"}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    Scratch s;
    s.EnablePolicy();
    const std::string path = s.AddBackedUp("t", bytes);
    testing::FakeNativeRestore native;  // the cloud's verified copy
    native.cloud["t"] = bytes;
    if (c.step == Step::kRestore) {
      auto r = s.MakeEngine().Apply(kCtx, "", 0);
      ASSERT_TRUE(r && r->Offloaded == 1);
    }
    s.clock().Advance(base::kMinute);

    CrashAt(s, c.point, c.step, bytes);
    EXPECT_EQ(s.Offload("t").State, c.state_at_crash);
    // Until the offload is done the file is on disk, whole, at its path or
    // at its pending name; from then on the verified cloud copy holds it.
    if (std::string(c.point) != "storageopt.offload.after_remove" && c.step == Step::kOffload) {
      EXPECT_TRUE(OriginalOnDisk(path, bytes));
    }

    // Within a quarter of an hour, another pass leaves the interrupted work
    // alone: it may still be running elsewhere.
    s.clock().Advance(5 * base::kMinute);
    auto r = s.MakeEngine().Apply(kCtx, "", 0);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Attempted, 0);
    EXPECT_EQ(s.Offload("t").State, c.state_at_crash);

    s.clock().Advance(11 * base::kMinute);
    ASSERT_TRUE(s.MakeEngine().Recover(kCtx).has_value());
    EXPECT_EQ(s.Offload("t").State, c.state_after_recovery);
    EXPECT_FALSE(*base::Exists(pendingSourcePath(path, "t")));

    if (s.Offload("t").State == "cloud_only") {
      EXPECT_FALSE(*base::Exists(path));
      auto restored = s.MakeEngine().RestoreSession(kCtx, "t", "desktop_user", native.fn());
      ASSERT_TRUE(restored.has_value()) << restored.error().message();
    }
    EXPECT_EQ(MustRead(path), bytes);
    EXPECT_EQ(testing::Sha256Hex(MustRead(path)), s.Offload("t").SourceChecksum);
  }
}

}  // namespace
}  // namespace strovia::storageopt
