// A scratch machine for the uploader's tests: a data directory with cloud
// sync on for source artifacts and the upload consent recorded, an archive,
// one source root per agent kind the uploader handles, the cloud stand-in
// with a login of this machine, and a clock the test moves by hand (the
// stand-in reads the same one, so signed URLs expire in test time).
//
// The agents' files are written by the helpers below and imported with the
// real importer, so the archive holds the sessions a capture pass would.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/planner_testing.h"
#include "core/artifactsync/uploader.h"
#include "core/artifactsync/uploader_internal.h"
#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/base/sql/sql.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/importer/importer.h"
#include "core/parsers/opencode/tables_testing.h"
#include "core/parsers/t3code/tables_testing.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"
#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace strovia::artifactsync::internal::testing {

// The smallest tables each agent database needs for one session "one" with
// one user message.
inline constexpr const char* kHermesDB = R"(
CREATE TABLE sessions (id, source TEXT, user_id TEXT, model TEXT, started_at REAL, ended_at REAL, cwd TEXT,
  git_branch TEXT, git_repo_root TEXT, title TEXT, display_name TEXT, archived INTEGER, end_reason TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, tool_call_id TEXT,
  tool_calls TEXT, tool_name TEXT, timestamp, finish_reason TEXT, reasoning TEXT, active);
INSERT INTO sessions VALUES ('one', 'cli', 'u1', 'gpt', 1767340000, NULL, '/work/app', 'main', NULL, 'Hermes one',
  NULL, 0, NULL);
INSERT INTO messages VALUES (1, 'one', 'user', 'list files', NULL, NULL, NULL, 1767340001, NULL, NULL, NULL);
)";

// The ids tie the four rows together: message m1 names session one, which names workspace w1,
// which names repository r1, so a changed id must change in the row that refers to it too. The
// inserts give no column lists, so each VALUES list must keep the order and count of the columns
// in its CREATE TABLE.
inline constexpr const char* kConductorDB = R"(
CREATE TABLE repos (id TEXT PRIMARY KEY, remote_url TEXT, name TEXT, default_branch TEXT, root_path TEXT,
  created_at TEXT, updated_at TEXT, storage_version INTEGER, hidden INTEGER);
CREATE TABLE workspaces (id TEXT PRIMARY KEY, repository_id TEXT, directory_name TEXT, branch TEXT,
  created_at TEXT, updated_at TEXT, state TEXT, workspace_path TEXT, workspace_name TEXT, user_set_branch_name TEXT);
CREATE TABLE sessions (id TEXT PRIMARY KEY, workspace_id TEXT, status TEXT, created_at TEXT, updated_at TEXT,
  last_user_message_at TEXT, model TEXT, permission_mode TEXT, is_hidden INTEGER, agent_type TEXT, title TEXT,
  claude_session_id TEXT);
CREATE TABLE session_messages (id TEXT PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, full_message TEXT,
  created_at TEXT, sent_at TEXT, cancelled_at TEXT, model TEXT, sdk_message_id TEXT, turn_id TEXT,
  queue_order INTEGER);
INSERT INTO repos VALUES ('r1', 'git@example.com:me/app.git', 'app', 'main', '/src/app', '2026-01-01 09:00:00',
  NULL, 2, 0);
INSERT INTO workspaces VALUES ('w1', 'r1', 'feature', 'feature-x', '2026-01-01 09:00:00', NULL, 'active', NULL,
  'Feature X', NULL);
INSERT INTO sessions VALUES ('one', 'w1', 'idle', '2026-01-01 10:00:00', '2026-01-01 10:05:00', NULL, 'opus',
  'default', 0, 'claude', 'Fix the build', NULL);
INSERT INTO session_messages VALUES ('m1', 'one', 'user', 'please fix', NULL, '2026-01-01 10:01:00',
  '2026-01-01 10:01:00', NULL, NULL, NULL, 't1', 1);
)";

// The macro must expand to a string literal, because the compiler joins it with the raw string
// that follows; its SQL therefore runs ahead of the inserts. Thread one refers to project p1 and
// message m1 to thread one by id.
inline constexpr const char* kT3CodeDB = STROVIA_T3CODE_TABLES_SQL R"(
INSERT INTO projection_projects VALUES ('p1', 'Web App', '/src/web', 'gpt-5', '[]', '2026-01-01T09:00:00Z',
  '2026-01-01T09:00:00Z', NULL);
INSERT INTO projection_threads VALUES ('one', 'p1', 'Fix the login', 'gpt-5', 'main', NULL, NULL,
  '2026-01-01T10:00:00Z', '2026-01-01T10:05:00Z', NULL, NULL, NULL, NULL);
INSERT INTO projection_thread_messages VALUES ('m1', 'one', 'turn-1', 'user', 'please fix login', NULL, 0,
  '2026-01-01T10:01:00Z', '2026-01-01T10:01:00Z');
)";

// The project and session rows name their columns, while the message and part rows depend on the
// column order of the macro's tables. Times are in milliseconds here: 1767340000000 is the moment
// that kHermesDB writes as 1767340000 seconds.
inline constexpr const char* kOpenCodeDB = STROVIA_OPENCODE_TABLES_SQL R"(
INSERT INTO project (id, worktree, name, time_created) VALUES ('p1', '/src/app', 'app', 1767340000000);
INSERT INTO session (id, project_id, directory, title, version, time_created, time_updated)
  VALUES ('one', 'p1', '/src/app', 'Open one', '1.0.0', 1767340000000, 1767340100000);
INSERT INTO message VALUES ('m1', 'one', 1767340001000, 1767340001000, '{"role":"user"}');
INSERT INTO part VALUES ('pt1', 'm1', 'one', 1767340001000, 1767340001000, '{"type":"text","text":"hello"}');
)";

// A test adds agent files with the Add helpers, which write and import them, runs uploader code on
// MakeConfig or MakeState, and then reads the outcome through the ledger helpers. The ASSERT
// macros in the void helpers leave only that helper, so the test body runs on after such a
// failure.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    data_dir_ = dir_ + "/data";
    // The kind serves as the directory name, as the key into roots_ and as the first field of the
    // source entry. The Add helpers look their root up by the same string, so a new kind has to be
    // added here before a helper can use it.
    for (const char* kind : {"codex", "cline", "opencode", "hermes", "t3_code", "conductor"}) {
      roots_[kind] = dir_ + "/" + kind;
      std::filesystem::create_directories(roots_[kind]);
      sources_.push_back({kind, roots_[kind], "", "", ""});
    }
    auto store = sqlite::Store::Open(data_dir_ + "/strovia.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    EnableSync({"source_artifacts"});
    ASSERT_TRUE(consent::Save(
        data_dir_,
        consent::Record{
            .Version = 1, .ConsentedAt = base::Time::Unix(1767340000), .SourceRoots = {dir_}}));

    fakes::Options options;
    options.clock = &clock_;
    cloud_ = std::make_unique<fakes::testing::Running>(options);
    // The login is issued for kMachine, the id that MakeConfig and Import use as well, so token,
    // configuration and archived sessions agree on the machine.
    token_ = (*cloud_)->IssueToken(fakes::kDefaultAccount, kMachine);
  }

  void TearDown() override {
    cloud_.reset();
    store_.reset();
  }

  // The state is loaded again after the migration step because Enable works from the current
  // state. A test may call this again with other classes to change what is synced.
  void EnableSync(const std::vector<std::string>& classes) {
    auto state = cloudsync::EnsureDisabledMigration(data_dir_, false);
    ASSERT_TRUE(state) << state.error().message();
    auto current = cloudsync::Load(data_dir_);
    ASSERT_TRUE(current);
    ASSERT_TRUE(cloudsync::Enable(data_dir_, *current, {}, classes));
  }
  void DisableSync() {
    // The state is read afresh instead of being kept from EnableSync, so the change starts from
    // what is on disk now.
    auto current = cloudsync::Load(data_dir_);
    ASSERT_TRUE(current);
    ASSERT_TRUE(cloudsync::Disable(data_dir_, *current));
  }

  // Each call builds a new configuration from the fixture's present members, so a test that alters
  // sources_ or token_ must do so before the call. The store and the clock are lent as plain
  // pointers, so the result must not be used after TearDown.
  Config MakeConfig() {
    Config c;
    c.Store = store_.get();
    c.DataDir = data_dir_;
    c.Sources = sources_;
    c.MachineID = kMachine;
    c.Endpoint = cloud().base_url();
    c.Token = token_;
    c.Now = &clock_;
    // The path is ignored and the answer is always 2^40, so results do not depend on how full the
    // disk under the test is. A test about low space replaces this function in its own copy.
    c.FreeSpace = [](std::string_view) { return std::optional<int64_t>(int64_t{1} << 40); };
    return c;
  }
  // The uploader's state as a drain leaves it, for tests of single steps.
  uploaderState MakeState() {
    uploaderState s;
    // The configuration passes through withDefaults here because a single step called directly
    // gets the state as it is; the other fields keep their initial values.
    s.config = withDefaults(MakeConfig());
    return s;
  }

  fakes::CloudStandin& cloud() { return **cloud_; }

  // Writes the file, its modification time moved on so that every write
  // changes its watermark.
  void Write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      // The inner block closes the stream before the time is set. Were it still open, the buffered
      // bytes would reach the file afterwards and the system would replace the chosen time with
      // the present one.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    // The counter is raised before use: the first write gets 1767300001 and the second 1767300002,
    // even if both happen within the same real second.
    SetMtime(path, ++mtime_);
  }
  void SetMtime(const std::string& path, int64_t sec) {
    // The first entry is the access time and the second the modification time, both with zero
    // nanoseconds, so the stamp is exactly the whole second asked for.
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void RunSQL(const std::string& path, const char* sql) {
    // The connection is local to this call and gone when it returns, which lets AddDatabase stamp
    // the file after the last write.
    auto db = sql::Connection::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto done = db->Exec(sql);
    ASSERT_TRUE(done) << done.error().message();
  }

  // Imports one source file (or database) into the archive as a capture
  // pass would.
  void Import(const std::string& type, const std::string& path) {
    importer::ImportOptions o;
    o.SourceType = type;
    o.Path = path;
    o.MachineID = kMachine;
    auto imported = importer::ImportFile(base::Context::Background(), store_.get(), o);
    ASSERT_TRUE(imported) << type << " " << path << ": " << imported.error().message();
    // An import that succeeds but finds no session is a failure too; otherwise a mistake in a
    // sample file would leave the archive empty and the test would check nothing.
    ASSERT_GE(imported->Sessions, 1) << path;
  }

  // ---- the agents' files ----

  std::string AddTranscript(const std::string& name, const std::string& bytes) {
    // The name is relative to the codex root and may contain directories, since Write creates
    // them. Calling this again with the same name replaces the content under a later modification
    // time and imports it again, which models a transcript that changed.
    const std::string path = roots_["codex"] + "/" + name;
    Write(path, bytes);
    Import("codex", path);
    return path;
  }
  // A Cline task of the older layout with its record in the shared history.
  std::string AddClineTask(const std::string& id, const std::string& text = "Add a README") {
    // The id and the text are pasted into JSON without escaping, so they must hold no quotes,
    // backslashes or control characters. The shared history is rewritten whole, so after two calls
    // it lists only the second task.
    const std::string task = roots_["cline"] + "/tasks/" + id;
    const std::string conversation = task + "/api_conversation_history.json";
    Write(conversation,
          R"([{"role":"user","content":[{"type":"text","text":")" + text + R"("}]}])");
    Write(task + "/ui_messages.json",
          R"([{"ts":1767340000000,"type":"say","say":"text","text":")" + text + R"("}])");
    Write(roots_["cline"] + "/state/taskHistory.json",
          R"([{"id":")" + id + R"(","ts":1767340000000,"task":")" + text + R"("}])");
    // The import comes last so that the importer sees the task with all three files in place.
    Import("cline", conversation);
    return conversation;
  }
  std::string AddOpenCodeLegacySession() {
    // The ids are also path parts: the message lies in a directory named after session legacy1 and
    // its text part in one named after message m1. Changing an id means changing the path with it.
    // The times in these files are in seconds.
    const std::string storage = roots_["opencode"] + "/storage";
    Write(
        storage + "/session/p1/legacy1.json",
        R"({"id":"legacy1","title":"Legacy","time":{"created":1767340000,"updated":1767340500}})");
    Write(storage + "/message/legacy1/m1.json",
          R"({"id":"m1","role":"user","time":{"created":1767340100}})");
    Write(storage + "/part/m1/a.json", R"({"type":"text","text":"hello legacy"})");
    const std::string info = storage + "/session/p1/legacy1.json";
    Import("opencode", info);
    return info;
  }
  // The database of an agent in its root, with the one session of `sql`.
  std::string AddDatabase(const std::string& type, const char* sql) {
    static const std::map<std::string, std::string> kFile = {{"hermes", "state.db"},
                                                             {"conductor", "conductor.db"},
                                                             {"t3_code", "state.sqlite"},
                                                             {"opencode", "opencode.db"}};
    // A type without an entry in the table makes at() throw, so a codex or cline source cannot be
    // added this way.
    const std::string path = roots_[type] + "/" + kFile.at(type);
    // kHermesDB and kConductorDB use plain CREATE TABLE, so running either a second time on the
    // same file fails; later changes to the database go through RunSQL with statements of their
    // own.
    RunSQL(path, sql);
    // SQLite wrote this file, not Write, so the time is set by hand from the same counter to keep
    // the stamps rising across both ways of writing.
    SetMtime(path, ++mtime_);
    Import(type, path);
    return path;
  }

  // ---- the ledger ----

  std::map<std::string, sqlite::ArtifactUpload> Ledger() {
    std::map<std::string, sqlite::ArtifactUpload> out;
    // The function returns a value, so a fatal assertion cannot be used here: a failed read is
    // recorded as a test failure and yields an empty map.
    auto rows = sqlite::ListArtifactUploads(*store_);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (auto& r : *rows) out.emplace(r.ID, r);
    }
    return out;
  }
  // The jobs of one source file, by generation.
  std::vector<sqlite::ArtifactUpload> JobsOf(const std::string& type, const std::string& path) {
    std::vector<sqlite::ArtifactUpload> out;
    // The identity is computed from type and path, so both must be spelled as they were for the
    // import; a mismatch gives an empty list, not an error.
    const std::string source_id = sourceIdentity(type, path);
    for (auto& [id, job] : Ledger()) {
      if (job.SourceID == source_id) out.push_back(job);
    }
    // The map yields jobs in the order of their ids, which says nothing about age; after sorting,
    // front() has the lowest generation and back() the highest.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.Generation < b.Generation; });
    return out;
  }
  sqlite::ArtifactUpload Job(const std::string& id) {
    auto got = sqlite::GetArtifactUpload(*store_, id);
    EXPECT_TRUE(got) << got.error().message();
    // After a failed lookup the caller gets a default job, so its next checks run on empty fields
    // while the test is already marked as failed.
    return got.value_or(sqlite::ArtifactUpload{});
  }
  // This writes a row directly, so a test can start from a chosen ledger state, for instance a job
  // taken from Job() with a field altered, without running a drain.
  void Put(const sqlite::ArtifactUpload& job) {
    ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, job));
  }

  testsupport::TempDir tmp_;
  std::string dir_, data_dir_;
  std::map<std::string, std::string> roots_;
  std::vector<capture::SourceConfig> sources_;
  std::unique_ptr<sqlite::Store> store_;
  // This must stay declared ahead of cloud_, which holds its address.
  testsupport::FakeClock clock_;
  std::unique_ptr<fakes::testing::Running> cloud_;
  std::string token_;
  // This is the last stamp given out, raised by Write and AddDatabase and not by a direct
  // SetMtime.
  int64_t mtime_ = 1767300000;
  const base::Context ctx_ = base::Context::Background();
};

}  // namespace strovia::artifactsync::internal::testing
