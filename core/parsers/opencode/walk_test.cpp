// The read-only walk of an OpenCode database.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/opencode/opencode_testing.h"

namespace strovia::parsers::opencode {
namespace {

using testing::Render;
using testing::TestDB;
using V = dbwalk::Value;

// The base time is in Unix milliseconds, as the UnixMilli checks show. Tests add small offsets to
// it, so kWalkT0 + 1 puts one session just after another and 1700000003000 in a JSON body is
// kWalkT0 + 3000.
constexpr int64_t kWalkT0 = 1700000000000;

// Ids come out in the order the visitor received the sessions, so comparing against a list checks
// both which sessions were visited and their order.
std::vector<std::string> IDs(const std::vector<ParsedSession>& sessions) {
  std::vector<std::string> ids;
  for (const ParsedSession& s : sessions) ids.push_back(s.Session.SourceSessionID);
  return ids;
}

TEST(WalkTest, SessionRecord) {
  TestDB db;
  // The project has its own worktree, yet the session below also sets a directory. ProjectPath
  // must come out as "/repo", which shows that the directory wins over the worktree.
  db.Insert("project", {{"id", V::Text("prj_1")}, {"worktree", V::Text("/w")}});
  db.Session("ses_1", kWalkT0,
             {{"project_id", V::Text("prj_1")},
              {"parent_id", V::Text("ses_0")},
              {"slug", V::Text("brave-fox")},
              {"version", V::Text("1.0.0")},
              {"directory", V::Text("/repo")},
              {"title", V::Text("Fix the build")},
              {"time_updated", V::Int(kWalkT0 + 5000)}});
  db.Message("msg_1", "ses_1", kWalkT0 + 1000, R"({"role":"user","text":"hi"})");
  ParseOptions options;
  options.AccountHint = "me";
  options.MachineID = "mac";
  options.RepoRemote = "git@x:y.git";
  options.Branch = "main";
  // The bases stand for messages and events already counted before this walk. The single message
  // takes Seq 10 and brings MessageCount to 10 + 1 = 11, while EventCount stays at 4 because a
  // plain text message adds no event.
  options.SeqBase = 10;
  options.EventBase = 4;
  auto r = testing::Walk(db.path(), options);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  ASSERT_EQ(r.sessions.size(), 1u);
  const ParsedSession& p = r.sessions[0];
  const schema::Session& s = p.Session;
  EXPECT_EQ(s.ID, "opencode:ses_1");
  EXPECT_EQ(s.SourceType, "opencode");
  EXPECT_EQ(s.AccountHint, "me");
  EXPECT_EQ(s.MachineID, "mac");
  EXPECT_EQ(s.RepoRemote, "git@x:y.git");
  EXPECT_EQ(s.Branch, "main");
  EXPECT_EQ(s.ProjectPath, "/repo");
  EXPECT_EQ(s.Title, "Fix the build");
  EXPECT_EQ(s.Status, "active");
  // StartedAt follows the session's creation time and not its message's, which is a second later.
  // UpdatedAt likewise follows time_updated, 5000 ms after the start.
  EXPECT_EQ(s.StartedAt, base::Time::UnixMilli(kWalkT0));
  EXPECT_EQ(s.UpdatedAt, base::Time::UnixMilli(kWalkT0 + 5000));
  EXPECT_EQ(s.MessageCount, 11);
  EXPECT_EQ(s.EventCount, 4);
  ASSERT_EQ(p.Messages.size(), 1u);
  EXPECT_EQ(p.Messages[0].Seq, 10);
  // The whole map is compared, so a metadata key that is added, dropped or renamed fails here and
  // not just a changed value.
  EXPECT_EQ(s.Metadata, (schema::StringMap{{"parser_version", "opencode-sqlite-v1"},
                                           {"format", "opencode_sqlite"},
                                           {"source_path", db.path()},
                                           {"source_project_id", "prj_1"},
                                           {"source_parent_id", "ses_0"},
                                           {"source_version", "1.0.0"},
                                           {"source_slug", "brave-fox"}}));
  EXPECT_EQ(p.RawPath, db.path());
  EXPECT_EQ(p.ParserVersion, "opencode-sqlite-v1");
  struct stat st;
  ASSERT_EQ(::stat(db.path().c_str(), &st), 0);
  // The parse offset is a byte size taken from the file system, not a row count.
  // SourcePathAndWALSize covers what a log file next to the database adds to it.
  EXPECT_EQ(p.ParseOffset, st.st_size);
  ASSERT_NE(p.SourceSnapshot, nullptr);
  EXPECT_FALSE(p.PartialTail);
}

TEST(WalkTest, ProjectPathTitleAndStatus) {
  struct Case {
    std::string name;
    // These cells are the extra session columns for one case; a column left out of the list
    // differs from one set to NULL, and both forms occur below.
    std::vector<testing::Cell> cells;
    std::string project_path;
    std::string title;
    std::string status;
  };
  // The path column is joined to the worktree and then cleaned, so "/w" with "sub/../pkg" gives
  // "/w/pkg". A title of blanks counts as no title and falls back to "OpenCode session " plus the
  // session id. Any non-NULL time_archived marks the session archived, even 0, so the test for it
  // must be on NULL and not on the number.
  const Case cases[] = {
      {"worktree and path",
       {{"project_id", V::Text("prj_1")}, {"path", V::Text("sub/../pkg")}},
       "/w/pkg",
       "OpenCode session s",
       "active"},
      {"worktree only",
       {{"project_id", V::Text("prj_1")}, {"title", V::Text("  ")}},
       "/w",
       "OpenCode session s",
       "active"},
      {"no project",
       {{"project_id", V::Text("prj_9")}},
       "/fallback",
       "OpenCode session s",
       "active"},
      {"archived at 0",
       {{"time_archived", V::Int(0)}},
       "/fallback",
       "OpenCode session s",
       "archived"},
      {"archived null", {{"time_archived", V()}}, "/fallback", "OpenCode session s", "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB db;
    // Only prj_1 gets a row, in every case. The "no project" session points at prj_9, which finds
    // nothing, so its path falls through to the one given in the options; the archived cases name
    // no project at all and end up the same way.
    db.Insert("project", {{"id", V::Text("prj_1")}, {"worktree", V::Text("/w")}});
    db.Session("s", kWalkT0, c.cells);
    ParseOptions options;
    options.ProjectPath = "/fallback";
    auto r = testing::Walk(db.path(), options);
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
    ASSERT_EQ(r.sessions.size(), 1u);
    EXPECT_EQ(r.sessions[0].Session.ProjectPath, c.project_path);
    EXPECT_EQ(r.sessions[0].Session.Title, c.title);
    EXPECT_EQ(r.sessions[0].Session.Status, c.status);
  }
}

TEST(WalkTest, SessionsOnlyAndTableErrors) {
  {
    // With only a session table, the walk must still succeed and yield sessions without messages,
    // so the message, part and project tables are optional.
    TestDB db("CREATE TABLE session (id TEXT, time_created INTEGER, time_archived INTEGER);");
    // "b" goes in before "a" with the same creation time. The expected order z, a, b therefore
    // shows that ties are broken by id and not by the order of insertion.
    db.Session("b", kWalkT0);
    db.Session("a", kWalkT0);
    db.Insert("session", {{"id", V::Text("z")}});  // NULL creation time sorts first
    auto r = testing::Walk(db.path());
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
    EXPECT_EQ(IDs(r.sessions), (std::vector<std::string>{"z", "a", "b"}));
    for (const ParsedSession& s : r.sessions) {
      EXPECT_TRUE(s.Messages.empty());
      EXPECT_FALSE(s.Session.Metadata.contains("transcript_source"));
    }
  }
  struct Case {
    std::string schema;
    std::string error;
  };
  // The table with an "ID" column gets as far as the row error, so column names match whatever
  // their letter case. The last table declares id without a type, so SQLite keeps 42 as an
  // integer; a TEXT column would have turned it into text. An integer id is refused just like
  // NULL.
  const Case cases[] = {
      {"CREATE TABLE other (id TEXT);", "parse opencode database: missing session table"},
      {"CREATE TABLE session (title TEXT);",
       "parse opencode database: session table missing id column"},
      {"CREATE TABLE session (ID TEXT); INSERT INTO session VALUES (NULL);",
       "parse opencode database: session row missing id"},
      {"CREATE TABLE session (id); INSERT INTO session VALUES (42);",
       "parse opencode database: session row missing id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    TestDB db(c.schema.c_str());
    auto r = testing::Walk(db.path());
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), c.error);
    // Faults in the session table itself are not classed as malformed data, unlike the undecodable
    // rows in BadRowCostsOnlyItsSession. Callers that branch on IsMalformed depend on the
    // difference.
    EXPECT_FALSE(IsMalformed(r.status.error()));
  }
}

TEST(WalkTest, PathErrors) {
  testing::TempDir dir;
  auto visitor = [](ParsedSession) { return base::Ok(); };
  // A path of blanks gets the same answer as one that was never given, and does not reach the file
  // system check.
  auto blank = WalkDatabase("  ", "", visitor, {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "opencode database path is required");
  auto directory = WalkDatabase(dir.path(), "", visitor, {});
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "opencode database path is a directory");
  auto missing = WalkDatabase(dir.Join("none.db"), "", visitor, {});
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is compared, which leaves the rest of the text free to carry the underlying
  // error.
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "stat opencode database: "));
  // The file does not exist either, so getting the visitor message here shows that the visitor is
  // checked before the path is looked up.
  auto no_visitor = WalkDatabase(dir.Join("none.db"), "", nullptr, {});
  ASSERT_FALSE(no_visitor.has_value());
  EXPECT_EQ(no_visitor.error().message(), "opencode session visitor is required");
}

TEST(WalkTest, TranscriptChoiceEmbeddedPartsAndTimes) {
  TestDB db;
  // Both sessions hold message rows and session_message rows, and none of the "ignored" text may
  // show up. The two forms are alternatives and are not merged.
  db.Session("ses_1", kWalkT0);
  db.Session("ses_2", kWalkT0 + 1);
  // ses_1 has both forms: the message rows win.
  db.Message(
      "m1", "ses_1", 0,
      R"({"role":"assistant","time":{"created":1700000003000},"parts":[{"type":"text","text":"one"},"skip",{"id":"p9","type":"tool","tool":"read","state":{"status":"running","input":{"a":1}}}]})");
  db.SessionMessage("sm_1", "ses_1", "user", 1, kWalkT0, R"({"text":"ignored"})");
  // A part row's zero creation time stays unset: its part time is the message's.
  db.Message("m2", "ses_2", kWalkT0 + 10, R"({"role":"user"})");
  db.Part("p1", "m2", "ses_2", 0, R"({"type":"patch","files":["x"]})");
  db.SessionMessage("sm_2", "ses_2", "user", 1, kWalkT0, R"({"text":"ignored too"})");
  auto r = testing::Walk(db.path());
  // In m1 the row's creation time is 0, so the time comes from time.created in its JSON. The bare
  // string "skip" in the parts array is passed over without an error.
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  ASSERT_EQ(r.sessions.size(), 2u);
  const ParsedSession& s1 = r.sessions[0];
  // The tool part yields both a message and an event. Its status is still "running", so there is a
  // tool_call event but none for a result.
  EXPECT_EQ(Render(s1), (std::vector<std::string>{"M assistant | one", "M tool | {\"a\":1}",
                                                  "E tool_call | {\"a\":1} |  | read"}));
  // The list of part types names just the two object parts; the string between them leaves no
  // trace.
  EXPECT_EQ(s1.Messages[0].Metadata.at("source_part_types"), "text,tool");
  EXPECT_EQ(s1.Messages[0].CreatedAt, base::Time::UnixMilli(1700000003000));
  EXPECT_EQ(s1.Messages[1].ID, "opencode:ses_1:message:m1:tool:p9");
  // The transcript_source key is absent when the transcript was built from message rows.
  EXPECT_FALSE(s1.Session.Metadata.contains("transcript_source"));
  const ParsedSession& s2 = r.sessions[1];
  ASSERT_EQ(s2.Events.size(), 1u);
  // The part row has time 0, so the event takes kWalkT0 + 10 from its message m2 and does not land
  // at the epoch.
  EXPECT_EQ(s2.Events[0].At, base::Time::UnixMilli(kWalkT0 + 10));

  // An embedded part without an id is named after its position.
  TestDB other;
  other.Session("s", kWalkT0);
  other.Message(
      "m1", "s", kWalkT0,
      R"({"role":"user","parts":[{"type":"compaction"},"x",{"id":"p9","type":"compaction"}]})");
  auto r2 = testing::Walk(other.path());
  ASSERT_TRUE(r2.status.has_value());
  ASSERT_EQ(r2.sessions.size(), 1u);
  ASSERT_EQ(r2.sessions[0].Events.size(), 2u);
  // The part without an id is at index 0, hence "m1-embedded-0000", with the position padded to
  // four digits. The part at index 2 has its own id, p9, and uses that instead of the message id
  // and position.
  EXPECT_EQ(r2.sessions[0].Events[0].ID, "opencode:s:event:m1-embedded-0000:compaction");
  EXPECT_EQ(r2.sessions[0].Events[1].ID, "opencode:s:event:p9:compaction");
}

TEST(WalkTest, TimesFarOutOfRangeAreUnknown) {
  TestDB db;
  // INT64_MAX milliseconds lies far beyond usable dates. The same value is planted in the session
  // columns, in the message's completed time and in the part row, so each place a time is read has
  // to cope with it.
  db.Insert("session", {{"id", V::Text("ses_1")},
                        {"time_created", V::Int(INT64_MAX)},
                        {"time_updated", V::Int(INT64_MAX)}});
  db.Message("m1", "ses_1", kWalkT0,
             R"({"role":"user","text":"hi","time":{"completed":9223372036854775807}})");
  db.Part("p1", "m1", "ses_1", INT64_MAX, R"({"type":"text","text":"hi"})");
  auto r = testing::Walk(db.path());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  ASSERT_EQ(r.sessions.size(), 1u);
  // With both session times unknown, start and update fall back to the one usable time left, the
  // message's kWalkT0.
  EXPECT_EQ(r.sessions[0].Session.StartedAt, base::Time::UnixMilli(kWalkT0));
  EXPECT_EQ(r.sessions[0].Session.UpdatedAt, base::Time::UnixMilli(kWalkT0));
  // The snapshot must still be produced, so an extreme time may not make encoding it fail.
  EXPECT_NE(r.sessions[0].SourceSnapshot, nullptr);
}

TEST(WalkTest, BadRowCostsOnlyItsSession) {
  struct Case {
    std::string name;
    // Each case plants its own bad row through a function, because every case runs on a fresh
    // database.
    std::function<void(TestDB&)> bad;
    std::string error;
  };
  // The three bodies fail in different ways: "null" is valid JSON but no object, "{}{}" holds two
  // values, and a lone blank holds none. The error names the kind of row and its id, so the row
  // can be found.
  const Case cases[] = {
      {"message", [](TestDB& db) { db.Message("m_bad", "ses_2", kWalkT0, "null"); },
       "decode opencode message m_bad data: expected JSON object"},
      {"part",
       [](TestDB& db) {
         // The part needs a sound parent message, or there would be nothing to hang it on. Its own
         // session id is left empty, so it is tied to ses_2 only through m_2.
         db.Message("m_2", "ses_2", kWalkT0, R"({"role":"user"})");
         db.Part("p_bad", "m_2", "", kWalkT0, "{}{}");
       },
       "decode opencode part p_bad data: multiple JSON values"},
      {"session message",
       [](TestDB& db) { db.SessionMessage("sm_bad", "ses_2", "user", 1, kWalkT0, " "); },
       "decode opencode session message sm_bad data: empty JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDB db;
    db.Session("ses_1", kWalkT0);
    // The damaged session sits between two good ones, so the test shows both that earlier work is
    // kept and that the walk goes on afterwards.
    db.Session("ses_2", kWalkT0 + 1);
    db.Session("ses_3", kWalkT0 + 2);
    db.Message("m_1", "ses_1", kWalkT0, R"({"role":"user","text":"one"})");
    db.SessionMessage("sm_3", "ses_3", "user", 1, kWalkT0, R"({"text":"three"})");
    c.bad(db);
    auto r = testing::Walk(db.path());
    // The good sessions are delivered even though the walk returns an error. A caller must
    // therefore not take a failed status to mean that nothing was visited.
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_TRUE(IsMalformed(r.status.error()));
    EXPECT_EQ(IDs(r.sessions), (std::vector<std::string>{"ses_1", "ses_3"}));
  }
}

// The digest a walk offers before building a session follows exactly the
// rows the session is built from, and a session the hook passes over is
// never visited.
TEST(WalkTest, SkipHookSeesADigestThatFollowsTheSessionsRows) {
  TestDB db;
  db.Insert("project", {{"id", V::Text("prj_1")}, {"worktree", V::Text("/w")}});
  db.Session("ses_1", kWalkT0, {{"project_id", V::Text("prj_1")}});
  db.Session("ses_2", kWalkT0 + 1);
  db.Session("ses_3", kWalkT0 + 2);
  db.Message("m_1", "ses_1", kWalkT0, R"({"role":"user"})");
  db.Part("p_1", "m_1", "ses_1", kWalkT0, R"({"type":"text","text":"one"})");
  db.SessionMessage("sm_2", "ses_2", "user", 1, kWalkT0, R"({"text":"two"})");
  // ses_3 has one good row and one bad one, so a single undecodable row is enough to keep the
  // whole session from the hook.
  db.Message("m_3", "ses_3", kWalkT0, R"({"role":"user"})");
  db.Message("m_bad", "ses_3", kWalkT0, "null");

  // Digests by source session id; ses_2 is passed over.
  auto walk = [&](const std::string& source_path = "") {
    std::map<std::string, std::string> digests;
    std::vector<std::string> visited;
    ParseOptions options;
    // Returning true passes the session over. The digest is recorded first, so ses_2 still shows
    // up in the returned map although it is never visited.
    options.SkipUnchanged = [&](const SessionRows& rows) {
      EXPECT_EQ(rows.SessionID, "opencode:" + rows.SourceSessionID);
      EXPECT_GT(rows.ParseOffset, 0);
      digests[rows.SourceSessionID] = rows.Digest;
      return rows.SourceSessionID == "ses_2";
    };
    auto status = WalkDatabase(
        db.path(), source_path,
        [&](ParsedSession p) {
          visited.push_back(p.Session.SourceSessionID);
          return base::Ok();
        },
        options);
    // ses_3 is not offered: it is built so that its bad row is reported.
    EXPECT_FALSE(status.has_value());
    // Only ses_1 gets through: ses_2 is declined by the hook and ses_3 fails on its bad row.
    EXPECT_EQ(visited, std::vector<std::string>{"ses_1"});
    return digests;
  };
  auto before = walk();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_NE(before.at("ses_1"), before.at("ses_2"));
  // A second walk over unchanged rows must give equal digests, otherwise unchanged sessions could
  // never be recognised.
  EXPECT_EQ(walk(), before);

  struct Change {
    const char* name;
    std::string sql;
    std::string changes;  // the one session whose digest moves
  };
  // The changes reach every kind of row a session draws on. The worktree update has no WHERE
  // clause, yet only ses_1 may move, because it alone refers to the project.
  const Change changes[] = {
      {"part text", R"(UPDATE part SET data = '{"type":"text","text":"uno"}' WHERE id = 'p_1')",
       "ses_1"},
      {"message time", "UPDATE message SET time_updated = 5 WHERE id = 'm_1'", "ses_1"},
      {"project worktree", "UPDATE project SET worktree = '/v'", "ses_1"},
      {"session title", "UPDATE session SET title = 'T' WHERE id = 'ses_2'", "ses_2"},
      {"session message seq", "UPDATE session_message SET seq = 2", "ses_2"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    db.Exec(c.sql);
    const auto after = walk();
    for (const char* id : {"ses_1", "ses_2"}) {
      // This checks both directions at once: the named session's digest must differ and the other
      // one's must stay put.
      EXPECT_EQ(after.at(id) != before.at(id), c.changes == id) << id;
    }
    // The changes pile up in one database, so each step is measured against the state just before
    // it and not against the first walk.
    before = after;
  }
  // The source path is part of what a session is built from.
  const auto elsewhere = walk("/elsewhere/opencode.db");
  // The comparison walk is run anew after all the updates, which leaves the source path as the
  // only difference.
  EXPECT_NE(elsewhere.at("ses_2"), walk().at("ses_2"));
}

TEST(WalkTest, VisitorErrorEndsTheWalk) {
  TestDB db;
  db.Session("a", kWalkT0);
  db.Session("b", kWalkT0 + 1);
  int calls = 0;
  base::Error stop = base::NewError("stop");
  auto status = WalkDatabase(db.path(), "",
                             [&](ParsedSession) -> base::Status {
                               ++calls;
                               return base::Fail(stop);
                             },
                             {});
  ASSERT_FALSE(status.has_value());
  // The visitor's own error has to come back as the same error, not merely one with similar text,
  // so that a caller can tell its own stop from a failure. The count of 1 shows that session "b"
  // was never offered.
  EXPECT_TRUE(status.error().SameAs(stop));
  EXPECT_EQ(calls, 1);
}

TEST(WalkTest, SourcePathAndWALSize) {
  TestDB db;
  db.Session("a", kWalkT0);
  std::string wal = db.path() + "-wal";
  {
    std::ofstream out(wal, std::ios::binary);
    out << std::string(100, '\0');
  }
  // A "-wal" file of zeros is not a valid log: SQLite ignores its content.
  testing::WalkResult r;
  auto status = WalkDatabase(db.path(), "relative/source.db",
                             [&](ParsedSession s) {
                               r.sessions.push_back(std::move(s));
                               return base::Ok();
                             },
                             {});
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_EQ(r.sessions.size(), 1u);
  // The relative source path is never created on disk. It only labels the result, after being made
  // absolute, and the database is still read from db.path().
  auto abs = base::filepath::Abs("relative/source.db");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(r.sessions[0].RawPath, *abs);
  EXPECT_EQ(r.sessions[0].Session.Metadata.at("source_path"), *abs);
  struct stat st;
  ASSERT_EQ(::stat(db.path().c_str(), &st), 0);
  // The offset is the size of the database actually read plus the 100 bytes of its log. The log
  // counts by size alone, even though its content is ignored.
  EXPECT_EQ(r.sessions[0].ParseOffset, st.st_size + 100);
}

}  // namespace
}  // namespace strovia::parsers::opencode
