/*
 * Checks how a legacy task directory becomes a session, both through ParseFile() and through the
 * decoding helpers beneath it. The fixture tests read two files of one task directory and compare
 * whole sessions, while the table tests feed small JSON texts to the key, collapse, role and event
 * rules. Temporary directories cover what depends on neighbouring files: where the task history is
 * found, and when the interface log can lend times to the conversation. Several expected ids are
 * fixed hashes, so a change in key text or position shows up here.
 */
#include <unistd.h>

#include <iterator>

#include <gtest/gtest.h>

#include "core/parsers/cline/cline.h"
#include "core/parsers/cline/legacy.h"
#include "core/parsers/cline/test_util.h"

namespace strovia::parsers::cline {
namespace {

using testing::TempDir;
using testing::TestData;

// The last directory name is the task id, from which both fixture tests expect the session id
// "cline:1731234567890".
const std::string kTask = "legacy/data/tasks/1731234567890/";

// Rows stand in message order, because the checking loop pairs them with messages by index and
// takes events from the list as it goes.
struct WantMessage {
  const char* role;
  const char* text;
  const char* kind;
  const char* event;  // "" for none
};

TEST(ClineLegacyUI, TaskDirectory) {
  ParseOptions opts;
  // This path is expected to lose: the fixture's history names a working directory, so ProjectPath
  // ends as "/home/dev/proj". The branch has no history source and comes straight from the
  // options.
  opts.ProjectPath = "/fallback";
  opts.Branch = "dev";
  const std::string path = TestData(kTask + "ui_messages.json");
  base::Result<ParsedSession> got = ParseFile(path, opts);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const schema::Session& s = got->Session;
  EXPECT_EQ(s.ID, "cline:1731234567890");
  EXPECT_EQ(s.SourceSessionID, "1731234567890");
  EXPECT_EQ(s.Metadata.at("format"), "cline_legacy_ui_messages");
  EXPECT_EQ(s.Metadata.at("model"), "claude-3-5-sonnet");
  EXPECT_EQ(s.Metadata.at("source_path"), path);
  EXPECT_EQ(s.ProjectPath, "/home/dev/proj");
  EXPECT_EQ(s.Branch, "dev");
  EXPECT_EQ(s.Title, "Add a README");
  EXPECT_EQ(s.StartedAt.UnixMilliseconds(), 1731234567000);  // the history's time
  // Eleven seconds after the start, since the start comes from the history and the update time
  // from the messages.
  EXPECT_EQ(s.UpdatedAt.UnixMilliseconds(), 1731234578000);

  const WantMessage want[] = {
      {"user", "Add a README\nwith usage notes", "task", ""},
      // The streamed fragment is replaced by the complete entry, in its place.
      {"assistant", "I'll look at the project first.", "text", ""},
      {"assistant", "ls -la", "command", "shell_command"},
      {"tool", "README.md\nsrc", "command_output", "tool_result"},
      {"assistant", "Thinking it over", "reasoning", ""},
      {"unknown", "odd capital", "text", ""},
      {"assistant", "Something failed", "error", "error"},
      {"user", "thanks", "user_feedback", ""},
      {"tool", R"({"tool":"readFile","path":"README.md"})", "tool", "tool_call"},
  };
  // A fatal check, because the loop below indexes Messages with the row number.
  ASSERT_EQ(got->Messages.size(), std::size(want));
  // The counts equal the list sizes only because no SeqBase or EventBase is set; finishCounts()
  // adds those bases.
  EXPECT_EQ(s.MessageCount, static_cast<int64_t>(std::size(want)));
  EXPECT_EQ(s.EventCount, 4);
  // Advances only on rows that name an event, so the loop also proves that events keep the order
  // of their messages. Four rows name one, matching the count of 4.
  size_t next_event = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const schema::Message& m = got->Messages[i];
    EXPECT_EQ(m.Seq, static_cast<int64_t>(i));
    EXPECT_EQ(m.Role, want[i].role);
    EXPECT_EQ(m.Text, want[i].text);
    EXPECT_EQ(m.Metadata.at("legacy_kind"), want[i].kind);
    // A row without an event takes nothing from the list. An unexpected extra event would break
    // the count of 4 above.
    if (*want[i].event == '\0') continue;
    ASSERT_LT(next_event, got->Events.size());
    const schema::Event& e = got->Events[next_event++];
    EXPECT_EQ(e.Type, want[i].event);
    EXPECT_EQ(e.MessageID, m.ID);
    EXPECT_TRUE(e.At.Equal(m.CreatedAt));
  }
  // The type is stored as written, although its capital letter made the role "unknown".
  EXPECT_EQ(got->Messages[5].Metadata.at("legacy_type"), "Say");

  // Golden ids: the entry key writes the millisecond time in exponent form.
  EXPECT_EQ(got->Messages[0].ID, "cline:1731234567890:message:d3d7c5fadd7bf1de");
  // Event indexes skip messages without events: Events[0] belongs to the third message and
  // Events[3] to the last.
  const schema::Event& shell = got->Events[0];
  EXPECT_EQ(shell.ID, "cline:1731234567890:event:cf094c1eeef29841");
  EXPECT_EQ(shell.Command, "ls -la");
  // A shell command goes into Command alone and is not repeated in Text.
  EXPECT_EQ(shell.Text, "");
  EXPECT_TRUE(shell.Metadata.empty());
  const schema::Event& call = got->Events[3];
  // The tool name is the entry's kind, "tool", and not the "readFile" inside its JSON text.
  // Comparing the whole map also rules out further keys.
  EXPECT_EQ(call.Metadata, (schema::StringMap{{"tool_name", "tool"}}));
}

// The caller owns doc because the returned entries hold views into it. It must be declared before
// the entries, so that it is destroyed after them. A top-level null becomes an empty list.
base::Result<std::vector<cline::internal::LegacyEntry>> Entries(json::Document& doc,
                                                                const std::string& text) {
  base::Status st = doc.Parse(text);
  if (!st) return base::Fail(st.error());
  std::optional<std::vector<cline::internal::LegacyEntry>> list =
      TRY(cline::internal::decodeLegacyEntries(doc.root()));
  return std::move(list).value_or(std::vector<cline::internal::LegacyEntry>{});
}

// Keys feed both the collapsing and the message ids, so their text form must stay stable. A number
// of six digits stays plain (123456), while 1000000 turns into "1e+06"; trailing zeros vanish but
// no significant digit is lost.
TEST(ClineLegacyUI, EntryKeys) {
  // The rows also cover the choice of kind: "say" wins when both are set, and a "say" of one space
  // yields to "ask". A missing "ts" and a null one both give "<nil>", so such entries collapse
  // together if type and kind agree.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ts":1731234567890,"type":"say","say":"task"})", "1.73123456789e+12:say:task"},
      {R"({"ts":1731234567000,"type":"ask","ask":" command "})", "1.731234567e+12:ask:command"},
      {R"({"ts":123456,"type":"say","say":"text","ask":"x"})", "123456:say:text"},
      {R"({"ts":1e6,"type":"say","say":"text"})", "1e+06:say:text"},
      {R"({"ts":1.5,"type":"say","say":"text"})", "1.5:say:text"},
      {R"({"ts":"2024-01-01T00:00:00Z","type":"say","say":" ","ask":"followup"})",
       "2024-01-01T00:00:00Z:say:followup"},
      {R"({"ts":true,"type":"Say"})", "true:Say:"},
      {R"({"type":"say","say":"text"})", "<nil>:say:text"},
      {R"({"ts":null})", "<nil>::"},
  };
  for (auto [entry, want] : cases) {
    SCOPED_TRACE(entry);
    json::Document doc;
    auto entries = Entries(doc, std::string("[") + entry + "]");
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    EXPECT_EQ(cline::internal::legacyMessageKey(entries->at(0)), want);
  }
}

// Entries with the same ts, type and kind compete for one place. Each case lists the surviving
// texts in output order.
TEST(ClineLegacyUI, CollapsePartials) {
  struct Case {
    const char* name;
    const char* entries;
    // Order matters: in the first case "partial done" arrives last but comes out first, in the
    // place its fragment held.
    std::vector<std::string> want_texts;
  };
  // A later entry loses only if all three conditions hold. Partial seq 3 against complete seq 5 is
  // dropped, but seq 7 replaces it. Without seq both count as 0, and 0 is not lower than 0, so the
  // last wins. When the kept entry is itself partial, seq is ignored and 1 replaces 9.
  const Case cases[] = {
      {"complete after partial",
       R"([{"ts":1,"type":"say","say":"text","text":"par","partial":true},
           {"ts":2,"type":"say","say":"task","text":"other"},
           {"ts":1,"type":"say","say":"text","text":"partial done"}])",
       {"partial done", "other"}},
      {"late partial of lower seq is dropped",
       R"([{"ts":1,"type":"say","say":"text","text":"complete","seq":5},
           {"ts":1,"type":"say","say":"text","text":"stale","partial":true,"seq":3}])",
       {"complete"}},
      {"partial of higher seq replaces",
       R"([{"ts":1,"type":"say","say":"text","text":"complete","seq":5},
           {"ts":1,"type":"say","say":"text","text":"newer","partial":true,"seq":7}])",
       {"newer"}},
      {"without seq the last wins",
       R"([{"ts":1,"type":"say","say":"text","text":"first"},
           {"ts":1,"type":"say","say":"text","text":"second","partial":true}])",
       {"second"}},
      {"partial over partial",
       R"([{"ts":1,"type":"say","say":"text","text":"a","partial":true,"seq":9},
           {"ts":1,"type":"say","say":"text","text":"b","partial":true,"seq":1}])",
       {"b"}},
      {"different kinds are different entries",
       R"([{"ts":1,"type":"say","say":"text","text":"a"},
           {"ts":1,"type":"ask","ask":"text","text":"b"},
           {"ts":1,"type":"say","say":"reasoning","text":"c"}])",
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Document doc;
    auto entries = Entries(doc, c.entries);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<std::string> texts;
    // The list is moved in, but the texts are the entries' own strings and are copied out before
    // the temporary result goes away.
    for (const auto& e : cline::internal::collapseLegacyPartials(std::move(*entries))) {
      texts.push_back(e.text);
    }
    EXPECT_EQ(texts, c.want_texts);
  }
}

// Role and event are decided separately, so each row checks both, starting from an entry built by
// hand without any JSON.
TEST(ClineLegacyUI, RolesAndEvents) {
  struct Case {
    const char* type;
    const char* say;
    const char* ask;
    std::optional<std::string> role;
    const char* event;
  };
  // The type is compared exactly, so "Say" and " say" give "unknown", whereas the kind is trimmed
  // first and " condense " still counts as a compaction. An unknown role does not suppress the
  // event: "Say" with "error" still gives one. An empty kind under "say" falls to the assistant.
  const Case cases[] = {
      {"say", "task", "", "user", ""},
      {"say", "user_feedback_diff", "", "user", ""},
      {"say", "browser_action", "", "tool", "tool_call"},
      {"say", "mcp_server_response", "", "tool", "tool_result"},
      {"say", "api_req_started", "", std::nullopt, ""},
      {"say", "checkpoint_created", "", std::nullopt, ""},
      {"say", "task_progress", "", std::nullopt, ""},
      {"say", "completion_result", "", "assistant", ""},
      {"say", "", "", "assistant", ""},
      {"say", " condense ", "", "assistant", "compaction"},
      {"say", "Task", "", "assistant", ""},  // kinds are case-sensitive
      {"ask", "", "command", "assistant", "shell_command"},
      {"ask", "", "api_req_failed", "assistant", "error"},
      {"ask", "", "browser_action_launch", "assistant", "tool_call"},
      {"Say", "error", "", "unknown", "error"},
      {" say", "task", "", "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.say + "/" + c.ask);
    cline::internal::LegacyEntry entry;
    entry.type = c.type;
    entry.say = c.say;
    entry.ask = c.ask;
    EXPECT_EQ(cline::internal::legacyRole(entry), c.role);
    std::optional<schema::Event> event =
        cline::internal::legacyEvent(entry.kind(), "t", base::Time());
    // An absent event compares as an empty string, which is how the table writes "no event".
    EXPECT_EQ(event ? event->Type : std::string(), c.event);
  }
}

// Each block builds its own directory tree, so a history file from one block cannot be found by
// another.
TEST(ClineLegacyUI, HistoryLookupAndFallbacks) {
  {
    SCOPED_TRACE("history two levels up, no state directory");
    TempDir dir;
    dir.Write("root/taskHistory.json",
              R"([{"id":"Task One","ts":"2024-01-01T00:00:00Z","task":"From history"}])");
    // A decoy: its top level is an object and not a list, and it must not keep the usable history
    // beside it from being found.
    dir.Write("root/state/taskHistory.json", R"({"not":"a list"})");
    base::Result<ParsedSession> r = ParseFile(
        dir.Write("root/tasks/Task One/ui_messages.json",
                  R"([{"ts":1704067300000,"type":"say","say":"task","text":"typed prompt"}])"),
        {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Session.SourceSessionID, "Task One");
    // The session id is normalized to lower case with an underscore for the space, while
    // SourceSessionID keeps the directory name unchanged. The history lookup needs that unchanged
    // form.
    EXPECT_EQ(r->Session.ID, "cline:task_one");
    EXPECT_EQ(r->Session.Title, "From history");
    // This is 2024-01-01T00:00:00Z from the history. The only message is 100 seconds later and
    // must not move the start forward.
    EXPECT_EQ(r->Session.StartedAt.UnixSeconds(), 1704067200);
    // The key is absent, not empty, when the history entry names no model.
    EXPECT_EQ(r->Session.Metadata.count("model"), 0u);
  }
  {
    SCOPED_TRACE("a history reached through a symbolic link is refused");
    TempDir dir;
    std::string real = dir.Write("elsewhere/taskHistory.json", R"([{"id":"t1","task":"Linked"}])");
    // Creates the "root" directory first, since symlink() does not create missing parents.
    dir.Write("root/tasks/t1/placeholder", "");
    ASSERT_EQ(::symlink(real.c_str(), (dir.path() + "/root/taskHistory.json").c_str()), 0);
    base::Result<ParsedSession> r =
        ParseFile(dir.Write("root/tasks/t1/ui_messages.json",
                            R"([{"ts":1,"type":"say","say":"task","text":"typed"}])"),
                  {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The refused history is no error: the parse succeeds and the title comes from the message,
    // not "Linked".
    EXPECT_EQ(r->Session.Title, "typed");
  }
  {
    SCOPED_TRACE("no history: title and start from the messages");
    TempDir dir;
    // A readable history in a searched place, but its id is not "t1", so nothing may be taken from
    // it.
    dir.Write("root/tasks/taskHistory.json", R"([{"id":"other","task":"Not this one"}])");
    base::Result<ParsedSession> r =
        ParseFile(dir.Write("root/tasks/t1/ui_messages.json",
                            R"([{"ts":1704067300000,"type":"say","say":"text","text":"hello"},
                      {"ts":1704067400000,"type":"say","say":"task","text":"typed prompt\nmore"}])"),
                  [] {
                    // The spaces show that the fallback path is trimmed as well.
                    ParseOptions o;
                    o.ProjectPath = " /opt ";
                    return o;
                  }());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The first entry, "hello", has the assistant role and cannot give the title. The second is
    // the first user message, and only the part before its line break is used.
    EXPECT_EQ(r->Session.Title, "typed prompt");
    EXPECT_EQ(r->Session.ProjectPath, "/opt");
    // The assistant entry still sets the start time, since the bounds take in messages of every
    // role that is kept.
    EXPECT_EQ(r->Session.StartedAt.UnixMilliseconds(), 1704067300000);
    EXPECT_EQ(r->Session.UpdatedAt.UnixMilliseconds(), 1704067400000);
  }
}

// Uses the same directory as the interface log test, so the session id is the same and only the
// format and the messages differ.
TEST(ClineLegacyAPI, BorrowsTimesFromTheInterfaceLog) {
  const std::string path = TestData(kTask + "api_conversation_history.json");
  base::Result<ParsedSession> got = ParseFile(path, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const schema::Session& s = got->Session;
  EXPECT_EQ(s.ID, "cline:1731234567890");
  EXPECT_EQ(s.Metadata.at("format"), "cline_legacy_api_history");
  // The same history does name a model, as the interface log test shows, but this parse leaves it
  // out.
  EXPECT_EQ(s.Metadata.count("model"), 0u);
  // The history's title holds, although the first user message begins with a "<task>" line.
  EXPECT_EQ(s.Title, "Add a README");
  EXPECT_EQ(s.ProjectPath, "/home/dev/proj");

  // A fatal check, since the lines below index all four messages.
  ASSERT_EQ(got->Messages.size(), 4u);
  const auto& m = got->Messages;
  EXPECT_EQ(m[0].Role, "user");
  EXPECT_EQ(m[0].Text, "<task>\nAdd a README\n</task>");
  // Position 0 is named only by a dropped bookkeeping entry: still its time.
  EXPECT_EQ(m[0].CreatedAt.UnixMilliseconds(), 1731234568000);
  // The tool call leaves a bracketed line in the message text and is also reported as an event
  // further down.
  EXPECT_EQ(m[1].Text, "I'll look at the project first.\n[tool_call: execute_command]");
  // Position 1 is named by two entries: the later time wins.
  EXPECT_EQ(m[1].CreatedAt.UnixMilliseconds(), 1731234570000);
  EXPECT_EQ(m[2].Role, "tool");
  EXPECT_EQ(m[2].CreatedAt.UnixMilliseconds(), 1731234580000);  // its own
  // Keys are looked up exactly here: "Role" is not "role".
  EXPECT_EQ(m[3].Role, "unknown");
  // Position 3 has neither a usable time of its own nor one in the log, so the time stays zero
  // instead of copying a neighbour's.
  EXPECT_TRUE(m[3].CreatedAt.IsZero());
  // The source keys are present even when empty, and comparing the whole map shows that the legacy
  // keys of the interface log are not added here.
  const schema::StringMap meta = {
      {"source_message_id", ""}, {"source_session_id", ""}, {"source_agent", ""}};
  EXPECT_EQ(m[0].Metadata, meta);

  ASSERT_EQ(got->Events.size(), 2u);
  EXPECT_EQ(got->Events[0].Type, "shell_command");
  EXPECT_EQ(got->Events[0].Command, "ls -la");
  EXPECT_EQ(got->Events[1].Type, "tool_result");
  EXPECT_EQ(got->Events[1].Text, "README.md\nsrc");
  // The call and its result share the call id but not the event id.
  EXPECT_NE(got->Events[0].ID, got->Events[1].ID);
  // The start comes from the history, one second before the first message; the update time is the
  // tool message's own.
  EXPECT_EQ(s.StartedAt.UnixMilliseconds(), 1731234567000);
  EXPECT_EQ(s.UpdatedAt.UnixMilliseconds(), 1731234580000);
}

// A failed log costs only the borrowed times: the conversation itself must still parse.
TEST(ClineLegacyAPI, UnusableInterfaceLogLendsNothing) {
  // Neither message has a usable time, one lacking "ts" and the other holding "bad", so any time
  // in the result must have been borrowed.
  const char* conversation =
      R"([{"role":"user","content":"hi"},{"role":"assistant","ts":"bad","content":"yo"}])";
  // A null pointer means that no log is written. In the last row the time is good but the index is
  // a string, and that alone makes the log unusable.
  const std::pair<const char*, const char*> logs[] = {
      {"missing", nullptr},
      {"not JSON", "[{"},
      {"wrong shape", R"([{"ts":1700000000000,"conversationHistoryIndex":"0"}])"},
  };
  for (auto [name, log] : logs) {
    SCOPED_TRACE(name);
    TempDir dir;
    if (log != nullptr) dir.Write("tasks/t/ui_messages.json", log);
    base::Result<ParsedSession> r =
        ParseFile(dir.Write("tasks/t/claude_messages.json", conversation), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->Messages.size(), 2u);
    EXPECT_TRUE(r->Messages[0].CreatedAt.IsZero());
    EXPECT_TRUE(r->Messages[1].CreatedAt.IsZero());
    // Without a history, the first user message names the session.
    EXPECT_EQ(r->Session.Title, "hi");
  }
  // A usable log lends a time to the message whose own "ts" gives none.
  TempDir dir;
  // Index 1 refers to the second message, counting from 0. The first has no entry and must stay
  // without a time.
  dir.Write("tasks/t/ui_messages.json",
            R"([{"ts":1700000000000,"type":"say","say":"text","conversationHistoryIndex":1}])");
  base::Result<ParsedSession> r =
      ParseFile(dir.Write("tasks/t/claude_messages.json", conversation), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Messages[0].CreatedAt.IsZero());
  EXPECT_EQ(r->Messages[1].CreatedAt.UnixMilliseconds(), 1700000000000);
}

}  // namespace
}  // namespace strovia::parsers::cline
