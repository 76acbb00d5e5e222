// An agent's note is stored or reported failed, never dropped, whatever
// befalls its writer: killed inside its transaction or while it waits for
// the lock, kept from the lock past its bound by another process, stopped
// and let go on. Every MCP front end gives a write up at the same bound,
// naming the holder once, with a code that says the archive is busy.
#include <signal.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/sql/sql.h"
#include "tests/e2e/archive_files.h"
#include "tests/e2e/strovia_process.h"
#include "tests/support/wait.h"
#include "tests/support/write_lock_holder.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// What the client was told of one note.
struct NoteAsked {
  int id = 0;
  std::string text;
  enum Told { kStored, kFailed, kNothing } told = kNothing;
  std::string reply;
};

// How many times `text` occurs in `s`.
size_t NoteCount(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

class NoteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env(tmp_ / "home").Set("STROVIA_DATA_DIR", d_);
    Result init = RunStrovia({"init", "--data-dir", d_}, env_);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    Result made = RunStrovia({"search", "anything", "--data-dir", d_}, env_);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // Keeps the archive's shared-memory file, whose lock byte a holder
    // takes, as a program with the archive open would.
    auto conn = sql::Connection::Open(db());
    ASSERT_TRUE(conn.has_value());
    keep_ = std::move(*conn);
    ASSERT_TRUE(keep_.Exec("SELECT COUNT(*) FROM sessions"));
  }

  std::string db() const { return d_ + "/strovia.db"; }

  // Asks `server` to capture a note; its answer is read by Answer.
  NoteAsked& Ask(Process& server, const std::string& what) {
    NoteAsked& n = asked_.emplace_back();
    n.id = static_cast<int>(asked_.size());
    n.text = fmt::format("note {}: {}", n.id, what);
    server.Write(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"capture_note","arguments":{{"note":"{}"}}}}}})"
        "\n",
        n.id, n.text));
    return n;
  }

  // The answer to `n`: the reply line for its id, with a result or an
  // error. A server that ended first told nothing.
  void Answer(Process& server, NoteAsked& n) {
    n.reply = server.ReadLine(testsupport::kPatience);
    if (n.reply.empty()) return;
    auto doc = json::Parse(n.reply);
    ASSERT_TRUE(doc.has_value()) << n.reply;
    const json::Value root = doc->root();
    EXPECT_EQ(root.Find("id").AsInt64().value_or(-1), n.id) << n.reply;
    const bool stored = root.Find("result").present();
    EXPECT_NE(stored, root.Find("error").present()) << "a result or an error: " << n.reply;
    n.told = stored ? NoteAsked::kStored : NoteAsked::kFailed;
  }

  // A note the archive's lock kept out: the busy code, the holder named
  // once, by id and program name.
  void ExpectBusy(const NoteAsked& n, int holder, const std::string& program) {
    EXPECT_EQ(n.told, NoteAsked::kFailed) << n.reply;
    EXPECT_THAT(n.reply, HasSubstr(R"("error":{"code":-32001,)")) << n.reply;
    const std::string named = fmt::format("held by process {} ({})", holder, program);
    EXPECT_EQ(NoteCount(n.reply, named), 1u) << n.reply;
  }

  TempDir tmp_;
  const std::string d_ = tmp_ / "data";
  Env env_ = Env(tmp_ / "home");
  sql::Connection keep_;
  std::deque<NoteAsked> asked_;
};

TEST_F(NoteE2E, ANoteIsStoredOrReportedFailedWhateverBefallsItsWriter) {
  Process server({"mcp", "serve", "--data-dir", d_}, env_);
  Answer(server, Ask(server, "stored at once"));
  EXPECT_EQ(asked_.back().told, NoteAsked::kStored) << asked_.back().reply;

  // Another server stops inside the transaction of its note, holding the
  // archive's write lock until it is killed there.
  const std::string crash_dir = tmp_ / "crash";
  Process stopped({"mcp", "serve", "--data-dir", d_},
                  Env(env_)
                      .Set("STROVIA_TEST_CRASH_POINT", "sqlite.import_session.after_session_row")
                      .Set("STROVIA_TEST_CRASH_DIR", crash_dir));
  NoteAsked& killed_inside = Ask(stopped, "killed inside its transaction");
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return base::Exists(crash_dir + "/ready").value_or(false); }));

  // Both front ends give up on it, at the bound, each naming it once; the
  // holder lives on, so only the bound ends their waits.
  const auto asked_at = Clock::now();
  NoteAsked& kept_out = Ask(server, "kept out by the stopped writer");
  Answer(server, kept_out);
  EXPECT_GE(Clock::now() - asked_at, std::chrono::seconds(4)) << "gave up before its wait";
  ExpectBusy(kept_out, stopped.pid(), "strovia");
  NoteAsked& called = asked_.emplace_back();
  called.id = static_cast<int>(asked_.size());
  called.text = fmt::format("note {}: through mcp call", called.id);
  Process calling({"mcp", "call", "capture_note", fmt::format(R"({{"note":"{}"}})", called.text),
                   "--data-dir", d_},
                  env_);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ChildExited(calling.pid()); }))
      << "mcp call waits for as long as the holder lives";
  stopped.Signal(SIGKILL);
  Result call = calling.Wait();
  called.told = call.status == 0 ? NoteAsked::kStored : NoteAsked::kFailed;
  EXPECT_EQ(call.status, 1) << call.out << call.err;
  EXPECT_THAT(call.err, HasSubstr("mcp failed: begin note tx: database is locked"));
  EXPECT_EQ(NoteCount(call.err, fmt::format("held by process {} (strovia)", stopped.pid())), 1u)
      << call.err;
  EXPECT_THAT(call.err, Not(HasSubstr("waiting for the archive's write lock")));

  // Killed there, it told nothing, and nothing of its note stays.
  Result gone = stopped.Wait();
  EXPECT_EQ(gone.out, "") << "an answer from a server killed inside its write";
  EXPECT_EQ(killed_inside.told, NoteAsked::kNothing);
  Answer(server, Ask(server, "stored once the lock is free"));
  EXPECT_EQ(asked_.back().told, NoteAsked::kStored) << asked_.back().reply;

  // Stopped while it waits for a lock another program holds, and let go on
  // once that program is done: stored or refused, and told which.
  {
    testsupport::WriteLockHolder holder(db(), {"hold.py"});
    ASSERT_TRUE(holder.Held());
    NoteAsked& starved = Ask(server, "starved while it waits");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Sleeping(server.pid()); }));
    server.Signal(SIGSTOP);
    holder.Release();
    server.Signal(SIGCONT);
    Answer(server, starved);
    EXPECT_NE(starved.told, NoteAsked::kNothing);
  }

  // Killed while it waits: no answer, no note.
  {
    testsupport::WriteLockHolder holder(db(), {"hold.py"});
    ASSERT_TRUE(holder.Held());
    Ask(server, "killed while it waits");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Sleeping(server.pid()); }));
    server.Signal(SIGKILL);
    Result ended = server.Wait();
    EXPECT_NE(ended.status, 0);
    // A bounded wait names the holder in its answer, not as it waits.
    EXPECT_THAT(ended.err, Not(HasSubstr("waiting for the archive's write lock"))) << ended.err;
  }

  // Every note the client was told was stored is there, with its text;
  // every other one is not.
  for (const NoteAsked& n : asked_) {
    SCOPED_TRACE(n.text + " -> " + n.reply);
    const std::string held =
        QueryText(db(), fmt::format("SELECT COUNT(*) FROM messages WHERE text = '{}'", n.text));
    EXPECT_EQ(held, n.told == NoteAsked::kStored ? "1" : "0");
  }
}

}  // namespace
}  // namespace strovia::e2e
