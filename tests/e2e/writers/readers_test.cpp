// Readers never wait for a writer: while another program holds the write
// lock of an archive whose layout this build would upgrade, searches, packs
// and exports answer from the layout as it is, through the command line,
// the MCP server and the local API, and leave the archive as it was. A
// write through the MCP server gives up after its bounded wait, naming the
// holder; once the lock is free, the first writer upgrades the layout and
// says what it adds.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/sql/sql.h"
#include "core/store/layout/older_layout_testing.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/archive_files.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/wait.h"
#include "tests/support/write_lock_holder.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kReaderSession[] = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// Every object of the archive's schema, as another program reads it.
std::string ReaderSchema(const std::string& db) {
  return QueryText(db,
                   "SELECT group_concat(type || ' ' || name || ' ' || ifnull(sql, ''), char(10)) "
                   "FROM (SELECT * FROM sqlite_master ORDER BY name)");
}

// strovia run for as long as the tests' patience, then stopped: a reader
// that waited for the holder is stopped rather than left to hang the suite.
Result RunReaderWithin(const std::vector<std::string>& args, const Env& env) {
  Process p(args, env);
  return p.Stop(testsupport::kPatience);
}

TEST(ReadersE2E, AnswerWhileAWriterHoldsAnArchiveThatNeedsUpgrading) {
  TempDir tmp;
  const std::string d = tmp / "data";
  const std::string db = d + "/strovia.db";
  const Env env = Env(tmp / "home").Set("STROVIA_DATA_DIR", d);
  const std::string transcript = tmp / ("one/" + std::string(kReaderSession) + ".jsonl");
  WriteText(transcript, ClaudeTranscript(kReaderSession, "quokka"));
  Result imported =
      RunStrovia({"import", "--source", "claude_code", "--path", transcript, "--data-dir", d}, env);
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  {
    auto older = sql::Connection::Open(db);
    ASSERT_TRUE(older);
    ASSERT_TRUE(sqlite::testing::MakeOlderLayout(*older));
  }
  // An open connection keeps the archive's shared-memory file, whose lock
  // byte the holder takes, as any program with the archive open would.
  auto keep = sql::Connection::Open(db);
  ASSERT_TRUE(keep);
  ASSERT_TRUE(keep->Exec("SELECT COUNT(*) FROM sessions"));
  const std::string before = ReaderSchema(db);

  testsupport::WriteLockHolder holder(db, {"hold.py"});
  ASSERT_TRUE(holder.Held());
  const std::string named = fmt::format("held by process {} (sh)", holder.pid());

  ApiProcess api(d, env);
  Process mcp({"mcp", "serve", "--data-dir", d}, env);
  mcp.Write(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_sessions","arguments":{"query":"quokka"}}})"
      "\n");
  const std::string searched = mcp.ReadLine(testsupport::kPatience);
  EXPECT_THAT(searched, HasSubstr(R"("id":1,"result")")) << searched;
  EXPECT_THAT(searched, HasSubstr(std::string("claude_code:") + kReaderSession));

  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string shows;
  } reads[] = {
      {"search", {"search", "quokka"}, "hits=1"},
      {"flat search", {"search", "quokka", "--flat"}, "quokka"},
      {"pack", {"pack", "the quokka module"}, "# Continuation Pack"},
      {"export", {"export", "--out", tmp / "exported"}, "sessions=1"},
      {"mcp call",
       {"mcp", "call", "search_sessions", R"({"query":"quokka"})"},
       std::string("claude_code:") + kReaderSession},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    Result got = RunReaderWithin(r.args, env);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_THAT(got.out, HasSubstr(r.shows));
    EXPECT_THAT(got.err, Not(HasSubstr("waiting for the archive's write lock")));
    EXPECT_THAT(got.err, Not(HasSubstr("upgrading")));
  }

  ASSERT_TRUE(api.WaitUntilServing()) << api.process().Wait().err;
  auto client = LocalClient(api.port());
  for (const std::string path : {"/api/search?q=quokka", "/api/sessions"}) {
    SCOPED_TRACE(path);
    auto got = client->Get(path, api.Bearer());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->body;
    EXPECT_THAT(got->body, HasSubstr(std::string("claude_code:") + kReaderSession));
  }

  // A write has the writers' bound: it gives up naming the holder, and the
  // server goes on answering.
  mcp.Write(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_note","arguments":{"note":"release checklist"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
      "\n");
  const std::string note = mcp.ReadLine(testsupport::kPatience);
  EXPECT_THAT(note, HasSubstr(R"("id":2,"error":{"code":-32001)")) << note;
  EXPECT_THAT(note, HasSubstr("the archive's write lock is held by process " +
                              std::to_string(holder.pid()) + " (sh)"));
  EXPECT_THAT(mcp.ReadLine(testsupport::kPatience), HasSubstr(R"("id":3,"result")"));
  EXPECT_EQ(ReaderSchema(db), before) << "a reader changed the layout";

  holder.Release();
  Result writer = RunReaderWithin(
      {"import", "--source", "claude_code", "--path", transcript, "--data-dir", d}, env);
  EXPECT_EQ(writer.status, 0) << writer.err;
  EXPECT_THAT(writer.err, HasSubstr(fmt::format("upgrading the archive's layout ({}): adding {}, ",
                                                db, sqlite::testing::kOlderLayoutGaps)));
  EXPECT_NE(ReaderSchema(db), before);
  mcp.Write(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_sessions","arguments":{"query":"quokka"}}})"
      "\n");
  EXPECT_THAT(mcp.ReadLine(testsupport::kPatience), HasSubstr(R"("id":4,"result")"));
  mcp.CloseInput();
  EXPECT_EQ(mcp.Wait().status, 0);
  EXPECT_EQ(api.Terminate().status, 0);
}

}  // namespace
}  // namespace strovia::e2e
