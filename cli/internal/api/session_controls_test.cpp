#include "cli/internal/api/session_controls.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/server.h"
#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/machine/identity.h"
#include "core/store/sqlite/store_testing.h"
#include "tests/support/wait.h"

namespace strovia::api {
namespace {

using sqlite::testing::ReadFile;
using sqlite::testing::TempDir;

constexpr const char* kHere = "machine_here";
constexpr const char* kUUID = "0199a0b1-2c3d-7e4f-8a9b-0c1d2e3f4a5b";

class SessionControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    data_ = root_ + "/data";
    project_ = root_ + "/proj it's";
    ASSERT_TRUE(base::MkdirAll(project_).has_value());
    machine::Identity id{kHere, "laptop", "host", base::Time::Unix(1767348000)};
    ASSERT_TRUE(machine::Save(machine::Path(data_), id).has_value());
    server_.DataDir = data_;

    transcript_ = Write("claude.jsonl", "{}\n");
    rollout_meta_ =
        Write("rollout-meta.jsonl", std::string(R"({"type":"session_meta","payload":{"id":")") +
                                        kUUID + "\"}}\n{\"type\":\"other\"}\n");
    rollout_plain_ = Write("rollout-plain.jsonl", "{\"type\":\"event_msg\"}\n");
    hermes_db_ = MakeDatabase("hermes.db", "sessions", "h-1");
    opencode_db_ = MakeDatabase("opencode.db", "session", "ses_1");
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = root_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, text).has_value());
    return path;
  }

  std::string MakeDatabase(const std::string& name, const std::string& table,
                           const std::string& id) {
    std::string path = root_ + "/" + name;
    auto db = sql::Connection::Open(path);
    EXPECT_TRUE(db.has_value());
    if (!db) return path;
    EXPECT_TRUE(db->Exec("CREATE TABLE " + table + " (id TEXT PRIMARY KEY)").has_value());
    EXPECT_TRUE(db->Exec("INSERT INTO " + table + " VALUES ('" + id + "')").has_value());
    EXPECT_TRUE(db->Close().has_value());
    return path;
  }

  schema::Session Session(std::string type, std::string source_id, std::string source_path,
                          std::string project = "") {
    schema::Session s;
    s.ID = "s1";
    s.SourceType = std::move(type);
    s.SourceSessionID = std::move(source_id);
    s.MachineID = kHere;
    s.Status = "active";
    s.ProjectPath = std::move(project);
    s.Metadata["source_path"] = std::move(source_path);
    return s;
  }

  // The controls as the session detail writes them; "absent" for none.
  std::string Controls(const schema::Session& s) {
    auto controls = sessionControls(base::Context::Background(), server_, s);
    if (!controls) return "absent";
    auto text = json::Marshal(*controls);
    return text ? *text : text.error().message();
  }

  TempDir dir_;
  Server server_;
  std::string root_, data_, project_, transcript_, rollout_meta_, rollout_plain_, hermes_db_,
      opencode_db_;
};

std::string Json(const std::string& command, const std::string& thread = "",
                 const std::string& reason = "") {
  sessionControlsDTO d{command,
                       command.empty() && thread.empty() && reason.empty() ? "" : "sh / zsh / bash",
                       thread, reason};
  return *json::Marshal(d);
}
std::string Reason(std::string_view reason) {
  return *json::Marshal(sessionControlsDTO{"", "", "", std::string(reason)});
}

TEST_F(SessionControlsTest, CommandsAndReasons) {
  const std::string quoted_project = "'" + root_ + "/proj it'\"'\"'s'";
  schema::Session other_machine = Session("claude_code", "abc", transcript_, project_);
  other_machine.MachineID = "machine_elsewhere";
  schema::Session deleted = Session("claude_code", "abc", transcript_);
  deleted.Status = "source_deleted";
  schema::Session no_machine = Session("claude_code", "abc", transcript_);
  no_machine.MachineID = "";

  struct Case {
    std::string name;
    schema::Session session;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"claude with project", Session("claude_code", "abc-123_x", transcript_, project_),
       Json("cd " + quoted_project + " && claude --resume 'abc-123_x'")},
      {"no project path: no cd", Session("claude_code", "abc", transcript_),
       Json("claude --resume 'abc'")},
      {"no machine id skips the check", no_machine, Json("claude --resume 'abc'")},
      {"cursor", Session("cursor", "abc", transcript_), "absent"},
      {"cline", Session("cline", "abc", transcript_), "absent"},
      {"conductor", Session("conductor", "abc", transcript_), "absent"},
      {"t3 code", Session("t3_code", "abc", transcript_), "absent"},
      {"other machine", other_machine, Reason(kReasonOtherMachine)},
      {"source deleted though the file exists", deleted, Reason(kReasonSourceGone)},
      {"relative source path", Session("claude_code", "abc", "claude.jsonl"),
       Reason(kReasonSourceGone)},
      {"missing source", Session("claude_code", "abc", root_ + "/gone.jsonl"),
       Reason(kReasonSourceGone)},
      {"source is a directory", Session("claude_code", "abc", project_), Reason(kReasonSourceGone)},
      {"no source path", Session("claude_code", "abc", ""), Reason(kReasonSourceGone)},
      {"id beginning with -", Session("claude_code", "-rf", transcript_),
       Reason(kReasonNoIdentifier)},
      {"id with /", Session("claude_code", "a/b", transcript_), Reason(kReasonNoIdentifier)},
      {"empty id", Session("claude_code", "", transcript_), Reason(kReasonNoIdentifier)},
      {"codex session_meta", Session("codex", "whatever", rollout_meta_),
       Json(std::string("codex resume '") + kUUID + "'", kUUID)},
      {"codex rollout name",
       Session("codex", std::string("rollout-2025-03-01T10-00-00-") + kUUID, rollout_plain_),
       Json(std::string("codex resume '") + kUUID + "'", kUUID)},
      {"codex without a thread id", Session("codex", "rollout-short", rollout_plain_),
       Reason(kReasonNoIdentifier)},
      {"codex project gone", Session("codex", "x", rollout_meta_, root_ + "/deleted"),
       Json("", kUUID, std::string(kReasonProjectGone))},
      {"relative project", Session("claude_code", "abc", transcript_, "proj"),
       Json("", "", std::string(kReasonProjectGone))},
      {"pi names the file", Session("pi", "abc", transcript_),
       Json("pi --session '" + transcript_ + "'")},
      {"hermes present", Session("hermes", "h-1", hermes_db_), Json("hermes --resume 'h-1'")},
      {"hermes missing", Session("hermes", "h-2", hermes_db_), Reason(kReasonNotInDatabase)},
      {"hermes not a database", Session("hermes", "h-1", transcript_),
       Reason(kReasonNotInDatabase)},
      {"opencode present", Session("opencode", "ses_1", opencode_db_),
       Json("opencode --session 'ses_1'")},
      {"opencode in the wrong table", Session("opencode", "h-1", hermes_db_),
       Reason(kReasonNotInDatabase)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Controls(c.session), c.want);
  }
}

TEST_F(SessionControlsTest, WithoutMachineIdentityASessionOfAMachineIsRefused) {
  server_.DataDir = root_ + "/empty-data";
  EXPECT_EQ(Controls(Session("claude_code", "abc", transcript_)), Reason(kReasonOtherMachine));
  // Looking did not create an identity.
  EXPECT_FALSE(base::Stat(machine::Path(root_ + "/empty-data")).has_value());
}

TEST_F(SessionControlsTest, TheAgentsDatabaseIsNotModified) {
  const std::string before = ReadFile(hermes_db_);
  EXPECT_EQ(Controls(Session("hermes", "h-2", hermes_db_)), Reason(kReasonNotInDatabase));
  EXPECT_EQ(ReadFile(hermes_db_), before);
  EXPECT_FALSE(base::Stat(hermes_db_ + "-wal").has_value());
  // A lookup never creates a missing database.
  EXPECT_FALSE(
      nativeSessionExists(base::Context::Background(), root_ + "/none.db", "sessions", "x"));
  EXPECT_FALSE(base::Stat(root_ + "/none.db").has_value());
  // A database another process holds locked counts as not containing it, at once.
  {
    auto holder = sql::Connection::Open(hermes_db_);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(holder->Exec("BEGIN EXCLUSIVE").has_value());
    // A lookup that waited for the lock would sleep in SQLite's busy
    // handler, where the watcher would find its thread.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool found = true;
    std::thread lookup([&] {
      tid = ::gettid();
      found = nativeSessionExists(base::Context::Background(), hermes_db_, "sessions", "h-1");
      done = true;
    });
    bool slept = false;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      if (tid != 0 && !done && testsupport::Sleeping(tid)) slept = true;
      return done.load();
    }));
    lookup.join();
    EXPECT_FALSE(found);
    EXPECT_FALSE(slept) << "the lookup waited for the lock";
    ASSERT_TRUE(holder->Exec("ROLLBACK").has_value());
  }
  EXPECT_TRUE(nativeSessionExists(base::Context::Background(), hermes_db_, "sessions", "h-1"));
  // Only the two fixed table names reach the SQL text.
  EXPECT_FALSE(nativeSessionExists(base::Context::Background(), hermes_db_, "sessions--", "h-1"));
}

TEST(QuoteResumeArgumentTest, Quoting) {
  struct Case {
    std::string text, os, want;
  };
  const std::vector<Case> cases = {
      {"abc", "linux", "'abc'"},
      {"it's", "darwin", "'it'\"'\"'s'"},
      {"$(rm -rf ~) `x` \"y\"", "linux", "'$(rm -rf ~) `x` \"y\"'"},
      {"", "linux", "''"},
      {"it's", "windows", "'it''s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " on " + c.os);
    EXPECT_EQ(quoteResumeArgument(c.text, c.os), c.want);
  }
}

TEST(CodexResumeIDTest, SourcesOfTheThreadID) {
  TempDir dir;
  const std::string upper = "0199A0B1-2C3D-7E4F-8A9B-0C1D2E3F4A5B";
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir.path() + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, text).has_value());
    return path;
  };
  struct Case {
    std::string name, path, source_id, want;
  };
  const std::vector<Case> cases = {
      {"meta wins over the source id",
       write("a", std::string(R"({"type":"session_meta","payload":{"id":")") + kUUID + "\"}}\n"),
       upper, kUUID},
      {"meta id not a uuid", write("b", R"({"type":"session_meta","payload":{"id":"nope"}})"),
       upper, upper},
      {"other first record",
       write("c", std::string(R"({"type":"turn","payload":{"id":")") + kUUID + "\"}}"),
       "rollout-2025-01-01T00-00-00-" + upper, upper},
      {"payload of the wrong type", write("d", R"({"type":"session_meta","payload":"x"})"), kUUID,
       kUUID},
      {"missing file", dir.path() + "/none", "rollout-" + std::string(kUUID).substr(1), ""},
      {"short rollout name", dir.path() + "/none", "rollout-x", ""},
      {"not a uuid", dir.path() + "/none", "abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codexResumeID(c.path, c.source_id), c.want);
  }
}

}  // namespace
}  // namespace strovia::api
