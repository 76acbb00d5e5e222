/*
 * Runs the whole T3 Code walk against SQLite files on disk and checks the sessions, messages,
 * events, offsets and errors that come out. The fixture creates a new database from the shared
 * schema for each test; tests that try several schemas build one file per case, so that no case
 * disturbs the next. WalkAll gathers the visited sessions and the final status, and both matter,
 * since a walk can deliver sessions and still end in an error. Broken or missing data is made with
 * plain SQL before the walk starts.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/parsers/t3code/t3code.h"
#include "core/parsers/t3code/t3code_testing.h"

namespace strovia::parsers::t3code {
namespace {

using dbwalk::testing::ReadFile;
using dbwalk::testing::RunSQL;
using dbwalk::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::RFC;
using testing::WalkAll;
using testing::Walked;

class T3CodeWalk : public ::testing::Test {
 protected:
  void SetUp() override { RunSQL(db_, testing::kSchema); }
  // dir_ has to stay ahead of db_, which is built from it: members are initialised in the order of
  // their declaration.
  TempDir dir_;
  std::string db_ = dir_.Join("state.sqlite");
};

// The values make a fallback visible: a session shows "/fallback" when neither its thread nor its
// project gives a path, and "main" when the thread's branch is blank.
ParseOptions Options() {
  ParseOptions o;
  o.AccountHint = "acct";
  o.MachineID = "machine_1";
  o.ProjectPath = "/fallback";
  o.RepoRemote = "git@example.com:me/web.git";
  o.Branch = "main";
  o.SeqBase = 10;  // not used by this reader
  o.EventBase = 5;
  return o;
}

TEST_F(T3CodeWalk, ThreadsInOrderWithSessionFields) {
  Walked w = WalkAll(db_, "", Options());
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  ASSERT_EQ(w.sessions.size(), 3u);

  const ParsedSession& p = w.sessions[0];
  EXPECT_EQ(p.RawPath, db_);
  EXPECT_EQ(p.ParserVersion, "t3-code-sqlite-v1");
  // Without a -wal file beside it, the offset is just the size of the database file.
  EXPECT_EQ(p.ParseOffset, static_cast<int64_t>(ReadFile(db_).size()));
  EXPECT_FALSE(p.PartialTail);
  ASSERT_NE(p.SourceSnapshot, nullptr);
  const schema::Session& s = p.Session;
  EXPECT_EQ(s.ID, "t3_code:t1");
  EXPECT_EQ(s.SourceType, "t3_code");
  EXPECT_EQ(s.SourceSessionID, "t1");
  EXPECT_EQ(s.AccountHint, "acct");
  EXPECT_EQ(s.MachineID, "machine_1");
  EXPECT_EQ(s.RepoRemote, "git@example.com:me/web.git");
  // The thread's worktree path wins over the project's workspace root, /src/web, which is still
  // kept in the metadata.
  EXPECT_EQ(s.ProjectPath, "/wt/login");
  EXPECT_EQ(s.Branch, " feature/login ");  // kept with its blanks
  EXPECT_EQ(s.Title, "Fix the login");
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(RFC(s.StartedAt), "2025-02-01T10:00:00Z");
  EXPECT_EQ(RFC(s.UpdatedAt), "2025-02-01T11:00:00Z");  // the error activity is the latest
  EXPECT_EQ(s.MessageCount, 2);
  EXPECT_EQ(s.EventCount, 4);  // the bases of the options are not added
  EXPECT_EQ(s.ContentHash, "");
  EXPECT_EQ(s.Metadata, (schema::StringMap{
                            {"parser_version", "t3-code-sqlite-v1"},
                            {"format", "t3_code_sqlite"},
                            {"source_path", db_},
                            {"source_project_id", "p1"},
                            {"source_project_title", "Web App"},
                            {"source_workspace_root", "/src/web"},
                            {"source_worktree_path", "/wt/login"},
                            {"source_runtime_mode", "full-access"},
                            {"source_interaction_mode", "default"},
                            {"source_latest_turn_id", "turn-2"},
                            {"source_session_status", "running"},
                            {"source_provider", "codex"},
                            {"source_provider_session_id", "ps-1"},
                            {"source_provider_thread_id", "pt-1"},
                        }));

  // The stored id "t 2:x" is rewritten for ID but kept unchanged in SourceSessionID, so a lookup
  // in the database has to use the latter.
  const schema::Session& archived = w.sessions[1].Session;
  EXPECT_EQ(archived.ID, "t3_code:t_2_x");
  EXPECT_EQ(archived.SourceSessionID, "t 2:x");
  EXPECT_EQ(archived.Title, "T3 Code session t 2:x");
  EXPECT_EQ(archived.Status, "archived");
  EXPECT_EQ(archived.Branch, "main");  // blanks only: the options' branch
  // With no worktree path, the project's workspace root is next in line, ahead of the path in the
  // options.
  EXPECT_EQ(archived.ProjectPath, "/src/old");
  EXPECT_EQ(RFC(archived.StartedAt), "2025-02-02T09:00:00Z");  // in UTC
  EXPECT_EQ(RFC(archived.UpdatedAt), "2025-02-02T11:00:00Z");  // a message newer than the thread
  EXPECT_FALSE(archived.Metadata.contains("source_provider"));
  EXPECT_FALSE(archived.Metadata.contains("source_worktree_path"));

  const schema::Session& deleted = w.sessions[2].Session;
  EXPECT_EQ(deleted.Status, "source_deleted");  // deleted wins over archived
  EXPECT_EQ(deleted.Title, "   ");              // blanks are a title as stored
  EXPECT_EQ(deleted.ProjectPath, "/fallback");  // its project is gone
  // The thread still names its project, so the id is kept, but there is no project row from which
  // to take a title.
  EXPECT_EQ(deleted.Metadata.at("source_project_id"), "gone");
  EXPECT_FALSE(deleted.Metadata.contains("source_project_title"));
  EXPECT_EQ(deleted.MessageCount, 0);
  EXPECT_TRUE(w.sessions[2].Messages.empty());
}

TEST_F(T3CodeWalk, Messages) {
  Walked w = WalkAll(db_);
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  const auto& first = w.sessions[0].Messages;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].ID, "t3_code:t1:message:m1");
  EXPECT_EQ(first[0].SessionID, "t3_code:t1");
  EXPECT_EQ(first[0].Seq, 0);
  EXPECT_EQ(first[0].Role, "user");
  EXPECT_EQ(first[0].Text, "please fix login");
  EXPECT_EQ(RFC(first[0].CreatedAt), "2025-02-01T10:01:00Z");
  // Comparing the whole map also shows that source_streaming is left out for a finished message;
  // m2 below has it.
  EXPECT_EQ(first[0].Metadata, (schema::StringMap{{"source_message_id", "m1"},
                                                  {"source_role", "user"},
                                                  {"source_updated_at", "2025-02-01T10:01:00Z"},
                                                  {"source_turn_id", "turn-1"}}));
  EXPECT_EQ(first[1].Seq, 1);
  EXPECT_EQ(first[1].Metadata, (schema::StringMap{{"source_message_id", "m2"},
                                                  {"source_role", "assistant"},
                                                  {"source_updated_at", "2025-02-01T10:03:00.25Z"},
                                                  {"source_turn_id", "turn-1"},
                                                  {"source_streaming", "true"}}));

  // The message whose thread id is stored as an integer belongs to no thread.
  const auto& second = w.sessions[1].Messages;
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].ID, "t3_code:t_2_x:message:m3");
  // A message without text of its own gets a placeholder made from its attachment count, with
  // singular and plural kept apart. With no attachments either, as in the third message, the text
  // stays empty.
  EXPECT_EQ(second[0].Text, "[2 attachments]");
  EXPECT_EQ(second[0].Metadata.at("attachment_count"), "2");
  EXPECT_FALSE(second[0].Metadata.contains("source_turn_id"));  // an integer turn id has no text
  EXPECT_EQ(second[1].Text, "[1 attachment]");
  // A role outside the known set becomes "unknown", and the stored word survives as source_role.
  EXPECT_EQ(second[1].Role, "unknown");
  EXPECT_EQ(second[1].Metadata.at("source_role"), "critic");
  EXPECT_EQ(second[1].Metadata.at("source_streaming"), "true");
  EXPECT_EQ(second[2].Text, "");
  EXPECT_FALSE(second[2].Metadata.contains("attachment_count"));
}

TEST_F(T3CodeWalk, ActivitiesBecomeEventsByKindAndTone) {
  Walked w = WalkAll(db_);
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  const auto& events = w.sessions[0].Events;
  // In the order of the activities query (thread, sequence, time, id); the
  // progress activity a3 has no event type and is left out.
  ASSERT_EQ(events.size(), 4u);
  // Packs the fields that vary into strings, so that one failed comparison prints them all: id,
  // type, command, file path, text, risk and time.
  auto brief = [](const schema::Event& e) {
    return std::vector<std::string>{e.ID, e.Type, e.Command, e.FilePath, e.Text, e.Risk, RFC(e.At)};
  };
  // Text is "Run tests" here, while the other three events show their kind, such as
  // "tool.completed".
  EXPECT_EQ(brief(events[0]),
            (std::vector<std::string>{"t3_code:t1:event:a1", "tool_call", "make check", "a.ts",
                                      "Run tests", "low", "2025-02-01T10:01:30Z"}));
  // Sequence outranks time, so a5 at 10:01:55 precedes a2 at 10:01:40: its 2.5 is a number and the
  // "2" of a2 is text, and SQLite sorts numbers first.
  EXPECT_EQ(brief(events[1]), (std::vector<std::string>{"t3_code:t1:event:a5", "error", "", "",
                                                        "provider.turn.start.failed", "low",
                                                        "2025-02-01T10:01:55Z"}));
  EXPECT_EQ(brief(events[2]),
            (std::vector<std::string>{"t3_code:t1:event:a2", "tool_result", "", "src/login.ts",
                                      "tool.completed", "low", "2025-02-01T10:01:40Z"}));
  // Nothing in the kind runtime.note speaks of an error; the tone alone makes it one. With a5 it
  // is the other way round: the tone is empty and the kind decides.
  EXPECT_EQ(brief(events[3]),
            (std::vector<std::string>{"t3_code:t1:event:a4", "error", "", "", "runtime.note", "low",
                                      "2025-02-01T11:00:00Z"}));
  EXPECT_EQ(events[0].SessionID, "t3_code:t1");
  // Events name no message; what they share with messages is the turn id in the metadata.
  EXPECT_EQ(events[0].MessageID, "");
  EXPECT_EQ(events[0].Metadata, (schema::StringMap{{"source_activity_id", "a1"},
                                                   {"source_kind", "tool.started"},
                                                   {"source_tone", "info"},
                                                   {"source_turn_id", "turn-1"},
                                                   {"source_sequence", "1"}}));
  EXPECT_EQ(events[1].Metadata.at("source_sequence"), "2");  // the real 2.5, truncated
  // The tone is written even when empty, unlike the sequence, which is left out when it is no
  // number.
  EXPECT_EQ(events[1].Metadata.at("source_tone"), "");
  EXPECT_EQ(events[2].Metadata.at("source_sequence"), "2");      // the text "2"
  EXPECT_FALSE(events[3].Metadata.contains("source_sequence"));  // the text "x"
  EXPECT_EQ(events[3].Metadata.at("source_tone"), "error");
}

TEST_F(T3CodeWalk, SourcePathAndParseOffset) {
  // The offset adds the size of the -wal file to that of the database, so it also moves with
  // writes that are not yet checkpointed. The braces close the stream, which puts all 100 bytes on
  // disk before the walk takes the sizes.
  std::string wal = db_ + "-wal";
  { std::ofstream(wal, std::ios::binary) << std::string(100, 'w'); }
  Walked w = WalkAll(db_, "relative/state.sqlite");
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  // A relative source path is made absolute against the working directory. It is only what gets
  // reported; the data still comes from db_.
  std::string expected = std::filesystem::current_path().string() + "/relative/state.sqlite";
  EXPECT_EQ(w.sessions[0].RawPath, expected);
  EXPECT_EQ(w.sessions[0].Session.Metadata.at("source_path"), expected);
  EXPECT_EQ(w.sessions[0].ParseOffset, static_cast<int64_t>(ReadFile(db_).size()) + 100);
}

TEST_F(T3CodeWalk, DatabaseUnchangedByAWalk) {
  // Compares the whole content, so even a header byte changed by a switch of journal mode would
  // fail the test.
  std::string before = ReadFile(db_);
  ASSERT_TRUE(WalkAll(db_).status.has_value());
  EXPECT_EQ(ReadFile(db_), before);
}

TEST_F(T3CodeWalk, WithoutOptionalTables) {
  // These are the two tables without required columns, so the walk still delivers all three
  // sessions, only without events and provider metadata.
  RunSQL(db_, "DROP TABLE projection_thread_activities; DROP TABLE projection_thread_sessions;");
  Walked w = WalkAll(db_);
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  ASSERT_EQ(w.sessions.size(), 3u);
  EXPECT_TRUE(w.sessions[0].Events.empty());
  EXPECT_EQ(w.sessions[0].Session.EventCount, 0);
  EXPECT_FALSE(w.sessions[0].Session.Metadata.contains("source_provider"));
  // With the activities gone, nothing lifts the time to the 11:00:00Z seen in
  // ThreadsInOrderWithSessionFields.
  EXPECT_EQ(RFC(w.sessions[0].Session.UpdatedAt), "2025-02-01T10:30:00.5Z");
}

TEST_F(T3CodeWalk, MissingRequiredTablesAndColumns) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // In the third case a view takes the name of the dropped table and does have a message_id
  // column, yet the report is a missing table and not a missing column: a view does not count.
  const Case cases[] = {
      {"DROP TABLE projection_projects",
       "T3 Code database is missing required table projection_projects"},
      {"DROP TABLE projection_threads",
       "T3 Code database is missing required table projection_threads"},
      {"DROP TABLE projection_thread_messages; CREATE VIEW projection_thread_messages AS SELECT 1 "
       "AS message_id",
       "T3 Code database is missing required table projection_thread_messages"},
      {"ALTER TABLE projection_projects DROP COLUMN workspace_root",
       "T3 Code table projection_projects is missing required column workspace_root"},
      {"ALTER TABLE projection_threads DROP COLUMN title",
       "T3 Code table projection_threads is missing required column title"},
      {"ALTER TABLE projection_thread_messages DROP COLUMN text",
       "T3 Code table projection_thread_messages is missing required column text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // A new file for each case, since the DROP statements would otherwise pile up.
    TempDir dir;
    std::string db = dir.Join("state.sqlite");
    RunSQL(db, testing::kSchema);
    RunSQL(db, c.sql);
    Walked w = WalkAll(db);
    ASSERT_FALSE(w.status.has_value());
    EXPECT_EQ(w.status.error().message(), c.message);
    EXPECT_TRUE(IsMalformed(w.status.error()));
    // The schema is checked before the first thread is parsed, so the visitor is not called at
    // all.
    EXPECT_TRUE(w.sessions.empty());
  }
}

TEST_F(T3CodeWalk, UpperCaseColumnsAreFound) {
  TempDir dir;
  std::string db = dir.Join("state.sqlite");
  // Declares just the required columns, in capitals and mixed case. The projects table therefore
  // lacks created_at, by which its query would sort, and the two optional tables do not exist;
  // neither stops the walk. In the messages table, TEXT TEXT is a column named TEXT of type TEXT.
  RunSQL(db, R"(
CREATE TABLE projection_projects (PROJECT_ID TEXT, Workspace_Root TEXT);
CREATE TABLE projection_threads (Thread_Id TEXT, Project_Id TEXT, Title TEXT, Created_At TEXT, Updated_At TEXT);
CREATE TABLE projection_thread_messages (MESSAGE_ID TEXT, THREAD_ID TEXT, ROLE TEXT, TEXT TEXT, CREATED_AT TEXT);
INSERT INTO projection_projects VALUES ('p', '/w');
INSERT INTO projection_threads VALUES ('t', 'p', 'T', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO projection_thread_messages VALUES ('m', 't', 'user', 'hi', '2025-01-01T00:00:01Z');
)");
  Walked w = WalkAll(db);
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  ASSERT_EQ(w.sessions.size(), 1u);
  EXPECT_EQ(w.sessions[0].Session.ProjectPath, "/w");
  ASSERT_EQ(w.sessions[0].Messages.size(), 1u);
  EXPECT_EQ(w.sessions[0].Messages[0].Text, "hi");
}

// A bad row costs only its own thread: the others are visited, then the
// first failure comes back, numbered by the thread's row and still malformed.
TEST_F(T3CodeWalk, BadRowsCostOnlyTheirThread) {
  struct Case {
    const char* label;
    const char* sql;
    // How many of the three threads still reach the visitor. A null message in a case means that
    // the walk has to succeed.
    size_t visited;
    const char* message;
  };
  // The threads table is rebuilt to hold a real integer: a TEXT column would turn 99 into the text
  // "99", while a column made from a CASE expression has no type and keeps it. Activity a3 yields
  // no event, but its time is checked all the same and costs thread 1. Dropping the activities'
  // thread_id fails nothing, because rows without a key are discarded before any thread is parsed.
  const Case cases[] = {
      {"a blank where the T goes",
       "UPDATE projection_threads SET created_at = '2025-02-01 10:00:00Z' WHERE thread_id = 't1'",
       2, "parse T3 Code thread row 1: T3 Code thread created_at is not RFC3339"},
      {"no updated time", "UPDATE projection_threads SET updated_at = NULL WHERE thread_id = 't3'",
       2, "parse T3 Code thread row 3: T3 Code thread updated_at is required"},
      {"an integer thread id",
       "ALTER TABLE projection_threads RENAME TO typed; CREATE TABLE projection_threads AS SELECT "
       "CASE thread_id WHEN 't3' THEN 99 ELSE thread_id END AS thread_id, project_id, title, "
       "created_at, "
       "updated_at FROM typed",
       2, "parse T3 Code thread row 3: thread row is missing thread_id"},
      {"a message without id",
       "UPDATE projection_thread_messages SET message_id = NULL WHERE message_id = 'm4'", 2,
       "parse T3 Code thread row 2: message row is missing message_id"},
      {"a message update time that is no time",
       "UPDATE projection_thread_messages SET updated_at = 'soon' WHERE message_id = 'm1'", 2,
       "parse T3 Code thread row 1: T3 Code message updated_at is not RFC3339"},
      {"an activity of an unknown kind with a bad time",
       "UPDATE projection_thread_activities SET created_at = 'later' WHERE activity_id = 'a3'", 2,
       "parse T3 Code thread row 1: T3 Code activity created_at is not RFC3339"},
      {"activities without ids",
       "ALTER TABLE projection_thread_activities RENAME COLUMN activity_id TO id", 2,
       "parse T3 Code thread row 1: activity row is missing activity_id"},
      {"activities without thread ids give no events",
       "ALTER TABLE projection_thread_activities DROP COLUMN thread_id", 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string db = dir.Join("state.sqlite");
    RunSQL(db, testing::kSchema);
    RunSQL(db, c.sql);
    Walked w = WalkAll(db);
    EXPECT_EQ(w.sessions.size(), c.visited);
    if (c.message == nullptr) {
      ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
      // All three sessions must be free of events, since no activity can be matched to a thread.
      for (const ParsedSession& p : w.sessions) EXPECT_TRUE(p.Events.empty());
      continue;
    }
    ASSERT_FALSE(w.status.has_value());
    EXPECT_EQ(w.status.error().message(), c.message);
    EXPECT_TRUE(IsMalformed(w.status.error()));
  }
}

TEST_F(T3CodeWalk, VisitorErrorEndsTheWalk) {
  int calls = 0;
  const base::Error stop = base::NewError("stop here");
  base::Status st = WalkDatabase(db_, "",
                                 [&](ParsedSession) -> base::Status {
                                   ++calls;
                                   // Fails on the second of three threads. Unlike a bad row, a
                                   // visitor's error stops the walk at once, so the count stays at
                                   // 2, and it comes back unwrapped, without a row number in
                                   // front.
                                   if (calls == 2) return base::Fail(stop);
                                   return base::Ok();
                                 },
                                 {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), stop));
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(calls, 2);
}

// These failures lie in the arguments or the file system and not in the content of a database, so
// they must not count as malformed.
TEST_F(T3CodeWalk, PlainFailures) {
  auto ok = [](ParsedSession) { return base::Ok(); };
  struct Case {
    std::string path;
    SessionVisitor visitor;
    std::string prefix;
  };
  // Only prefixes are compared because the stat message goes on with the cause. A path of blanks
  // counts as no path.
  const Case cases[] = {
      {db_, nullptr, "T3 Code session visitor is required"},
      {"  ", ok, "T3 Code database path is required"},
      {dir_.path(), ok, "T3 Code database path is a directory"},
      {dir_.Join("missing.sqlite"), ok, "stat T3 Code database: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    base::Status st = WalkDatabase(c.path, "", c.visitor, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().substr(0, c.prefix.size()), c.prefix);
    EXPECT_FALSE(IsMalformed(st.error()));
  }
}

}  // namespace
}  // namespace strovia::parsers::t3code
