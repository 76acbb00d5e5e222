// Every writer commits through one committer, seen from outside: a session
// that several copies hold keeps its own order whatever the order the
// copies come in, and a write that gives up on the archive's write lock
// names its holder, whichever writer it is.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/archive_files.h"
#include "tests/e2e/codex_rollout.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/write_lock_holder.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kCommitterThread[] = "0199c000-0000-7000-8000-00000000c0de";

// The rollout of the numbered messages given, each at its own minute.
std::string CommitterRollout(const std::vector<int>& numbers) {
  std::string t = CodexRollout(kCommitterThread, {});
  for (int n : numbers) t += CodexRolloutLine(n, fmt::format("message {}", n));
  return t;
}

// The session's messages as "<text> <id>", in the order of their seq.
std::vector<std::string> CommitterMessages(const std::string& db) {
  auto conn = sql::Connection::Open(db, sql::OpenOptions{.flags = 0x00000001});  // read-only
  EXPECT_TRUE(conn) << conn.error().message();
  std::vector<std::string> out;
  if (!conn) return out;
  auto st = conn->Prepare("SELECT text, id FROM messages ORDER BY seq");
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    out.push_back(fmt::format("{} {}", st->ColumnText(0), st->ColumnText(1)));
  }
  return out;
}

class CommitterE2E : public ::testing::Test {
 protected:
  Result Import(const std::string& path) {
    return RunStrovia({"import", "--source", "codex", "--path", path, "--data-dir", d_}, env_);
  }
  std::string db() const { return d_ + "/strovia.db"; }

  TempDir tmp_;
  const std::string d_ = tmp_ / "data";
  Env env_ = Env(tmp_ / "home");
};

// A session of messages 1-5, then a copy in another folder (one whose name
// comes first) that lacks 3: the copy adds nothing, and the session stays
// 1 2 3 4 5 under the ids it had. Both copies in one pass, in either order,
// give the same.
TEST_F(CommitterE2E, ACopyThatLacksAMessageLeavesTheSessionInItsOrder) {
  const std::string a = tmp_ / "roots/a/rollout.jsonl", b = tmp_ / "roots/b/rollout.jsonl";
  WriteText(b, CommitterRollout({1, 2, 3, 4, 5}));
  WriteText(a, CommitterRollout({1, 2, 4, 5}));
  Result first = Import(b);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> alone = CommitterMessages(db());
  ASSERT_EQ(alone.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_THAT(alone[i], ::testing::StartsWith(fmt::format("message {} ", i + 1)));

  Result second = Import(a);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr(": 0 messages added, 4 already archived left out"));
  EXPECT_EQ(CommitterMessages(db()), alone);

  for (const std::string& order : {std::string("ab"), std::string("ba")}) {
    SCOPED_TRACE(order);
    ASSERT_TRUE(base::RemoveAll(d_));
    for (char c : order) {
      Result r = Import(c == 'a' ? a : b);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> texts;
    for (const std::string& line : CommitterMessages(db())) texts.push_back(line.substr(0, 9));
    EXPECT_EQ(texts, (std::vector<std::string>{"message 1", "message 2", "message 3", "message 4",
                                               "message 5"}));
  }
  ASSERT_TRUE(base::RemoveAll(d_));
  Result both = Import(tmp_ / "roots");
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(CommitterMessages(db()).size(), 5u);
  std::vector<std::string> texts;
  for (const std::string& line : CommitterMessages(db())) texts.push_back(line.substr(0, 9));
  EXPECT_EQ(texts, (std::vector<std::string>{"message 1", "message 2", "message 3", "message 4",
                                             "message 5"}));
}

// The desktop application's sync exclusion while another program holds
// the write lock: after the bounded wait the answer names the holder, as
// every other writer's does.
TEST_F(CommitterE2E, ASyncExclusionThatGivesUpNamesTheHolder) {
  env_.Set("STROVIA_DATA_DIR", d_);
  const std::string transcript = tmp_ / "one/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5c.jsonl";
  WriteText(transcript, ClaudeTranscript("5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5c", "ledger"));
  Result imported = RunStrovia(
      {"import", "--source", "claude_code", "--path", transcript, "--data-dir", d_}, env_);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string session = QueryText(db(), "SELECT id FROM sessions");
  ASSERT_FALSE(session.empty());
  // An open connection keeps the shared-memory file whose lock byte the
  // holder takes.
  auto keep = sql::Connection::Open(db());
  ASSERT_TRUE(keep.has_value());
  ASSERT_TRUE(keep->Exec("SELECT COUNT(*) FROM sessions"));

  ApiProcess api(d_, env_);
  ASSERT_TRUE(api.WaitUntilServing()) << api.process().Wait().err;
  testsupport::WriteLockHolder holder(db(), {"hold.py", "--verbose"});
  ASSERT_TRUE(holder.Held());

  auto client = LocalClient(api.port());
  client->set_read_timeout(20, 0);
  auto excluded = client->Post("/api/sync/exclusions", api.Bearer(),
                               fmt::format(R"({{"sessionIds":["{}"],"excluded":true}})", session),
                               "application/json");
  ASSERT_TRUE(excluded);
  EXPECT_GE(excluded->status, 400) << excluded->body;
  EXPECT_THAT(excluded->body, HasSubstr("the archive's write lock is held by process " +
                                        std::to_string(holder.pid()) + " (sh)"));
  holder.Release();
  api.Terminate();
}

}  // namespace
}  // namespace strovia::e2e
