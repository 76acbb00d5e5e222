/*
 * Exercises the session list, session detail and redaction acknowledge routes end to end: a test
 * imports sessions into the fixture's archive, sends an HTTP request to a live server over that
 * archive, and checks the reply. Replies are checked twice over in places, decoded into the DTOs
 * for values and as raw text for key order, omitted keys and leaked secrets. Two tests skip the
 * server and call the ranking and title functions directly with values built in memory. Imports
 * come before the requests that depend on them, and expected times and orders follow from the
 * numbers given to the fixture's helpers.
 */
#include "cli/internal/api/sessions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/redactions.h"
#include "cli/internal/api/session_routes_testing.h"
#include "core/base/text.h"
#include "core/store/tables/import.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::api {
namespace {

using sqlite::testing::MakeChunk;
using sqlite::testing::MakeEvent;
using sqlite::testing::MakeMessage;
using testing::kMarker;
using testing::kSecret;
using testing::SessionRoutesTest;

// Despite its name this builds a message of whatever role is passed; "user" is only the default.
// The title tests rely on that to put assistant and system messages beside user ones.
schema::Message UserMessage(const std::string& session, int64_t seq, const std::string& text,
                            const std::string& role = "user") {
  return MakeMessage(session, seq, text, {.Role = role});
}

// Keeps the order of the reply, so comparing the result with a literal list checks the ranking as
// well as the membership.
std::vector<std::string> Ids(const std::vector<sessionDTO>& sessions) {
  std::vector<std::string> out;
  for (const sessionDTO& s : sessions) out.push_back(s.id);
  return out;
}

// Three sessions cover the three places a title can come from: the stored title (s1), the first
// user message with text (s2) and the source's own session id (s3).
TEST_F(SessionRoutesTest, ListShowsSummariesWithRedactedTitlesNewestFirst) {
  // The last argument sets how recent the session is: with 10, 20 and 5 for s1, s2 and s3, the
  // list must read s2, s1, s3.
  schema::Session stored = Session("s1", "codex", 10);
  stored.Title = std::string("  deploy with ") + kSecret + "  ";
  stored.AccountHint = "me@example.com";
  stored.MachineID = "machine_a";
  stored.ProjectPath = "/work/app";
  stored.RepoRemote = "git@example.com:app.git";
  stored.Branch = "main";
  stored.MessageCount = 7;
  // A "source_name" in the metadata takes precedence over the label of the source type and is
  // trimmed, hence "Codex Work" below rather than "Codex".
  stored.Metadata["source_name"] = "  Codex Work ";
  sqlite::SessionImport first;
  first.Session = stored;
  for (auto [id, risk] : std::vector<std::pair<std::string, std::string>>{
           {"e1", "low"}, {"e2", "medium"}, {"e3", "critical"}}) {
    schema::Event e = MakeEvent("s1", id);
    // Only e2 and e3 may reach the session's risk count; the low event is there to show that it is
    // left out.
    e.Risk = risk;
    first.Events.push_back(e);
  }
  Import(first);

  const std::string long_line(120, 'x');
  schema::Session untitled = Session("s2", "claude_code", 20);
  // A title of white space counts as no title, so the search moves on to the messages.
  untitled.Title = " ";
  sqlite::SessionImport second;
  second.Session = untitled;
  // The first message is blank and the second comes from the assistant, so both are passed over
  // and the third supplies the title.
  second.Messages = {UserMessage("s2", 0, "   ", "user"), UserMessage("s2", 1, "hi", "assistant"),
                     UserMessage("s2", 2, "first\n\t line  " + long_line + " " + kSecret)};
  Import(second);
  Import(Session("s3", "opencode", 5));  // no title and no user message

  auto res = Get("/api/sessions");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto list = Decode<sessionsResponse>(res).sessions;
  // Fatal on a mismatch, because the checks below index list[0] to list[2].
  ASSERT_EQ(Ids(list), (std::vector<std::string>{"s2", "s1", "s3"}));

  // The cut comes after redaction: 88 characters of the collapsed text.
  const std::string collapsed = "first line " + long_line + " " + kMarker;
  // "first line " takes 11 of the 88 characters, so 77 of the 120 x's remain before the ellipsis
  // and the marker itself falls beyond the cut.
  EXPECT_EQ(list[0].title, std::string(base::TruncateRunes(collapsed, 88)) + "\u2026");
  EXPECT_EQ(list[0].source, "Claude Code");
  EXPECT_EQ(list[0].risks, 0);

  EXPECT_EQ(list[1].title, std::string("deploy with ") + kMarker);
  EXPECT_EQ(list[1].source, "Codex Work");
  EXPECT_EQ(list[1].accountHint, "me@example.com");
  EXPECT_EQ(list[1].machineId, "machine_a");
  EXPECT_EQ(list[1].projectPath, "/work/app");
  EXPECT_EQ(list[1].repoRemote, "git@example.com:app.git");
  EXPECT_EQ(list[1].branch, "main");
  EXPECT_EQ(list[1].updatedAt, "2026-01-02T10:16:50Z");
  EXPECT_EQ(list[1].messages, 7);
  // Two of the three imported events: medium and critical count, low does not.
  EXPECT_EQ(list[1].risks, 2);

  EXPECT_EQ(list[2].title, "src-s3");
  EXPECT_EQ(list[2].source, "OpenCode");
  // Empty stored fields are left out; the secret never leaves.
  EXPECT_NE(res->body.find(R"({"id":"s3","title":"src-s3","source":"OpenCode","updatedAt":)"),
            std::string::npos)
      << res->body;
  // Searches the raw body instead of decoded fields, so a secret in an unexpected key would be
  // found too.
  EXPECT_EQ(res->body.find(kSecret), std::string::npos);
}

TEST_F(SessionRoutesTest, ListLimitsPerSourceAndFullArchive) {
  // Ids in an order unlike their recency.
  Import(Session("a1", "codex", 30));
  Import(Session("a2", "codex", 60));
  Import(Session("b1", "cursor", 50));
  Import(Session("b2", "cursor", 10));
  Import(Session("c1", "pi", 20));
  Import(Session("c2", "pi", 40));
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // By recency the six sessions run a2 (60), b1 (50), c2 (40), a1 (30), c1 (20), b2 (10). A limit
  // of 0 gives the same list as no limit. A per-source limit makes the overall limit irrelevant:
  // with both set to 1, three sessions still come back, one for each source. The exact value
  // "true" overrides both limits and switches to id order, while "TRUE", "1" and a value with a
  // leading blank leave the other parameters in force.
  const std::vector<Case> cases = {
      {"", {"a2", "b1", "c2", "a1", "c1", "b2"}},
      {"?limit=2", {"a2", "b1"}},
      {"?limit=0", {"a2", "b1", "c2", "a1", "c1", "b2"}},
      {"?per_source_limit=1", {"a2", "b1", "c2"}},
      {"?per_source_limit=1&limit=1", {"a2", "b1", "c2"}},
      {"?full_archive=true&per_source_limit=2&limit=1", {"a1", "a2", "b1", "b2", "c1", "c2"}},
      {"?full_archive=TRUE&per_source_limit=1", {"a2", "b1", "c2"}},
      {"?full_archive=1&limit=3", {"a2", "b1", "c2"}},
      {"?full_archive=%20true", {"a2", "b1", "c2", "a1", "c1", "b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get("/api/sessions" + c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Ids(Decode<sessionsResponse>(res).sessions), c.want);
  }
}

// With a limit of 2, codex keeps x (updated 200) and y, and drops z, which ties with y at 100 but
// started earlier (1 against 5). In the merged result a, b and y agree on both times, so their ids
// decide, across source types as well as within one.
TEST(RecentSessionsPerSourceTest, TiesGoToTheLaterStartThenTheId) {
  auto make = [](std::string id, std::string type, int64_t updated, int64_t started) {
    schema::Session s;
    s.ID = std::move(id);
    s.SourceType = std::move(type);
    s.UpdatedAt = base::Time::Unix(updated);
    s.StartedAt = base::Time::Unix(started);
    return s;
  };
  std::vector<schema::Session> in = {make("z", "codex", 100, 1), make("y", "codex", 100, 5),
                                     make("b", "pi", 100, 5), make("a", "pi", 100, 5),
                                     make("x", "codex", 200, 0)};
  std::vector<std::string> got;
  for (const auto& s : recentSessionsPerSource(in, 2)) got.push_back(s.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "a", "b", "y"}));
}

TEST(RedactedSessionTitleTest, Rules) {
  schema::Session session;
  // The last resort for a title; the cases that expect "native-1" have neither a stored title nor
  // a usable user message.
  session.SourceSessionID = "native-1";
  // Exactly the longest title that is kept whole. One more character brings the ellipsis, which is
  // added after the 88 and not counted among them. With 87 a's and " bbb", the cut at 88 leaves a
  // trailing blank, which is removed before the ellipsis.
  const std::string line88(88, 'a');
  struct Case {
    std::string name, stored;
    std::vector<schema::Message> messages;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stored title trimmed", "  Fix it \n", {UserMessage("s", 0, "ignored")}, "Fix it"},
      {"stored title redacted", std::string("key ") + kSecret, {}, std::string("key ") + kMarker},
      {"first user message", "", {UserMessage("s", 0, "  hello\n\nworld ")}, "hello world"},
      {"exactly 88 characters stay whole", "", {UserMessage("s", 0, line88)}, line88},
      {"89 characters are cut", "", {UserMessage("s", 0, line88 + "b")}, line88 + "\u2026"},
      {"trailing blank before the cut goes",
       "",
       {UserMessage("s", 0, std::string(87, 'a') + " bbb")},
       std::string(87, 'a') + "\u2026"},
      {"characters, not bytes",
       "",
       {UserMessage("s", 0, std::string(30, 'x') + "\u00e9\u00e9")},
       std::string(30, 'x') + "\u00e9\u00e9"},
      {"only exact user role", "", {UserMessage("s", 0, "sys", "system")}, "native-1"},
      {"blank user message skipped",
       "",
       {UserMessage("s", 0, " \t"), UserMessage("s", 1, "second")},
       "second"},
      {"no messages", "", {}, "native-1"},
      // The marker takes the value's place before the white space around it
      // is collapsed.
      {"redacted before white space is collapsed",
       "",
       {UserMessage("s", 0, "use password=abcdefghijklmnop\u00a0\t now")},
       "use [REDACTED:sensitive_assignment] now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is shared by the cases and only its title is replaced, so the fallback id stays
    // the same throughout.
    session.Title = c.stored;
    EXPECT_EQ(redactedSessionTitle({}, c.messages, session), c.want);
  }
}

TEST_F(SessionRoutesTest, DetailCarriesConversationTimelineRisksAndControls) {
  schema::Session stored = Session("s1", "codex", 10);
  // Without a stored title the detail has to derive one from the messages, just as the list does.
  stored.Title = "";
  stored.Status = "archived";
  stored.MessageCount = 2;
  stored.ProjectPath = "/work/app";
  sqlite::SessionImport import;
  import.Session = stored;
  import.Messages = {UserMessage("s1", 1, std::string("use ") + kSecret),
                     UserMessage("s1", 0, "start", "assistant")};
  // The chunk spans messages 0 to 1, which gives the citation "s1:0-1". The white space around its
  // text must be gone from the reply, with the secret already replaced.
  schema::Chunk c1 = MakeChunk("s1", "c1", std::string("\n  ran ") + kSecret + "  \n", 0, 1);
  c1.Type = "command";
  c1.Symbols = {kSecret, "main"};
  c1.FilePaths = {std::string("/keys/") + kSecret};
  c1.Commands = {std::string("export K=") + kSecret};
  // Has no symbols, paths or commands, to show that such lists are sent as [] and neither dropped
  // nor null.
  schema::Chunk c2 = MakeChunk("s1", "c2", "later", 1, 1);
  import.Chunks = {c2, c1};
  schema::Event cited = MakeEvent("s1", "e1");
  cited.Risk = "high";
  cited.Command = std::string("curl -H ") + kSecret;
  cited.FilePath = std::string("/tmp/") + kSecret;
  // The blanks around the number are tolerated: the event is cited as message 1, "s1:1-1". An
  // event without this key is cited by its own id instead, as e2 is.
  cited.Metadata["message_seq"] = " 1 ";
  schema::Event uncited = MakeEvent("s1", "e2");
  uncited.Risk = "medium";
  // This is 10:03:20, later than e1 at 10:01:40. The reply lists e1 first although e2 is imported
  // ahead of it.
  uncited.At = base::Time::Unix(1767348200);
  schema::Event quiet = MakeEvent("s1", "e3");  // low: not a risk event
  import.Events = {uncited, cited, quiet};
  Import(import);

  auto res = Get("/api/sessions/s1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Runs on the whole body, so the secrets planted in the message, chunk and event fields are
  // covered by one check.
  EXPECT_EQ(res->body.find(kSecret), std::string::npos) << res->body;
  auto d = Decode<sessionDetailResponse>(res);

  EXPECT_EQ(d.session.id, "s1");
  // Taken from message 1: message 0 comes earlier but belongs to the assistant.
  EXPECT_EQ(d.session.title, std::string("use ") + kMarker);
  EXPECT_EQ(d.session.source, "Codex");
  EXPECT_EQ(d.session.projectPath, "/work/app");
  EXPECT_EQ(d.session.messages, 2);
  EXPECT_EQ(d.session.risks, 2);
  EXPECT_EQ(d.session.status, "archived");
  // The closing brace in the pattern pins "status" as the last key of the session object, directly
  // after "risks", which decoding could not show.
  EXPECT_NE(res->body.find(R"("risks":2,"status":"archived"})"), std::string::npos);

  ASSERT_EQ(d.conversation.size(), 2u);
  // The messages were imported with 1 before 0, so this shows that the conversation is ordered by
  // sequence number and not by import order.
  EXPECT_EQ(d.conversation[0].seq, 0);
  EXPECT_EQ(d.conversation[0].citation, "s1:0-0");
  EXPECT_EQ(d.conversation[1].text, std::string("use ") + kMarker);
  EXPECT_EQ(d.conversation[1].role, "user");
  EXPECT_EQ(d.conversation[1].createdAt, "2026-01-02T10:00:01Z");
  EXPECT_EQ(d.conversation[1].citation, "s1:1-1");

  ASSERT_EQ(d.timeline.size(), 2u);
  const sessionTimelineDTO& t = d.timeline[0];
  EXPECT_EQ(t.id, "c1");
  EXPECT_EQ(t.type, "command");
  EXPECT_EQ(t.text, std::string("ran ") + kMarker);
  EXPECT_EQ(t.citation, "s1:0-1");
  // A symbol that holds a secret is left out, not shown as a marker.
  EXPECT_EQ(t.symbols, (std::vector<std::string>{"main"}));
  EXPECT_EQ(t.filePaths, (std::vector<std::string>{std::string("/keys/") + kMarker}));
  EXPECT_EQ(t.commands, (std::vector<std::string>{std::string("export K=") + kMarker}));
  EXPECT_NE(res->body.find(R"("symbols":[],"filePaths":[],"commands":[])"), std::string::npos);

  ASSERT_EQ(d.risks.size(), 2u);
  EXPECT_EQ(d.risks[0].id, "e1");
  EXPECT_EQ(d.risks[0].command, std::string("curl -H ") + kMarker);
  EXPECT_EQ(d.risks[0].filePath, std::string("/tmp/") + kMarker);
  EXPECT_EQ(d.risks[0].citation, "s1:1-1");
  EXPECT_EQ(d.risks[0].at, "2026-01-02T10:01:40Z");
  EXPECT_EQ(d.risks[1].citation, "s1:event:e2");

  EXPECT_FALSE(d.suggestions.empty());
  EXPECT_NE(std::find(d.suggestions.begin(), d.suggestions.end(),
                      "Which commands mattered most, and what did they prove?"),
            d.suggestions.end());
  EXPECT_TRUE(d.redacted);
  // A Codex session has controls; its source file is not on this machine.
  ASSERT_TRUE(d.controls.has_value());
  EXPECT_EQ(d.controls->unavailableReason, kReasonSourceGone);
  // Pins "controls" as the first key of the reply, which the next test contrasts with a reply that
  // starts at "session".
  EXPECT_TRUE(base::HasPrefix(res->body, R"({"controls":{"unavailableReason":)")) << res->body;

  // The chunk limit bounds the timeline only.
  auto limited = Decode<sessionDetailResponse>(Get("/api/sessions/s1?limit=1"));
  EXPECT_EQ(limited.timeline.size(), 1u);
  EXPECT_EQ(limited.conversation.size(), 2u);
}

// The optional controls are empty for a Cursor session, so the key disappears entirely instead of
// being null, while the empty lists still appear as [].
TEST_F(SessionRoutesTest, DetailOfASourceWithoutControlsLeavesTheKeyOut) {
  Import(Session("cur", "cursor"));
  auto res = Get("/api/sessions/cur");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(base::HasPrefix(res->body, R"({"session":{"id":"cur",)")) << res->body;
  EXPECT_NE(res->body.find(R"("conversation":[],"timeline":[],"risks":[],"suggestions":[)"),
            std::string::npos)
      << res->body;
}

TEST_F(SessionRoutesTest, NotFoundAndStoreErrors) {
  Import(Session("s1"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The percent-encoded blanks reach the routes as blank ids, which get the same 404 as an unknown
  // id and not an error of their own.
  const std::vector<Case> cases = {
      {"GET", "/api/sessions/nope", 404, R"({"error":"session not found"})"},
      {"GET", "/api/sessions/%20%20", 404, R"({"error":"session not found"})"},
      {"POST", "/api/redactions/nope/acknowledge", 404,
       R"({"error":"redaction finding not found"})"},
      {"POST", "/api/redactions/%20/acknowledge", 404,
       R"({"error":"redaction finding not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = c.method == "GET" ? Get(c.target) : Post(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Error replies end in a newline, which the table leaves out.
    EXPECT_EQ(res->body, c.body + "\n");
  }

  // Works on a copy, so the fixture's own server keeps its store. A second live server is needed
  // because the fixture's request helpers talk to the first one.
  Server none = server_;
  none.Store = nullptr;
  apiserve::testing::LiveServer live(none.Handler());
  for (std::string target : {"/api/sessions", "/api/sessions/s1", "/api/search?q=x"}) {
    SCOPED_TRACE(target);
    auto res = live.Client()->Get(target, Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "{\"error\":\"store is required\"}\n");
  }
  auto ack = live.Client()->Post("/api/redactions/f/acknowledge", Auth(), "", "application/json");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, 500);
}

TEST_F(SessionRoutesTest, AcknowledgeMarksTheFindingWhateverItsStatus) {
  sqlite::SessionImport import;
  import.Session = Session("s1");
  schema::RedactionFinding f;
  f.ID = "f1";
  f.SessionID = "s1";
  f.RuleID = "aws_access_key";
  f.Severity = "high";
  // Starts from a status other than the one being set, to show that acknowledging does not depend
  // on the finding's current state.
  f.Status = "purged";
  f.Span = {1, 5};
  // The 0.7 seconds are there to be dropped: the reply gives the time in whole seconds,
  // "10:00:00Z".
  f.CreatedAt = base::Time::Unix(1767348000, 700000000);
  import.RedactionFindings = {f};
  Import(import);

  auto res = Post("/api/redactions/f1/acknowledge");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(
      res->body,
      R"({"id":"f1","sessionId":"s1","ruleId":"aws_access_key","severity":"high","status":"acked","createdAt":"2026-01-02T10:00:00Z"})"
      "\n");
  // Reads the finding back from the store, since the reply alone would not prove that the new
  // status was saved.
  auto stored = sqlite::GetRedactionFinding(*store_, "f1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "acked");
}

}  // namespace
}  // namespace strovia::api
