#include "core/store/sqlite/lock_wait.h"

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/sql/sql.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import_state.h"
#include "tests/support/write_lock_holder.h"

namespace strovia::sqlite {
namespace {

using internal::LockLook;
using internal::LockWait;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

LockLook Other(int pid) { return {LockLook::By::kOther, LockHolder{pid, "python3", false}}; }
const LockLook kNoOne{};
const LockLook kThisProcess{LockLook::By::kThisProcess, {}};

// One step of a wait: at `at` after its start, a look (when due) finds
// `look`, the holder named before lives or not, and the wait goes on or
// gives up.
struct Step {
  std::chrono::milliseconds at;
  LockLook look;
  bool named_lives;
  bool goes_on;
};

TEST(LockWaitTest, WaitsWhileANamedHolderLivesAndGivesUpAsItSays) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> limit;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no holder named: the 5 s timeout",
       std::nullopt,
       {{500ms, kNoOne, false, true},
        {4900ms, kNoOne, false, true},
        {5000ms, kNoOne, false, false}}},
      {"a live holder is waited for, however long",
       std::nullopt,
       {{1000ms, Other(7), true, true}, {60000ms, Other(7), true, true}}},
      {"a look between the holder's transactions keeps the wait",
       std::nullopt,
       {{1000ms, Other(7), true, true},
        {6000ms, kNoOne, true, true},
        {7000ms, kNoOne, true, true},
        {8000ms, Other(7), true, true}}},
      {"the holder ended: one more try, then the end",
       std::nullopt,
       {{1000ms, Other(7), true, true},
        {6000ms, kNoOne, false, true},
        {6020ms, kNoOne, false, false}}},
      {"the next holder is waited for in turn",
       std::nullopt,
       {{1000ms, Other(7), true, true},
        {6000ms, Other(8), true, true},
        {7000ms, kNoOne, true, true}}},
      {"a connection of this process is no one to wait for",
       std::nullopt,
       {{1000ms, Other(7), true, true}, {6000ms, kThisProcess, true, false}}},
      {"a limit ends the wait for a live holder",
       5000ms,
       {{1000ms, Other(7), true, true},
        {4999ms, Other(7), true, true},
        {5000ms, Other(7), true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = LockWait::Clock::time_point() + 1h;
    LockWait wait(start, c.limit);
    for (const Step& step : c.steps) {
      const auto now = start + step.at;
      if (wait.LookDue(now)) wait.Looked(now, step.look, step.named_lives);
      EXPECT_EQ(wait.TryAgain(now), step.goes_on) << step.at.count() << " ms";
    }
  }
}

TEST(LockWaitTest, LooksOnceASecondFromTheFirst) {
  const auto start = LockWait::Clock::time_point() + 1h;
  LockWait wait(start, std::nullopt);
  EXPECT_FALSE(wait.LookDue(start + 999ms));
  ASSERT_TRUE(wait.LookDue(start + 1000ms));
  wait.Looked(start + 1000ms, Other(7), true);
  EXPECT_FALSE(wait.LookDue(start + 1500ms));
  EXPECT_TRUE(wait.LookDue(start + 2000ms));
}

// A real holder of another process, whose command line carries a token: it
// is named by id and program name alone, and a writer under a limit gives
// up after it and names it; without a limit, the same writer goes through
// once the holder ends.
TEST(LockWaitTest, AHolderIsNamedByProgramNotByItsArguments) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/held.db";
  auto store = testing::OpenOrDie(path);
  ASSERT_TRUE(store);
  // Keeps the shared-memory file made while the holder runs.
  auto reader = sql::Connection::Open(path);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Exec("SELECT COUNT(*) FROM sessions"));

  const std::string token = "--token=sk-proj-Lw9rT2vQx8mZ3kP7nB4cY6dF1gH5jK0s";
  testsupport::WriteLockHolder holder(path, {"hold.py", "--verbose", token});
  ASSERT_TRUE(holder.Held());

  auto found = FindWriteLockHolder(path);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Pid, holder.pid());
  EXPECT_EQ(found->Program, "sh");
  EXPECT_EQ(LockWaitText(*found), "waiting for the archive's write lock, held by process " +
                                      std::to_string(holder.pid()) + " (sh)");

  ImportState state;
  state.SourceType = "codex";
  state.SourcePath = "/tmp/a.jsonl";
  std::ostringstream said;
  LockWaitReport report(said);
  const int pid = holder.pid();
  const std::string named =
      "the archive's write lock is held by process " + std::to_string(pid) + " (sh)";
  {
    // The holder lives on: only the limit can end the wait. The failure
    // names it once, however many layers name it, and says the archive is
    // busy; the bounded wait says nothing else.
    LockWaitLimit limit(1500ms);
    auto st = UpsertImportState(*store, state);
    ASSERT_FALSE(st.has_value());
    const std::string text = NameLockHolder(NameLockHolder(st.error())).message();
    EXPECT_THAT(text, HasSubstr("database is locked; " + named));
    EXPECT_EQ(text.find(named), text.rfind(named)) << text;
    EXPECT_THAT(text, Not(HasSubstr("sk-proj")));
    EXPECT_TRUE(base::Is(NameLockHolder(st.error()), st.error()));
    EXPECT_TRUE(ArchiveBusy(st.error()));
    EXPECT_EQ(said.str(), "");
  }
  // Outside any limit, an error is left as it is.
  EXPECT_EQ(NameLockHolder(base::NewError("x")).message(), "x");
  EXPECT_FALSE(ArchiveBusy(base::NewError("x")));

  std::thread release([&holder] {
    std::this_thread::sleep_for(1500ms);
    holder.Release();
  });
  auto st = UpsertImportState(*store, state);
  release.join();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(said.str(), HasSubstr("waiting for the archive's write lock, held by process " +
                                    std::to_string(pid)))
      << "a wait without a bound says who it waits for";
}

}  // namespace
}  // namespace strovia::sqlite
