/*
 * Runs the Conductor walk over a small SQLite database and replays the snapshots it produces.
 * Three sessions cover a complete one (s1), a hidden one in an archived workspace (s2) and one
 * whose workspace row is gone (s3); the walk yields them as s3, s1, s2, and tests index the
 * results by that order. Replay tests write a walked session's snapshot to a file, decode it and
 * parse it again, so the walk must succeed before they can say anything. Failure tests alter the
 * database or the snapshot payload and check both the message and what was still visited.
 */
#include "core/parsers/conductor/conductor.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/parsers/dbwalk/dbwalk_testing.h"

namespace strovia::parsers::conductor {
namespace {

using dbwalk::testing::ReadFile;
using dbwalk::testing::RunSQL;
using dbwalk::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Conductor's tables as its recent versions lay them out; "remote" and a few
// other known columns are left out on purpose (older versions lack them).
constexpr char kSchema[] = R"(
CREATE TABLE repos (id TEXT PRIMARY KEY, remote_url TEXT, name TEXT, default_branch TEXT, root_path TEXT,
  created_at TEXT, updated_at TEXT, storage_version INTEGER, hidden INTEGER);
CREATE TABLE workspaces (id TEXT PRIMARY KEY, repository_id TEXT, directory_name TEXT, branch TEXT,
  created_at TEXT, updated_at TEXT, state TEXT, workspace_path TEXT, workspace_name TEXT,
  user_set_branch_name TEXT);
CREATE TABLE sessions (id TEXT PRIMARY KEY, workspace_id TEXT, status TEXT, created_at TEXT, updated_at TEXT,
  last_user_message_at TEXT, model TEXT, permission_mode TEXT, is_hidden INTEGER, agent_type TEXT, title TEXT,
  claude_session_id TEXT);
CREATE TABLE session_messages (id TEXT PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, full_message TEXT,
  created_at TEXT, sent_at TEXT, cancelled_at TEXT, model TEXT, sdk_message_id TEXT, turn_id TEXT,
  queue_order INTEGER);
INSERT INTO repos VALUES ('r1', 'git@example.com:me/app.git', 'app', 'main', '/src/app', '2024-01-01 09:00:00',
  NULL, 2, 0);
INSERT INTO workspaces VALUES ('w1', 'r1', 'feature', 'refs/heads/feature-x', '2024-01-01 09:00:00', NULL,
  'active', NULL, 'Feature X', NULL);
INSERT INTO workspaces VALUES ('w2', 'r1', '.', 'main', '2024-01-02 09:00:00', NULL, 'archived', NULL, NULL, NULL);
INSERT INTO sessions VALUES ('s1', 'w1', 'idle', '2024-01-01 10:00:00', '2024-01-01 10:05:00',
  '2024-01-01 10:30:00', 'opus', 'default', 0, 'claude', 'Fix the build', 'claude-abc');
INSERT INTO sessions VALUES ('s2', 'w2', 'idle', '2024-01-02 10:00:00', NULL, NULL, NULL, NULL, 2, NULL, NULL, NULL);
INSERT INTO sessions VALUES ('s3', 'gone', 'Archived', 1700000000000, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL);
INSERT INTO session_messages VALUES ('m1', 's1', 'user', 'please fix', NULL, '2024-01-01 10:01:00',
  '2024-01-01 10:01:00', NULL, NULL, NULL, 't1', 1);
INSERT INTO session_messages VALUES ('m2', 's1', 'assistant',
  '{"type":"assistant","message":{"content":[{"type":"text","text":"Running it."},{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"make"}}]}}',
  NULL, '2024-01-01 10:02:00', '2024-01-01 10:02:00', NULL, 'opus', 'sdk-2', 't1', 2);
INSERT INTO session_messages VALUES ('m3', 's1', 'assistant',
  '{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"ok"}]}}',
  NULL, '2024-01-01 10:03:00', '2024-01-01 10:03:00', NULL, NULL, NULL, 't1', 3);
INSERT INTO session_messages VALUES ('m4', 's1', 'user', 'never sent', NULL, '2024-01-01 10:04:00', NULL, NULL,
  NULL, NULL, NULL, 4);
INSERT INTO session_messages VALUES ('m5', 's1', 'user', 'cancelled', NULL, '2024-01-01 10:04:00',
  '2024-01-01 10:04:00', '2024-01-01 10:04:01', NULL, NULL, NULL, 5);
INSERT INTO session_messages VALUES ('m6', 's2', 'summary', 'what happened ' || CAST(X'FF' AS TEXT), NULL, '2024-01-02 10:01:00',
  '2024-01-02 10:01:00', NULL, NULL, NULL, NULL, 1);
)";

// These values differ from those in the database, so an expectation shows which source won: s1
// takes its path, remote and branch from the rows, s3 from here.
ParseOptions Options() {
  ParseOptions o;
  o.AccountHint = "acct";
  o.MachineID = "mach";
  o.ProjectPath = "/fallback";
  o.RepoRemote = "fallback-remote";
  o.Branch = "fallback-branch";
  return o;
}

// Any failure discards the sessions already collected. Tests that care which sessions were visited
// despite an error call WalkDatabase with their own visitor instead.
base::Result<std::vector<ParsedSession>> WalkAll(const std::string& db, std::string_view source,
                                                 const ParseOptions& options) {
  std::vector<ParsedSession> out;
  base::Status st = WalkDatabase(
      db, source,
      [&](ParsedSession p) {
        out.push_back(std::move(p));
        return base::Ok();
      },
      options);
  if (!st) return base::Fail(st.error());
  return out;
}

// The session, messages and events in their canonical JSON, which holds
// every field of each record.
std::string Canonical(ParsedSession p) {
  // Replay adds this key and the walk does not, so it must go before the two are compared. The
  // parameter is a copy, which leaves the caller's session intact.
  p.Session.Metadata.erase("snapshot_parser_version");
  // The fixed "null" source keeps the database rows out of the text, so a difference can only come
  // from the parsed records.
  return EncodeSourceSnapshot("null", p)->Data;
}

base::Result<ParsedSession> Replay(const TempDir& dir, const ParsedSession& walked,
                                   const ParseOptions& options) {
  // Named after the session, so replaying several sessions in one test does not overwrite their
  // files. The inner block below closes the stream, which flushes the data before the file is
  // decoded.
  std::string path = dir.Join(walked.Session.SourceSessionID + ".snapshot.json");
  { std::ofstream(path, std::ios::binary) << walked.SourceSnapshot->Data; }
  auto decoded = DecodeSourceSnapshotFile(path);
  if (!decoded) return base::Fail(decoded.error());
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and do
  // not compile in a function that returns a result.
  EXPECT_TRUE(decoded->Found);
  return ParseSourceSnapshot(path, decoded->Snapshot, options);
}

class ConductorWalk : public ::testing::Test {
 protected:
  void SetUp() override { RunSQL(db_, kSchema); }
  // Must stay declared before db_: members are initialised in declaration order, and db_ builds
  // its path from this directory.
  TempDir dir_;
  std::string db_ = dir_.Join("conductor.db");
};

TEST_F(ConductorWalk, SessionsWithTheirWorkspaceAndRepository) {
  auto sessions = WalkAll(db_, db_, Options());
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 3u);
  // Ordered by created_at: "1700000000000" sorts before "2024-...".
  EXPECT_EQ((*sessions)[0].Session.SourceSessionID, "s3");

  const ParsedSession& p = (*sessions)[1];
  const schema::Session& s = p.Session;
  EXPECT_EQ(s.ID, "conductor:s1");
  EXPECT_EQ(s.SourceType, "conductor");
  EXPECT_EQ(s.AccountHint, "acct");
  EXPECT_EQ(s.MachineID, "mach");
  // The workspace has no workspace_path, so the path is put together from the repository's
  // root_path, ".conductor" and the directory_name "feature".
  EXPECT_EQ(s.ProjectPath, "/src/app/.conductor/feature");
  EXPECT_EQ(s.RepoRemote, "git@example.com:me/app.git");
  // The row holds "refs/heads/feature-x"; the ref prefix is removed.
  EXPECT_EQ(s.Branch, "feature-x");
  EXPECT_EQ(s.Title, "Fix the build");
  // The stored status is "idle". It maps to "active" here, and the original word is kept in the
  // metadata as conductor_status.
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(*base::FormatRFC3339(s.StartedAt), "2024-01-01T10:00:00Z");
  // Comes from last_user_message_at (10:30), which is later than the session's updated_at (10:05).
  EXPECT_EQ(*base::FormatRFC3339(s.UpdatedAt), "2024-01-01T10:30:00Z");
  // The whole map is compared, so an additional key fails too. A session that is not hidden, like
  // this one, has no "conductor_hidden" key at all.
  EXPECT_EQ(s.Metadata, (schema::StringMap{{"parser_version", "conductor-sqlite-v1"},
                                           {"format", "conductor_sqlite"},
                                           {"source_path", db_},
                                           {"conductor_session_id", "s1"},
                                           {"conductor_workspace_id", "w1"},
                                           {"conductor_project_id", "r1"},
                                           {"conductor_status", "idle"},
                                           {"conductor_agent_type", "claude"},
                                           {"conductor_model", "opus"},
                                           {"provider_session_id", "claude-abc"},
                                           {"permission_mode", "default"},
                                           {"conductor_workspace_name", "Feature X"},
                                           {"conductor_project_name", "app"},
                                           {"conductor_project_path", "/src/app"}}));
  EXPECT_EQ(p.RawPath, db_);
  EXPECT_EQ(p.ParserVersion, "conductor-sqlite-v1");
  // For a walk the offset is the size of the entire database file, so sessions of one database
  // share it.
  EXPECT_EQ(p.ParseOffset, static_cast<int64_t>(ReadFile(db_).size()));
  ASSERT_NE(p.SourceSnapshot, nullptr);
  // A known column the table lacks is no key of the kept rows.
  EXPECT_THAT(p.SourceSnapshot->Data, HasSubstr("\"remote_url\": \"git@example.com:me/app.git\""));
  EXPECT_THAT(p.SourceSnapshot->Data, ::testing::Not(HasSubstr("\"remote\":")));

  // Unsent and cancelled rows are never read.
  std::vector<std::string> ids;
  // One row can give several messages, and Seq counts messages, not rows: m2 gives its text (1)
  // and its tool call (2), so m3 gets 3. The row m3 is stored as an assistant turn with a payload
  // of type "user", yet its tool result becomes a "tool" message.
  for (const auto& m : p.Messages) ids.push_back(m.ID + " " + m.Role + " " + std::to_string(m.Seq));
  EXPECT_THAT(ids,
              ElementsAre("conductor:s1:message:m1 user 0", "conductor:s1:message:m2 assistant 1",
                          "conductor:s1:message:m2:tool:tu1 tool 2",
                          "conductor:s1:message:m3:result:tu1 tool 3"));
  std::vector<std::string> events;
  // Command and Text are joined without a space, so "makeBash" is the command "make" followed by
  // the tool name "Bash".
  for (const auto& e : p.Events) events.push_back(e.ID + " " + e.Type + " " + e.Command + e.Text);
  EXPECT_THAT(events, ElementsAre("conductor:s1:event:m2:tool:tu1 shell_command makeBash",
                                  "conductor:s1:event:m3:result:tu1 tool_result ok"));
  // The counts cover what was built, not the rows read: two accepted rows of s1 produce three of
  // the four messages.
  EXPECT_EQ(s.MessageCount, 4);
  EXPECT_EQ(s.EventCount, 2);
}

TEST_F(ConductorWalk, HiddenArchivedAndDanglingSessions) {
  auto sessions = WalkAll(db_, "", ParseOptions{});
  ASSERT_TRUE(sessions.has_value());
  const schema::Session& hidden = (*sessions)[2].Session;
  // The session's own status is "idle", so "archived" has to come from its hidden flag or its
  // workspace's state.
  EXPECT_EQ(hidden.Status, "archived");
  // The column holds 2 here, so hidden is not tied to the value 1.
  EXPECT_EQ(hidden.Metadata.at("conductor_hidden"), "true");
  // A NULL title is replaced by one built from the session id.
  EXPECT_EQ(hidden.Title, "Conductor session s2");
  EXPECT_EQ(hidden.ProjectPath, "/src/app");  // storage version 2, directory "."
  EXPECT_EQ(hidden.Branch, "main");
  ASSERT_EQ((*sessions)[2].Messages.size(), 1u);
  // The stored role "summary" is not kept as a message role. The row becomes a system message and,
  // in addition, an event that carries the type "summary".
  EXPECT_EQ((*sessions)[2].Messages[0].Role, "system");
  EXPECT_EQ((*sessions)[2].Messages[0].Text, "what happened \uFFFD");  // made valid as it is read
  ASSERT_EQ((*sessions)[2].Events.size(), 1u);
  EXPECT_EQ((*sessions)[2].Events[0].Type, "summary");

  // A session whose workspace is gone: fallbacks, the dangling id kept; a
  // status of "Archived" in any case archives it.
  ParseOptions o = Options();
  auto with_options = WalkAll(db_, "", o);
  const schema::Session& dangling = (*with_options)[0].Session;
  EXPECT_EQ(dangling.ProjectPath, "/fallback");
  EXPECT_EQ(dangling.RepoRemote, "fallback-remote");
  EXPECT_EQ(dangling.Branch, "fallback-branch");
  // The workspace id comes from the session row and survives without its workspace. The project id
  // would come through the workspace, so it is present but empty.
  EXPECT_EQ(dangling.Metadata.at("conductor_workspace_id"), "gone");
  EXPECT_EQ(dangling.Metadata.at("conductor_project_id"), "");
  EXPECT_EQ(dangling.Status, "archived");
  // The TEXT column stored the number as text: milliseconds.
  EXPECT_EQ(*base::FormatRFC3339(dangling.StartedAt), "2023-11-14T22:13:20Z");
  // A session without messages is still visited, with an empty list.
  EXPECT_TRUE((*with_options)[0].Messages.empty());
  // A blank source path records the database's absolute path.
  EXPECT_EQ((*with_options)[0].RawPath, db_);
}

TEST_F(ConductorWalk, OneBadAssistantRowCostsOnlyItsSession) {
  // The content is valid JSON but an array, not an object, so this checks the payload's shape
  // rather than its syntax.
  RunSQL(db_, R"(INSERT INTO session_messages VALUES ('m9', 's1', 'assistant', '[1, 2]', NULL,
    '2024-01-01 10:09:00', '2024-01-01 10:09:00', NULL, NULL, NULL, NULL, 9);)");
  std::vector<std::string> visited;
  // A second pass must fail the same way and still deliver the other sessions; the failure neither
  // blocks later walks nor gets forgotten.
  for (int pass = 0; pass < 2; ++pass) {  // the same on every pass
    visited.clear();
    auto st = WalkDatabase(
        db_, db_,
        [&](ParsedSession p) {
          visited.push_back(p.Session.SourceSessionID);
          return base::Ok();
        },
        ParseOptions{});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "parse conductor database message m9: invalid assistant content");
    // The malformed mark separates bad data from plain failures, which are retried on a later
    // pass.
    EXPECT_TRUE(IsMalformed(st.error()));
    // s1 sits between these two in walk order, so s2 shows that the walk went on after the
    // failure, and the error came back only at the end.
    EXPECT_THAT(visited, ElementsAre("s3", "s2"));
  }
}

TEST_F(ConductorWalk, MissingTablesAndRequiredColumns) {
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"DROP TABLE workspaces;", "parse conductor database: missing workspaces table"},
      {"ALTER TABLE session_messages DROP COLUMN cancelled_at;",
       "parse conductor database: session_messages table missing cancelled_at column"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case needs a new file, since the schema's CREATE TABLE statements would fail on a
    // database that already has the tables.
    std::string path = dir_.Join("broken" + std::to_string(n++) + ".db");
    RunSQL(path, std::string(kSchema) + c.sql);
    int visits = 0;
    auto st = WalkDatabase(
        path, "",
        [&](ParsedSession) {
          ++visits;
          return base::Ok();
        },
        ParseOptions{});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(IsMalformed(st.error()));
    // The tables and columns are checked before the first session is handed over, so a database
    // with the wrong layout yields nothing rather than a partial result.
    EXPECT_EQ(visits, 0);
  }
  // The directory exists, so it gets past the stat step and is refused for its file type.
  auto st = WalkDatabase(
      dir_.path(), "", [](ParsedSession) { return base::Ok(); }, ParseOptions{});
  EXPECT_EQ(st.error().message(), "conductor database path is not a regular file");
  // A path of blanks counts as no path and is refused before the file system is asked about it.
  st = WalkDatabase(
      " ", "", [](ParsedSession) { return base::Ok(); }, ParseOptions{});
  EXPECT_EQ(st.error().message(), "conductor database path is required");
}

TEST_F(ConductorWalk, DatabaseIsByteIdenticalAfterTheWalk) {
  std::string before = ReadFile(db_);
  // The walk has to succeed here; unchanged bytes after a walk that stopped early would prove
  // little.
  ASSERT_TRUE(WalkAll(db_, "", Options()).has_value());
  EXPECT_EQ(ReadFile(db_), before);
}

TEST_F(ConductorWalk, SnapshotReplayGivesTheWalkedSession) {
  // Walk and replay get the same options, otherwise s3, which takes its path, remote and branch
  // from them, could differ for that reason alone.
  auto sessions = WalkAll(db_, db_, Options());
  ASSERT_TRUE(sessions.has_value());
  for (const ParsedSession& walked : *sessions) {
    SCOPED_TRACE(walked.Session.ID);
    auto replayed = Replay(dir_, walked, Options());
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
    EXPECT_EQ(Canonical(*replayed), Canonical(walked));
    // The replayed session still points at the original database, not at the snapshot file it was
    // read from.
    EXPECT_EQ(replayed->RawPath, db_);
    // Unlike RawPath, the offset describes the file just read: Replay writes exactly this data, so
    // the sizes agree.
    EXPECT_EQ(replayed->ParseOffset, static_cast<int64_t>(walked.SourceSnapshot->Data.size()));
    EXPECT_EQ(replayed->Session.Metadata.at("snapshot_parser_version"), "conductor-sqlite-v1");
    // Checked first because the next expectation dereferences it. Equal bytes there mean that a
    // replayed session can be replayed again with the same outcome.
    ASSERT_NE(replayed->SourceSnapshot, nullptr);
    // The fresh snapshot holds the same rows.
    EXPECT_EQ(replayed->SourceSnapshot->Data, walked.SourceSnapshot->Data);
  }
}

TEST_F(ConductorWalk, ReplayCompletesEmptyOptionsFromTheCanonicalSession) {
  auto sessions = WalkAll(db_, db_, Options());
  // s3 has no workspace or repository rows to supply a path, so "/fallback" in the replay can only
  // come from the canonical session saved by the walk.
  const ParsedSession& dangling = (*sessions)[0];
  auto replayed = Replay(dir_, dangling, ParseOptions{});
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->Session.AccountHint, "acct");
  EXPECT_EQ(replayed->Session.MachineID, "mach");
  EXPECT_EQ(replayed->Session.ProjectPath, "/fallback");
  ParseOptions given;
  given.MachineID = "other";
  // A value given by the caller wins over the canonical one; here "other" replaces "mach".
  EXPECT_EQ(Replay(dir_, dangling, given)->Session.MachineID, "other");
}

TEST_F(ConductorWalk, ReplayRefusesBrokenPayloads) {
  auto sessions = WalkAll(db_, db_, Options());
  const ParsedSession& walked = (*sessions)[1];
  std::string path = dir_.Join("s.json");
  { std::ofstream(path) << walked.SourceSnapshot->Data; }
  // Serves as the base for the cases below. They replace just the source type and the source
  // payload, so the canonical session stays valid and cannot be the cause of a refusal.
  DecodedSourceSnapshot good = DecodeSourceSnapshotFile(path)->Snapshot;
  struct Case {
    std::string name, source_type, source, want;
  } cases[] = {
      {"other source type", "hermes", good.Source,
       "parse conductor source snapshot: source type is not conductor"},
      {"unknown top-level key", "conductor", R"({"session":{"id":"s1"},"extra":1})",
       "parse conductor source snapshot: "},
      {"messages not a list", "conductor", R"({"session":{"id":"s1"},"messages":"x"})",
       "parse conductor source snapshot: "},
      {"no session", "conductor", R"({"messages":[]})",
       "parse conductor source snapshot: missing session id"},
      {"numeric id", "conductor", R"({"session":{"id":7}})",
       "parse conductor source snapshot: missing session id"},
      {"foreign message", "conductor",
       R"({"session":{"id":"s1"},"messages":[{"id":"m","session_id":"s2"}]})",
       "parse conductor source snapshot: message belongs to another session"},
  };
  // The first case keeps a good payload to test the type check alone. A numeric id of 7 is not
  // turned into "7" but counts as missing, and a message naming s2 under session s1 is refused
  // rather than dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedSourceSnapshot snap = good;
    snap.SourceType = c.source_type;
    snap.Source = c.source;
    auto replayed = ParseSourceSnapshot(path, snap, ParseOptions{});
    ASSERT_FALSE(replayed.has_value());
    // Compared by prefix because two cases end in the decoder's own wording, which this test does
    // not pin down.
    EXPECT_THAT(replayed.error().message(), ::testing::StartsWith(c.want));
    EXPECT_TRUE(IsMalformed(replayed.error()));
  }
  // Keys match without regard to case; a payload without repo and workspace
  // falls back to the options.
  DecodedSourceSnapshot bare = good;
  // Has no workspace or repository row and no messages, just the upper-case key and the two ids,
  // so the empty options must be filled from the canonical session.
  bare.Source = R"({"SESSION":{"id":"s1","workspace_id":"w1"}})";
  auto replayed = ParseSourceSnapshot(path, bare, ParseOptions{});
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  EXPECT_EQ(replayed->Session.ProjectPath,
            walked.Session.ProjectPath);  // from the canonical session
  // The id is taken from the session row, as for s3, even though no workspace row backs it up.
  EXPECT_EQ(replayed->Session.Metadata.at("conductor_workspace_id"), "w1");
}

}  // namespace
}  // namespace strovia::parsers::conductor
