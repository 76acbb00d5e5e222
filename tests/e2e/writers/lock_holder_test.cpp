// Another program holds the archive's write lock: every writer says who by
// process id and program name, never by the holder's arguments (which may
// carry a token); commands and the daemon wait it out, while an agent's
// tool call and a request of the desktop application fail after a few
// seconds naming it, and the MCP server goes on answering.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/archive_files.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/wait.h"
#include "tests/support/write_lock_holder.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "sk-proj-T3stT0kenLw9rT2vQx8mZ3kP7nB4cY6dF";

// strovia with its standard error joined to its output, read as it comes.
Process Joined(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" 2>&1", STROVIA_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return Process("/bin/sh", all, env);
}

// Reads `p`'s lines until one holds `want` (within the tests' patience);
// all read.
std::string ReadUntil(Process& p, const std::string& want) {
  std::string said;
  testsupport::WaitUntil([&] {
    said += p.ReadLine(std::chrono::milliseconds(200));
    return said.find(want) != std::string::npos;
  });
  return said;
}

class LockHolderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env(tmp_ / "home").Set("STROVIA_DATA_DIR", d_);
    Result init = RunStrovia({"init", "--data-dir", d_}, env_);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    Result made = RunStrovia({"search", "anything", "--data-dir", d_}, env_);  // makes the archive
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // An open connection keeps the archive's shared-memory file, whose lock
    // byte the holders take, as any program with the archive open would.
    auto conn = sql::Connection::Open(db());
    ASSERT_TRUE(conn.has_value());
    keep_ = std::move(*conn);
    ASSERT_TRUE(keep_.Exec("SELECT COUNT(*) FROM sessions"));
    WriteText(transcript(), ClaudeTranscript("5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "quokka"));
  }

  std::string db() const { return d_ + "/strovia.db"; }
  std::string transcript() const { return tmp_ / "one/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl"; }

  TempDir tmp_;
  const std::string d_ = tmp_ / "data";
  Env env_ = Env(tmp_ / "home");
  sql::Connection keep_;
};

TEST_F(LockHolderE2E, WritersNameTheHolderByProgramAndAnsweringCallersGiveUpAfterAFewSeconds) {
  ApiProcess api(d_, env_);
  ASSERT_TRUE(api.WaitUntilServing()) << api.process().Wait().err;

  testsupport::WriteLockHolder holder(db(),
                                      {"hold.py", "--verbose", std::string("--token=") + kToken});
  ASSERT_TRUE(holder.Held());
  const std::string named = fmt::format("held by process {} (sh)", holder.pid());

  Process import =
      Joined({"import", "--source", "claude_code", "--path", transcript(), "--data-dir", d_}, env_);
  Process daemon = Joined({"daemon", "start", "--once", "--data-dir", d_}, env_);
  Process mcp({"mcp", "serve", "--data-dir", d_}, env_);

  // The note and, behind it, the list: the note fails after the bounded
  // wait naming the holder (who holds on until the end of the test, so only
  // the bound can end the wait), and the list is answered right after.
  const auto asked = Clock::now();
  mcp.Write(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"capture_note","arguments":{"note":"release checklist: tag, build, publish"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n");
  const std::string note = mcp.ReadLine(testsupport::kPatience);
  const auto note_took = Clock::now() - asked;
  EXPECT_THAT(note, HasSubstr(R"("id":1,"error":{"code":-32001)")) << note;
  const std::string held =
      "the archive's write lock is held by process " + std::to_string(holder.pid()) + " (sh)";
  EXPECT_THAT(note, HasSubstr(held));
  EXPECT_EQ(note.find(held), note.rfind(held)) << "named once: " << note;
  EXPECT_GE(note_took, std::chrono::seconds(4)) << "the note gave up before its wait";
  const std::string list = mcp.ReadLine(testsupport::kPatience);
  EXPECT_THAT(list, HasSubstr(R"("id":2,"result":{"tools":[)"));

  // The desktop application's acknowledge: the same bound, the same name.
  auto client = LocalClient(api.port());
  auto acked = client->Post("/api/redactions/f-1/acknowledge", api.Bearer(), "", "text/plain");
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->status, 500) << acked->body;
  EXPECT_THAT(acked->body, HasSubstr("the archive's write lock is held by process " +
                                     std::to_string(holder.pid()) + " (sh)"));

  // The command and the daemon say who, and wait on.
  std::string import_said = ReadUntil(import, named);
  std::string daemon_said = ReadUntil(daemon, named);
  EXPECT_THAT(import_said, HasSubstr("waiting for the archive's write lock, " + named));
  EXPECT_THAT(daemon_said, HasSubstr("waiting for the archive's write lock, " + named));

  holder.Release();
  Result imported = import.Wait();
  Result passed = daemon.Wait();
  mcp.CloseInput();
  Result served = mcp.Wait();
  Result api_end = api.Terminate();
  EXPECT_EQ(imported.status, 0) << import_said << imported.out;
  EXPECT_EQ(passed.status, 0) << daemon_said << passed.out;
  EXPECT_EQ(served.status, 0) << served.err;
  for (const std::string& shown :
       {import_said + imported.out, daemon_said + passed.out, note + list + served.out + served.err,
        acked->body, api_end.out + api_end.err}) {
    EXPECT_THAT(shown, Not(HasSubstr("sk-proj"))) << shown;
    EXPECT_THAT(shown, Not(HasSubstr("hold.py"))) << shown;
  }
  EXPECT_EQ(QueryText(db(), "SELECT COUNT(*) FROM sessions WHERE source_type = 'claude_code'"),
            "1");
}

// A writer that commits short transactions back to back, the lock free only
// for a moment between them: a command waits through the gaps and goes
// through once the writer ends, rather than failing "database is locked".
TEST_F(LockHolderE2E, ACommandWaitsThroughAWriterOfBackToBackTransactions) {
  testsupport::WriteLockHolder holder = testsupport::WriteLockHolder::BackToBack(
      db(), std::chrono::milliseconds(30), std::chrono::seconds(8));
  ASSERT_TRUE(holder.Held());
  Result r = RunStrovia(
      {"import", "--source", "claude_code", "--path", transcript(), "--data-dir", d_}, env_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("database is locked")));
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_EQ(QueryText(db(), "SELECT COUNT(*) FROM sessions WHERE source_type = 'claude_code'"),
            "1");
}

}  // namespace
}  // namespace strovia::e2e
