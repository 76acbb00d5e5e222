// A user moves to a new machine: machine A captures a home that holds every
// kind of source capture reads (Claude Code with a sub-agent and a project
// memory, Codex with a title and a memory, Cline in both layouts, a Cursor
// export, Pi, Hermes, Conductor, OpenCode's database and its older storage,
// T3 Code) and backs it up with the daemon; machine B restores the whole
// backup, also after a restore killed midway and one that ran out of disk,
// and holds every session of A as A holds it.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/risk_events.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kTreeDir = std::string(STROVIA_TESTDATA_DIR) + "/../../..";

// Above any file the archive of B grows to (its write-ahead log included,
// which SQLite lets grow to about 4 MiB), and below the one large
// transcript: a file-size limit between the two lets the archive be written
// and stops that transcript's download.
constexpr int64_t kFileSizeLimit = 6 << 20;
constexpr int64_t kLargeTranscript = 8 << 20;

std::string TreeFixture(const std::string& rel) {
  auto text = base::ReadFile(kTreeDir + "/" + rel);
  EXPECT_TRUE(text.has_value()) << rel;
  return text.value_or("");
}

void WriteSource(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFile(path, bytes).has_value()) << path;
}

void MakeAgentDatabase(const std::string& path, const std::string& sql) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  char* problem = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &problem);
  const std::string said = problem != nullptr ? problem : "";
  sqlite3_free(problem);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << path << ": " << said;
}

// Writes every agent's sources into A's home and names each source for
// capture (Cursor has no default place, Conductor's is a macOS one).
void WriteEveryAgent(ScratchMachine& a) {
  const std::string home = a.home();
  const std::string sample = "scripts/sample-home/";
  for (const char* rel :
       {".claude/projects/-home-dev-billing/5b0c7e2a-3f4d-4e8a-9c1b-2d6f8a0e4c11.jsonl",
        ".claude/projects/-home-dev-billing/5b0c7e2a-3f4d-4e8a-9c1b-2d6f8a0e4c11/subagents/"
        "agent-a7c41f2.jsonl",
        ".codex/session_index.jsonl",
        ".codex/sessions/2026/03/02/rollout-2026-03-02T10-15-00-0195b2c3-d4e5-7f60-8a1b-"
        "2c3d4e5f6a7b.jsonl",
        ".cline/data/sessions/1772445600000/1772445600000.json",
        ".cline/data/sessions/1772445600000/1772445600000.messages.json",
        ".pi/agent/sessions/--home-dev-billing--/"
        "2026-03-03T08-00-00-000Z_7d1e4b90-2a6c-4f3e-8b5d-9c0a1e2f3b4c.jsonl"}) {
    WriteSource(home + "/" + rel, TreeFixture(sample + rel));
  }
  // A session with a title record carrying much that the parser passes
  // over: large as a source, small in the archive.
  WriteSource(
      home + "/.claude/projects/-home-dev-api/6c1d8f3b-4e5a-4f9b-8d2c-3e7a9b0c1d22.jsonl",
      R"({"type":"custom-title","customTitle":"Bulky session","sessionId":"6c1d8f3b-4e5a-4f9b-8d2c-3e7a9b0c1d22","padding":")" +
          std::string(kLargeTranscript, 'x') +
          R"("})"
          "\n" +
          TwoTurnClaudeTranscript("6c1d8f3b-4e5a-4f9b-8d2c-3e7a9b0c1d22", "Trim the bulky fixture",
                                  "Trimmed."));
  WriteSource(
      home + "/.claude/projects/-home-dev-billing/memory/MEMORY.md",
      "# Billing service notes\n\nInvoices are released by the nightly job; never run it by "
      "hand.\n");
  WriteSource(
      home + "/.codex/memories/release.md",
      "---\nname: Release checklist\n---\nTag the release only after the changelog is merged.\n");
  const std::string legacy = "core/parsers/cline/testdata/legacy/data/";
  for (const char* rel : {"tasks/1731234567890/api_conversation_history.json",
                          "tasks/1731234567890/ui_messages.json", "state/taskHistory.json"}) {
    WriteSource(home + "/.cline/data/" + rel, TreeFixture(legacy + rel));
  }
  WriteSource(home + "/cursor-exports/export.json",
              TreeFixture("core/parsers/cursor/testdata/export.json"));
  MakeAgentDatabase(home + "/.local/share/opencode/opencode.db",
                    TreeFixture(sample + ".local/share/opencode/opencode.sql"));
  const std::string storage = home + "/.local/share/opencode/storage";
  WriteSource(storage + "/project/p1.json", R"({"id":"p1","worktree":"/work/app"})");
  WriteSource(
      storage + "/session/p1/s1.json",
      R"({"id":"s1","title":"Speed up startup","version":"0.3.1","time":{"created":1700000000,"updated":1700000500000}})");
  WriteSource(
      storage + "/message/s1/m1.json",
      R"({"id":"m1","role":"user","time":{"created":1700000100},"parts":[{"type":"text","text":"profile the startup path"}]})");
  WriteSource(storage + "/message/s1/m2.json",
              R"({"id":"m2","role":"assistant","time":{"created":1700000200}})");
  WriteSource(storage + "/part/m2/a.json",
              R"({"type":"text","text":"Startup now lazy-loads plugins."})");
  MakeAgentDatabase(home + "/.hermes/state.db", TreeFixture("tests/fuzz/seeds/hermes/fixture.sql"));
  const std::string conductor = home + "/Library/Application Support/com.conductor.app";
  MakeAgentDatabase(conductor + "/conductor.db",
                    TreeFixture("tests/fuzz/seeds/conductor/fixture.sql"));
  MakeAgentDatabase(home + "/.t3/userdata/state.sqlite",
                    TreeFixture("tests/fuzz/seeds/t3code/fixture.sql"));

  const std::vector<std::pair<std::string, std::string>> sources = {
      {"claude_code", home + "/.claude/projects"},
      {"codex", home + "/.codex/sessions"},
      {"codex", home + "/.codex/memories"},
      {"cline", home + "/.cline/data"},
      {"cursor", home + "/cursor-exports"},
      {"pi", home + "/.pi/agent/sessions"},
      {"opencode", home + "/.local/share/opencode"},
      {"hermes", home + "/.hermes/state.db"},
      {"conductor", conductor},
      {"t3_code", home + "/.t3/userdata/state.sqlite"}};
  for (const auto& [type, root] : sources) {
    Result r = a.Run({"sources", "set", type, "--path", root});
    ASSERT_EQ(r.status, 0) << type << ": " << r.out << r.err;
  }
}

// Daemon passes until the uploader has nothing left on its way and a pass
// backs nothing more up (a pass begins only a few database projections).
// False when this build's daemon does not back sources up.
bool BackUpEveryAgent(ScratchMachine& a) {
  const std::regex& settled = SettledBackupLine();
  std::string verified;
  for (int pass = 0; pass < 24; ++pass) {
    Result r = a.Run({"daemon", "start", "--once"});
    EXPECT_EQ(r.status, 0) << "pass " << pass << ":\n" << r.out << r.err;
    if (r.out.find("artifact backup: ") == std::string::npos) return false;
    std::smatch m;
    if (!std::regex_search(r.out, m, settled)) continue;
    if (m[1] == verified) return true;
    verified = m[1];
  }
  ADD_FAILURE() << "uploads never settled";
  return true;
}

// A session as a user sees it on either machine: its title and counts, its
// messages in order, its events and its chunks. Where the source file lay
// and when it was read are not in it.
using Sessions = std::map<std::string, std::string>;

Sessions SessionsAsSeen(const std::string& data_dir) {
  Sessions out;
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return out;
  sqlite::Store& s = **store;
  for (const schema::Session& session : s.ListSessions().value_or(std::vector<schema::Session>{})) {
    std::string& text = out[session.ID];
    const bool memory = session.Metadata.contains("memory_path");
    // Two things capture reads from files beside the source, which the
    // backup does not carry: a Codex thread's title (Codex's session index)
    // and a Claude Code memory's project (the project's transcripts).
    const bool title_beside = session.SourceType == "codex" && !memory;
    const bool project_beside = session.SourceType == "claude_code" && memory;
    text += fmt::format("{} {} title={} project={} messages={} events={}\n", session.SourceType,
                        session.SourceSessionID, title_beside ? "(beside)" : session.Title,
                        project_beside ? "(beside)" : session.ProjectPath, session.MessageCount,
                        session.EventCount);
    for (const schema::Message& m :
         s.ListMessages(session.ID).value_or(std::vector<schema::Message>{}))
      text += fmt::format("message {} {} {} {}\n", m.ID, m.Seq, m.Role, m.Text);
    for (const schema::Event& e :
         sqlite::ListSessionEventsAsStored(s, session.ID).value_or(std::vector<schema::Event>{}))
      text += fmt::format("event {} {} {} {} {} {}\n", e.ID, e.Type, e.Command, e.FilePath, e.Text,
                          e.Risk);
    for (const schema::Chunk& c :
         sqlite::ListChunks(s, session.ID, 1 << 20).value_or(std::vector<schema::Chunk>{}))
      text += fmt::format("chunk {} {} {}-{} {}\n", c.ID, c.Type, c.MsgStart, c.MsgEnd, c.Text);
  }
  return out;
}

void ExpectSameAsA(const Sessions& got, const Sessions& want) {
  for (const auto& [id, text] : want) {
    auto it = got.find(id);
    if (it == got.end()) {
      ADD_FAILURE() << "session " << id << " missing; A holds:\n" << text;
    } else {
      EXPECT_EQ(it->second, text) << "session " << id;
    }
  }
  EXPECT_EQ(got.size(), want.size());
}

// One backup of A serves every case; each restores it on machines of its
// own.
class RestoreEveryAgentE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<CloudStandinProcess>(std::vector<std::string>{"--auto-approve"});
    a_ = std::make_unique<ScratchMachine>("a");
    WriteEveryAgent(*a_);
    a_->Login(*cloud_);
    Result enable = a_->Run({"sync", "enable", "--confirm"});
    ASSERT_EQ(enable.status, 0) << enable.out << enable.err;
    backs_up_ = BackUpEveryAgent(*a_);
    if (!backs_up_) return;
    on_a_ = SessionsAsSeen(a_->data());
    std::map<std::string, int> by_source;
    for (const auto& [id, text] : on_a_) ++by_source[text.substr(0, text.find(' '))];
    // Sessions of every agent, memories and the sub-agent among them.
    ASSERT_EQ(by_source.size(), 9u) << ::testing::PrintToString(by_source);
    ASSERT_GE(by_source["claude_code"], 4);
    ASSERT_GE(by_source["codex"], 2);
    ASSERT_GE(by_source["cline"], 2);
    ASSERT_GE(by_source["opencode"], 2);
    ready_ = true;
  }
  static void TearDownTestSuite() {
    a_.reset();
    cloud_.reset();
  }
  void SetUp() override {
    if (!backs_up_) GTEST_SKIP() << "daemon start --once does not back sources up in this build";
    ASSERT_TRUE(ready_) << "machine A's backup failed";
  }

  static inline std::unique_ptr<CloudStandinProcess> cloud_;
  static inline std::unique_ptr<ScratchMachine> a_;
  static inline Sessions on_a_;
  static inline bool backs_up_ = true;
  static inline bool ready_ = false;
};

TEST_F(RestoreEveryAgentE2E, TheSecondMachineHoldsEverySessionOfTheFirst) {
  ScratchMachine b("b");
  b.Login(*cloud_);
  Result restored = b.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(restored.err, "");
  auto counts = ResultCounts(restored.out);
  EXPECT_EQ(counts["sessions"], std::to_string(on_a_.size()));
  EXPECT_EQ(counts["downloaded"], counts["source_artifacts"]);
  EXPECT_EQ(counts["reused"], "0");
  EXPECT_EQ(counts["partial"], "false");
  ExpectSameAsA(SessionsAsSeen(b.data()), on_a_);

  // Nothing left to do: nothing is downloaded or applied again.
  Result again = b.Run({"restore"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  counts = ResultCounts(again.out);
  EXPECT_EQ(counts["downloaded"], "0");
  EXPECT_EQ(counts["sessions"], "0");
  EXPECT_EQ(counts["messages"], "0");
  EXPECT_EQ(counts["reused"], ResultCounts(restored.out)["source_artifacts"]);
  ExpectSameAsA(SessionsAsSeen(b.data()), on_a_);
}

// Two restores at once apply every session once between them, and each
// counts only what it applied itself.
TEST_F(RestoreEveryAgentE2E, TwoRestoresAtOnceCountOnlyTheirOwnWork) {
  ScratchMachine b("b");
  b.Login(*cloud_);
  std::vector<std::string> args = {"restore", "--data-dir", b.data()};
  Process first(args, b.env());
  Process second(args, b.env());
  Result one = first.Wait();
  Result two = second.Wait();
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  ASSERT_EQ(two.status, 0) << two.out << two.err;
  auto a = ResultCounts(one.out), c = ResultCounts(two.out);
  EXPECT_EQ(std::stoi(a["sessions"]) + std::stoi(c["sessions"]), static_cast<int>(on_a_.size()))
      << one.out << two.out;
  EXPECT_EQ(std::stoi(a["sessions"]) + std::stoi(a["skipped"]), static_cast<int>(on_a_.size()));
  EXPECT_EQ(std::stoi(c["sessions"]) + std::stoi(c["skipped"]), static_cast<int>(on_a_.size()));
  ExpectSameAsA(SessionsAsSeen(b.data()), on_a_);
}

// A restore killed in the middle of a session's write, or right after it:
// the next one completes the archive, applying nothing twice.
TEST_F(RestoreEveryAgentE2E, ARestoreKilledMidwayIsCompletedByTheNext) {
  for (const char* point : {"restore.group.after_import", "restore.group.after_commit"}) {
    SCOPED_TRACE(point);
    ScratchMachine b(std::string("b-") + point);
    b.Login(*cloud_);
    Env crashing = b.env();
    const std::string crash_dir = b.path(std::string("crash-") + point);
    crashing.Set("STROVIA_TEST_CRASH_POINT", point).Set("STROVIA_TEST_CRASH_DIR", crash_dir);
    {
      Process killed({"restore", "--data-dir", b.data()}, crashing);
      ASSERT_TRUE(testsupport::WaitUntil([&] { return *base::Exists(crash_dir + "/ready"); },
                                         std::chrono::seconds(120)))
          << "never reached " << point;
      killed.Signal(SIGKILL);
      killed.Wait();
    }
    Result again = b.Run({"restore"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    auto counts = ResultCounts(again.out);
    const int committed = std::string(point) == "restore.group.after_commit" ? 1 : 0;
    EXPECT_EQ(counts["sessions"], std::to_string(on_a_.size() - committed));
    EXPECT_EQ(counts["skipped"], std::to_string(committed));
    ExpectSameAsA(SessionsAsSeen(b.data()), on_a_);
  }
}

// The disk fills up while the restore downloads (a file-size limit on the
// process stands in for it): the restore says which file the disk refused
// and how to go on, doctor names the restore that stopped, and the next
// restore, with room again, completes.
TEST_F(RestoreEveryAgentE2E, ARestoreIntoAFullDiskSaysSoAndTheNextCompletes) {
  ScratchMachine b("b");
  b.Login(*cloud_);
  const std::string command = fmt::format("trap '' XFSZ; ulimit -f {}; exec \"$0\" \"$@\"",
                                          kFileSizeLimit / 512);  // blocks of 512 bytes
  Result full = RunProgram(
      "/bin/sh", {"-c", command, STROVIA_BINARY, "restore", "--data-dir", b.data()}, b.env());
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_THAT(full.err, HasSubstr(": local_write_failed: write " + b.data() + "/restore-staging/"));
  EXPECT_THAT(full.err, HasSubstr(": file too large; "));
  EXPECT_THAT(full.err, HasSubstr("run strovia restore again to resume the download\n"));
  EXPECT_THAT(full.err, ::testing::Not(HasSubstr("download_unavailable")));

  Result doctor = b.Run({"doctor"});
  EXPECT_THAT(doctor.out, MatchesRegex("(.|\n)*\nrestore: stopped \\(manifest [^ ]+ failed with "
                                       "local_write_failed\\); free space on this machine "
                                       "and run strovia restore again to resume it\n(.|\n)*"));

  Result again = b.Run({"restore"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(ResultCounts(again.out)["sessions"], std::to_string(on_a_.size()));
  ExpectSameAsA(SessionsAsSeen(b.data()), on_a_);
  doctor = b.Run({"doctor"});
  EXPECT_THAT(doctor.out, ::testing::Not(HasSubstr("restore: stopped")));
}

// A pull that cannot reach the cloud leaves an empty data directory empty.
TEST(PullE2E, APullThatCannotReachTheCloudCreatesNothing) {
  ScratchMachine b("b");
  ASSERT_TRUE(base::MkdirAll(b.data()).has_value());
  Result pulled = b.Run({"pull", "claude_code:s1", "--endpoint", "http://127.0.0.1:1", "--token",
                         "not-a-real-token"});
  EXPECT_EQ(pulled.status, 1) << pulled.out << pulled.err;
  EXPECT_THAT(pulled.err, HasSubstr("pull failed: session claude_code:s1: "));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(b.data()))
    left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

}  // namespace
}  // namespace strovia::e2e
