/*
 * Runs the Hermes database walk, the value conversions and the snapshot replay against small
 * SQLite files built from SQL text in a temporary directory. The fixture writes a database of two
 * sessions and eight messages for each of its tests, with rows chosen to hit odd types, inactive
 * flags, unreadable times and broken tool calls. WalkAll drives a walk and records sessions,
 * progress and status together, so a test can compare what was delivered with how the walk ended.
 * The replay tests go on from there: they take the snapshot attached to a walked session, decode
 * it from a file and parse it again.
 */
#include "core/parsers/hermes/hermes.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/parsers/dbwalk/dbwalk_testing.h"
#include "core/parsers/hermes/internal.h"

namespace strovia::parsers::hermes {
namespace {

using dbwalk::Value;
using dbwalk::testing::ReadFile;
using dbwalk::testing::RunSQL;
using dbwalk::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;

// Hermes's tables, with some known columns missing (older versions lack
// them). "id" and "active" carry no declared type, so a value keeps the kind
// it was written with.
constexpr char kSchema[] = R"(
CREATE TABLE sessions (id, source TEXT, user_id TEXT, model TEXT, started_at REAL, ended_at REAL, cwd TEXT,
  git_branch TEXT, git_repo_root TEXT, title TEXT, display_name TEXT, archived INTEGER, end_reason TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, tool_call_id TEXT,
  tool_calls TEXT, tool_name TEXT, timestamp, finish_reason TEXT, reasoning TEXT, active);
INSERT INTO sessions VALUES ('h1', 'cli', 'u1', 'gpt', 1700000000.25, NULL, '/work/app', 'main', NULL, NULL, NULL,
  0, NULL);
INSERT INTO sessions VALUES ('h2', 'telegram', NULL, NULL, 1700000100, 1700000200, NULL, NULL, '/repo', '',
  'Chat', 1, 'done');
INSERT INTO messages VALUES (1, 'h1', 'user', 'list files', NULL, NULL, NULL, 1700000001, NULL, NULL, NULL);
INSERT INTO messages VALUES (2, 'h1', 'assistant', '', NULL,
  '[{"name":"terminal"},{"function":{"name":"read_file"}}]', NULL, 1700000002.5, 'tool_calls', 'thinking...', 1);
INSERT INTO messages VALUES (3, 'h1', 'tool', 'a.txt', 'call-1', NULL, 'terminal', 1700000003, NULL, NULL, '0');
INSERT INTO messages VALUES (4, 'h1', 'user', 'hidden', NULL, NULL, NULL, 1700000004, NULL, NULL, 0);
INSERT INTO messages VALUES (5, 'h1', 'assistant', 'half', NULL, NULL, NULL, 1700000005, NULL, NULL, 0.5);
INSERT INTO messages VALUES (6, 'h1', 'Developer', 'be brief', NULL, '{broken', 'x', '2023-11-14T22:13:20', NULL,
  NULL, NULL);
INSERT INTO messages VALUES (7, 'h2', 'function', X'6869FF', NULL, ' [] ', NULL, 1700000150, NULL, NULL, NULL);
INSERT INTO messages VALUES (8, 'h2', 'session_meta', 'meta', NULL, 'null', NULL, 1700000300000, NULL, NULL, NULL);
)";

// What one walk gave. Sessions delivered before a failure stay here beside the failed status, so
// partial results can be checked.
struct Walked {
  std::vector<ParsedSession> sessions;
  std::vector<std::pair<int64_t, int64_t>> progress;
  base::Status status;
};

// Takes the options by value because it puts its own recorder in Progress, replacing one a caller
// had set. With an empty source_path the sessions carry the database path itself.
Walked WalkAll(const std::string& db, ParseOptions options = {},
               const std::string& source_path = "") {
  Walked w;
  options.Progress = [&](int64_t done, int64_t total) { w.progress.emplace_back(done, total); };
  w.status = WalkDatabase(
      db, source_path,
      [&](ParsedSession p) {
        w.sessions.push_back(std::move(p));
        return base::Ok();
      },
      options);
  return w;
}

// Prints the zero time as "zero", so an unknown time shows up plainly in a comparison. Other times
// must be ones the formatter accepts, as its result is dereferenced unchecked.
std::string RFC(const base::Time& t) { return t.IsZero() ? "zero" : *base::FormatRFC3339Nano(t); }

// Encodes the session around a fixed "null" payload, so two sessions can be compared as text
// without their source rows or attached snapshots entering into it.
std::string Canonical(const ParsedSession& p) { return EncodeSourceSnapshot("null", p)->Data; }

// dir_ must stay declared before db_: members are initialised in declaration order, and the path
// is built from the directory. GoogleTest makes a new fixture for each test, so rows added by one
// test don't reach another.
class HermesWalk : public ::testing::Test {
 protected:
  void SetUp() override { RunSQL(db_, kSchema); }
  TempDir dir_;
  std::string db_ = dir_.Join("state.db");
};

// Follows h1 through the whole walk. Its rows 4 and 5 are dropped as inactive, which leaves
// messages 1, 2, 3 and 6.
TEST_F(HermesWalk, SessionsMessagesAndToolEvents) {
  ParseOptions options;
  options.RepoRemote = "origin";
  options.Branch = "fallback";
  Walked w = WalkAll(db_, options);
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  ASSERT_EQ(w.sessions.size(), 2u);
  // The total is announced with a count of 0 before the first session, then the count goes up by
  // one per session.
  EXPECT_THAT(w.progress, ElementsAre(Pair(0, 2), Pair(1, 2), Pair(2, 2)));

  const ParsedSession& p = w.sessions[0];
  const schema::Session& s = p.Session;
  EXPECT_EQ(s.ID, "hermes:h1");
  // Both title and display_name are NULL in h1, so the title is made from the id.
  EXPECT_EQ(s.Title, "Hermes session h1");
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.ProjectPath, "/work/app");
  // The row's own branch "main" wins over the option "fallback". The remote is taken from the
  // options alone, since no column is read for it.
  EXPECT_EQ(s.Branch, "main");
  EXPECT_EQ(s.RepoRemote, "origin");
  EXPECT_EQ(RFC(s.StartedAt), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(RFC(s.UpdatedAt), "2023-11-14T22:13:23Z");  // no end: moved by the last timed message
  // An exact comparison: columns that are NULL, such as end_reason, or that the table lacks, such
  // as session_key, must leave no entry at all.
  EXPECT_EQ(s.Metadata, (schema::StringMap{{"parser_version", "hermes-sqlite-v1"},
                                           {"format", "hermes_sqlite"},
                                           {"source_path", db_},
                                           {"hermes_source", "cli"},
                                           {"hermes_user_id", "u1"},
                                           {"hermes_model", "gpt"}}));
  EXPECT_EQ(p.RawPath, db_);
  // For a walk the offset is the size in bytes of the database file.
  EXPECT_EQ(p.ParseOffset, static_cast<int64_t>(ReadFile(db_).size()));
  // Known columns the tables lack are kept as null; inactive rows are not kept.
  ASSERT_NE(p.SourceSnapshot, nullptr);
  EXPECT_THAT(p.SourceSnapshot->Data, ::testing::HasSubstr("\"compacted\": null"));
  EXPECT_THAT(p.SourceSnapshot->Data, ::testing::HasSubstr("\"session_key\": null"));
  EXPECT_THAT(p.SourceSnapshot->Data, ::testing::Not(::testing::HasSubstr("hidden")));

  // Rows 4 (integer 0) and 5 (float 0.5) are inactive; the text "0" is not.
  std::vector<std::string> messages;
  for (const auto& m : p.Messages) {
    messages.push_back(
        fmt::format("{} {} {} {} | {}", m.ID, m.Seq, m.Role, RFC(m.CreatedAt), m.Text));
  }
  // Seq counts kept rows, so message 6 gets 3 rather than 5. Message 2 has empty content and shows
  // its reasoning instead. Message 6 has a time without a zone, which is neither RFC 3339 nor a
  // number, hence "zero"; its role "Developer" is matched without regard to case.
  EXPECT_THAT(messages,
              ElementsAre("hermes:h1:message:1 0 user 2023-11-14T22:13:21Z | list files",
                          "hermes:h1:message:2 1 assistant 2023-11-14T22:13:22.5Z | thinking...",
                          "hermes:h1:message:3 2 tool 2023-11-14T22:13:23Z | a.txt",
                          "hermes:h1:message:6 3 system zero | be brief"));
  std::vector<std::string> events;
  for (const auto& e : p.Events) {
    events.push_back(fmt::format("{} {} {} {} | {}", e.ID, e.Type, e.MessageID,
                                 e.Metadata.at("tool_name"), e.Text));
  }
  // Message 2 gives one call event per list element, the first named at the top level and the
  // second inside "function". Message 6 gives a result event because its tool_name is "x",
  // whatever its role; its "{broken" list adds nothing.
  EXPECT_THAT(events,
              ElementsAre("hermes:h1:event:2:0 tool_call hermes:h1:message:2 terminal | terminal",
                          "hermes:h1:event:2:1 tool_call hermes:h1:message:2 read_file | read_file",
                          "hermes:h1:event:3 tool_result hermes:h1:message:3 terminal | a.txt",
                          "hermes:h1:event:6 tool_result hermes:h1:message:6 x | be brief"));
  EXPECT_EQ(p.Messages[2].Metadata, (schema::StringMap{{"source_message_id", "3"},
                                                       {"hermes_tool_call_id", "call-1"},
                                                       {"hermes_tool_name", "terminal"}}));
  EXPECT_EQ(p.Messages[1].Metadata.at("hermes_finish_reason"), "tool_calls");
  EXPECT_EQ(s.MessageCount, 4);
  EXPECT_EQ(s.EventCount, 4);
  for (const auto& e : p.Events) EXPECT_EQ(e.Risk, "low");
}

// Follows h2, which has an end time and an archived flag of 1, and whose two messages use less
// usual roles, a blob as content and a time in milliseconds.
TEST_F(HermesWalk, ArchivedTitleFallbackRolesAndUnreadableTimes) {
  Walked w = WalkAll(db_);
  ASSERT_TRUE(w.status.has_value());
  const ParsedSession& p = w.sessions[1];
  EXPECT_EQ(p.Session.Status, "archived");
  EXPECT_EQ(p.Session.Title, "Chat");  // an empty title falls back to the display name
  EXPECT_EQ(p.Session.ProjectPath, "/repo");
  EXPECT_EQ(p.Session.Metadata.at("hermes_end_reason"), "done");
  ASSERT_EQ(p.Messages.size(), 2u);
  // "function" is not among the mapped roles, so it becomes unknown, while "session_meta" below
  // counts as system.
  EXPECT_EQ(p.Messages[0].Role, "unknown");
  EXPECT_EQ(p.Messages[0].Text, "hi\uFFFD");  // a blob's text, made valid
  EXPECT_EQ(p.Messages[1].Role, "system");
  // Milliseconds read as seconds land past year 9999: unknown, and the
  // session still encodes its snapshot.
  EXPECT_TRUE(p.Messages[1].CreatedAt.IsZero());
  // This is ended_at, 1700000200. Message 7 at 1700000150 falls before it and message 8 has no
  // usable time, so neither moves it.
  EXPECT_EQ(RFC(p.Session.UpdatedAt), "2023-11-14T22:16:40Z");
  EXPECT_TRUE(p.Events.empty());  // " [] " and "null" hold no calls
  ASSERT_NE(p.SourceSnapshot, nullptr);
}

// Checks the conversions directly, kind by kind, because the same characters can mean different
// things as text, blob or number.
TEST(HermesValues, TimestampsAndIntegers) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value::Float(1700000000.25), "2023-11-14T22:13:20.25Z"},
      {Value::Text("2023-11-14T22:13:20Z"), "2023-11-14T22:13:20Z"},
      {Value::Text("2023-11-14T23:13:20+01:00"), "2023-11-14T22:13:20Z"},
      {Value::Text("1700000000.5"), "2023-11-14T22:13:20.5Z"},
      {Value::Text(" 1700000000"), "zero"},  // texts are read as they stand
      {Value::Bytes("1700000000"), "2023-11-14T22:13:20Z"},
      {Value::Int(-1), "1969-12-31T23:59:59Z"},
      {Value::Int(0), "zero"},
      {Value::Int(1700000000000), "zero"},
      {Value::Float(1e300), "zero"},
      {Value::Text("soon"), "zero"},
      {Value(), "zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RFC(internal::TimestampValue(c.v)), c.want);
  }
  // These defaults decide which messages are active. A float of 0.9 truncates to 0 and a blob "0"
  // is parsed to 0, but the text "0" is not read as a number and gives the fallback 1.
  EXPECT_EQ(internal::IntValue(Value(), 1), 1);
  EXPECT_EQ(internal::IntValue(Value::Float(0.9), 1), 0);
  EXPECT_EQ(internal::IntValue(Value::Bytes("0"), 1), 0);
  EXPECT_EQ(internal::IntValue(Value::Text("0"), 1), 1);
  // Numbers have no string value, which is why a session whose id is stored as an integer counts
  // as having none.
  EXPECT_EQ(internal::StringValue(Value::Int(5)), "");
}

// The id column has no declared type, so 42 stays an integer and reads as a missing id. Its start
// time puts the row between h1 and h2, so receiving h2 proves that the walk went on past the bad
// row and reported the error at the end.
TEST_F(HermesWalk, IntegerSessionIdCostsOnlyItsSession) {
  RunSQL(db_, "INSERT INTO sessions (id, source, started_at) VALUES (42, 'cli', 1700000050);");
  // The second pass must give the same sessions and the same error: a failed walk leaves nothing
  // behind that changes the next one.
  for (int pass = 0; pass < 2; ++pass) {
    Walked w = WalkAll(db_);
    ASSERT_FALSE(w.status.has_value());
    EXPECT_EQ(w.status.error().message(), "parse Hermes database: session row missing id");
    EXPECT_TRUE(IsMalformed(w.status.error()));
    ASSERT_EQ(w.sessions.size(), 2u);
    EXPECT_EQ(w.sessions[0].Session.ID, "hermes:h1");
    EXPECT_EQ(w.sessions[1].Session.ID, "hermes:h2");
    // The session that failed to parse is counted too, so progress still reaches 3 of 3.
    EXPECT_EQ(w.progress.back(), std::make_pair(int64_t{3}, int64_t{3}));
  }
}

// Nothing is written at the given source path, yet the walk succeeds: that path only names the
// sessions, while the rows are read from db_. The "./" part is gone from the recorded name.
TEST_F(HermesWalk, SourcePathNamesEverySession) {
  Walked w = WalkAll(db_, {}, dir_.Join("kept/./state.db"));
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  ASSERT_FALSE(w.sessions.empty());
  for (const ParsedSession& p : w.sessions) {
    EXPECT_EQ(p.RawPath, dir_.Join("kept/state.db"));
    EXPECT_EQ(p.Session.Metadata.at("source_path"), dir_.Join("kept/state.db"));
  }
}

// An error from the visitor ends the walk at once, unlike a malformed row, which costs only its
// own session.
TEST_F(HermesWalk, VisitorErrorStopsWithThatError) {
  base::Error stop = base::NewError("archive is full");
  std::vector<std::pair<int64_t, int64_t>> progress;
  int visits = 0;
  ParseOptions options;
  options.Progress = [&](int64_t d, int64_t t) { progress.emplace_back(d, t); };
  auto st = WalkDatabase(
      db_, "",
      [&](ParsedSession) -> base::Status { return ++visits == 1 ? base::Fail(stop) : base::Ok(); },
      options);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(stop));
  EXPECT_EQ(visits, 1);
  // Progress stays at 0 of 2, since a session the visitor refused is not counted as done.
  EXPECT_THAT(progress, ElementsAre(Pair(0, 2)));
}

// Each case builds a database that lacks something required and expects a malformed error before a
// single session is delivered. The "Timestamp" case shows that column names are matched with their
// case.
TEST_F(HermesWalk, MissingRequiredColumnsAndBadPaths) {
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"CREATE TABLE messages (id, session_id, role);",
       "parse Hermes database: messages table missing timestamp column"},
      {"CREATE TABLE messages (id, session_id, role, Timestamp);",
       "parse Hermes database: messages table missing timestamp column"},
      {"CREATE TABLE other (id);", "parse Hermes database: sessions table missing id column"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string path = dir_.Join("broken" + std::to_string(n++) + ".db");
    RunSQL(path, "CREATE TABLE sessions (id, source, started_at);" + c.sql);
    // The table is created for every case and dropped again for this one. With no sessions table,
    // the error names its first required column, id, and not the table.
    if (c.sql.starts_with("CREATE TABLE other")) RunSQL(path, "DROP TABLE sessions;");
    Walked w = WalkAll(path);
    ASSERT_FALSE(w.status.has_value());
    EXPECT_EQ(w.status.error().message(), c.want);
    EXPECT_TRUE(IsMalformed(w.status.error()));
    EXPECT_TRUE(w.sessions.empty());
  }
  // The temporary directory itself serves as a path that exists but is not a regular file.
  EXPECT_EQ(WalkAll(dir_.path()).status.error().message(),
            "Hermes database path is not a regular file");
  EXPECT_EQ(WalkDatabase(db_, "", nullptr, ParseOptions{}).error().message(),
            "Hermes session visitor is required");
}

// Guards the source database against writes: a single changed byte in the file, its header
// included, fails the test.
TEST_F(HermesWalk, DatabaseIsByteIdenticalAfterTheWalk) {
  std::string before = ReadFile(db_);
  ASSERT_TRUE(WalkAll(db_).status.has_value());
  EXPECT_EQ(ReadFile(db_), before);
}

// Replaying a snapshot with the options of the walk must rebuild the same session. What differs is
// bookkeeping, checked separately below: the offset and the attached snapshot.
TEST_F(HermesWalk, SnapshotReplayGivesTheWalkedSession) {
  ParseOptions options;
  options.AccountHint = "acct";
  options.ProjectPath = "/fallback";
  Walked w = WalkAll(db_, options);
  ASSERT_TRUE(w.status.has_value());
  for (const ParsedSession& walked : w.sessions) {
    SCOPED_TRACE(walked.Session.ID);
    std::string path = dir_.Join(walked.Session.SourceSessionID + ".json");
    { std::ofstream(path, std::ios::binary) << walked.SourceSnapshot->Data; }
    // The stream that wrote the file was a temporary, destroyed at the end of its statement, so
    // the data is flushed and the file closed before it is read here.
    auto decoded = DecodeSourceSnapshotFile(path);
    ASSERT_TRUE(decoded.has_value() && decoded->Found);
    auto replayed = ParseSourceSnapshot(path, decoded->Snapshot, options);
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
    EXPECT_EQ(Canonical(*replayed), Canonical(walked));
    // The path recorded in the snapshot's metadata wins over the path of the snapshot file, so the
    // session still points at its database.
    EXPECT_EQ(replayed->RawPath, db_);
    EXPECT_EQ(replayed->ParseOffset, static_cast<int64_t>(walked.SourceSnapshot->Data.size()));
    EXPECT_EQ(replayed->SourceSnapshot, nullptr);
    // Metadata is built again from the rows and not copied from the decoded session, so keys that
    // belong to the snapshot must not show up.
    EXPECT_EQ(replayed->Session.Metadata.count("snapshot_parser_version"), 0u);

    // Options are used exactly as given: nothing comes from the canonical session.
    auto bare = ParseSourceSnapshot(path, decoded->Snapshot, ParseOptions{});
    EXPECT_EQ(bare->Session.AccountHint, "");
  }
}

// Starts each case from a snapshot that replays correctly and sets the source type, payload and
// canonical id, so that one check fails at a time.
TEST_F(HermesWalk, ReplayRefusesBrokenPayloads) {
  Walked w = WalkAll(db_);
  std::string path = dir_.Join("h.json");
  { std::ofstream(path) << w.sessions[0].SourceSnapshot->Data; }
  DecodedSourceSnapshot good = DecodeSourceSnapshotFile(path)->Snapshot;
  struct Case {
    std::string name, source_type, source, canonical_id, want;
  } cases[] = {
      {"other source type", "conductor", good.Source, "h1",
       "parse Hermes snapshot: source type is \"conductor\""},
      {"extra key", "hermes", R"({"session":{"id":"h1"},"more":[]})", "h1",
       "parse Hermes snapshot: invalid source-native payload"},
      {"messages not a list", "hermes", R"({"session":{"id":"h1"},"messages":{}})", "h1",
       "parse Hermes snapshot: invalid source-native payload"},
      {"not JSON", "hermes", "{", "h1", "parse Hermes snapshot: invalid source-native payload"},
      {"no id", "hermes", R"({"session":{"id":"  "}})", "h1",
       "parse Hermes snapshot: session row missing id"},
      {"other session", "hermes", good.Source, "h9",
       "parse Hermes snapshot: canonical session id does not match source row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy per case, so that one case's changes don't carry over into the next.
    DecodedSourceSnapshot snap = good;
    snap.SourceType = c.source_type;
    snap.Source = c.source;
    snap.Parsed.Session.SourceSessionID = c.canonical_id;
    auto replayed = ParseSourceSnapshot(path, snap, ParseOptions{});
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(replayed.error().message(), c.want);
    EXPECT_TRUE(IsMalformed(replayed.error()));
  }
  // An empty canonical id is accepted; rows replay as they stand, an
  // inactive one included.
  DecodedSourceSnapshot snap = good;
  snap.Parsed.Session.SourceSessionID = "";
  snap.Source = R"({"session":{"id":"h1","source":"cli","started_at":1},"messages":[
    {"id":1,"session_id":"h1","role":"user","content":"x","active":0,"timestamp":2}]})";
  auto replayed = ParseSourceSnapshot(path, snap, ParseOptions{});
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  // The active filter belongs to the database walk, which a replay doesn't pass through, so the
  // row with active 0 is still here.
  ASSERT_EQ(replayed->Messages.size(), 1u);
  EXPECT_EQ(replayed->Messages[0].ID, "hermes:h1:message:1");
}

}  // namespace
}  // namespace strovia::parsers::hermes
