// Message rows with their parts, read from small databases.
#include "core/parsers/opencode/normalize.h"

#include <gtest/gtest.h>

#include "core/parsers/opencode/opencode_testing.h"

namespace strovia::parsers::opencode {
namespace {

using testing::Render;
using testing::TestDB;

// Milliseconds, the unit of the rows' time columns. WalkOne gives the session and its message this
// time and the parts one millisecond more.
constexpr int64_t kNormalizeT0 = 1700000000000;  // 2023-11-14T22:13:20Z

// One session "ses_1" with one message "msg_1" and the given parts (ids
// prt_00, prt_01, ...), walked.
ParsedSession WalkOne(const std::string& message_data, const std::vector<std::string>& parts) {
  TestDB db;
  db.Session("ses_1", kNormalizeT0);
  db.Message("msg_1", "ses_1", kNormalizeT0, message_data);
  // Part rows are read in id order, so the number is padded to two digits: prt_02 sorts before
  // prt_10, and up to 100 parts keep the order of the vector.
  for (size_t i = 0; i < parts.size(); ++i) {
    db.Part(fmt::format("prt_{:02d}", i), "msg_1", "ses_1", kNormalizeT0 + 1, parts[i]);
  }
  auto r = testing::Walk(db.path());
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns one. The test then runs on after a failed walk, which is why the return below
  // checks for an empty list before it takes the first session.
  EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.sessions.size(), 1u);
  return r.sessions.empty() ? ParsedSession() : std::move(r.sessions[0]);
}

// Compares the whole rendered list per case, so an extra, missing or reordered record fails.
// Render puts messages before events, hence the order between a message and an event is not pinned
// here.
TEST(NormalizeLegacyTest, PartTypesGiveTextAndEvents) {
  // `data` is the message row's JSON and `parts` the JSON of its part rows. With no parts given,
  // no part row is stored and the session parser looks for parts embedded in `data` instead.
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> parts;
    std::vector<std::string> want;
  };
  // Roles without text: whatever text a case using these two expects must come from its parts.
  const std::string user = R"({"role":"user"})";
  const std::string assistant = R"({"role":"assistant"})";
  // In the tool cases the message text is the output when there is one, else the title or the
  // input as compact JSON; with none of them no message appears, just the call event. The status
  // picks the second event: "completed" adds a result if there is output, "error" adds an error
  // even with empty text, "running" and "pending" add nothing. The number 1.50 must keep its
  // digits as written, so it may not pass through a double.
  const Case cases[] = {
      {"text without parts", R"({"role":"user","text":"hi"})", {}, {"M user | hi"}},
      {"content fallback", R"({"role":"AI","content":" yo "})", {}, {"M assistant | yo"}},
      {"text and reasoning",
       assistant,
       {R"({"type":"text","text":"a"})", R"({"type":"reasoning","text":"b"})"},
       {"M assistant | a\n\nb"}},
      {"file with mime",
       user,
       {R"({"type":"file","mime":"image/png","filename":"photo.png"})"},
       {"M user | [Attached image/png: photo.png]"}},
      {"image with data label",
       user,
       {R"({"type":"image","type2":"x","filename":"DATA:image/png;base64,xx"})"},
       {"M user | [Attached image: file]"}},
      {"file with source path",
       user,
       {R"({"type":"file","source":{"path":"src/a.go"}})"},
       {"M user | [Attached file: src/a.go]"}},
      {"file label with line feed",
       user,
       {R"({"type":"file","filename":"a\nb"})"},
       {"M user | [Attached file: file]"}},
      {"agent", user, {R"({"type":"agent","name":"build"})"}, {"M user | [Agent: build]"}},
      {"subtask",
       user,
       {R"({"type":"subtask","agent":"explore","description":"scan","command":"/scan"})"},
       {"M user | [Subtask: explore]\nDescription: scan",
        "E tool_call | /scan |  | [Subtask: explore]\nDescription: scan"}},
      {"shell tool completed",
       assistant,
       {R"({"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed","input":{"command":"ls -la"},"output":"x"}})"},
       {"M tool | x", "E shell_command | ls -la |  | bash", "E tool_result |  |  | x"}},
      {"tool input as compact JSON",
       assistant,
       {R"({"type":"tool","tool":"read","state":{"status":"running","input":{"filePath":"a.txt","n":1.50}}})"},
       {"M tool | {\"filePath\":\"a.txt\",\"n\":1.50}",
        "E tool_call | {\"filePath\":\"a.txt\",\"n\":1.50} |  | read"}},
      {"tool completed without output",
       assistant,
       {R"({"type":"tool","tool":"read","state":{"status":"completed"}})"},
       {"E tool_call |  |  | read"}},
      {"tool title",
       assistant,
       {R"({"type":"tool","tool":"edit","state":{"status":"pending","title":"Edit a.go"}})"},
       {"M tool | Edit a.go", "E tool_call |  |  | edit"}},
      {"tool error without text",
       assistant,
       {R"({"type":"tool","tool":"bash","state":{"status":"error","input":{"command":"false"}}})"},
       {"M tool | {\"command\":\"false\"}", "E shell_command | false |  | bash",
        "E error |  |  | "}},
      {"tool error text",
       assistant,
       {R"({"type":"tool","tool":"bash","state":{"status":"ERROR","error":"exit 1","output":"o"}})"},
       {"M tool | o", "E shell_command |  |  | bash", "E error |  |  | exit 1"}},
      {"tool state not a record",
       assistant,
       {R"({"type":"tool","name":"grep","state":"done"})"},
       {"E tool_call |  |  | grep"}},
      {"tool output from content and attachments",
       assistant,
       {R"({"type":"tool","tool":"webfetch","state":{"status":"completed","content":[{"text":"page"},{"type":"image","mime":"image/png","name":"shot.png"}],"attachments":[{"type":"file","filename":"a.pdf"}]}})"},
       {"M tool | page\n[Attached image/png: shot.png]\n[Attached file: a.pdf]",
        "E tool_call |  |  | webfetch",
        "E tool_result |  |  | page\n[Attached image/png: shot.png]\n[Attached file: a.pdf]"}},
      {"tool output from result",
       assistant,
       {R"({"type":"tool","tool":"task","state":{"status":"completed","result":{"ok":true}}})"},
       {"M tool | {\"ok\":true}", "E tool_call |  |  | task",
        "E tool_result |  |  | {\"ok\":true}"}},
      {"patch without files",
       assistant,
       {R"({"type":"patch","hash":"abc"})"},
       {"E diff |  |  | abc"}},
      {"patch with files",
       assistant,
       {R"({"type":"patch","hash":"abc","files":["a.go","b.go"]})"},
       {"E diff |  | a.go | abc", "E diff |  | b.go | abc"}},
      {"compaction auto",
       assistant,
       {R"({"type":"compaction","auto":true})"},
       {"E compaction |  |  | Session compacted automatically"}},
      {"compaction auto text",
       assistant,
       {R"({"type":"compaction","auto":"true"})"},
       {"E compaction |  |  | Session compacted automatically"}},
      {"compaction auto zero",
       assistant,
       {R"({"type":"compaction","auto":0})"},
       {"E compaction |  |  | Session compacted"}},
      {"retry",
       assistant,
       {R"({"type":"retry","error":{"data":{"message":"rate limited"}}})"},
       {"E error |  |  | rate limited"}},
      {"retry without error", assistant, {R"({"type":"retry"})"}, {}},
      {"message error",
       R"({"role":"assistant","error":{"name":"APIError","message":"boom"}})",
       {},
       {"E error |  |  | boom"}},
      {"system prompt",
       R"({"role":"user","system":"be brief","text":"hi"})",
       {},
       {"M system | be brief", "M user | hi"}},
      {"summary with diffs",
       R"({"role":"user","summary":{"title":"T","body":" B ","diffs":["x",{"file":"a.go","patch":"@@"}]}})",
       {},
       {"E summary |  |  | T\n\nB", "E diff |  | a.go | @@"}},
  };
  // A new database per case keeps rows and ids of one case out of the next. The trace names the
  // failing case, as EXPECT lets the loop go on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedSession s = WalkOne(c.data, c.parts);
    // Ids, metadata and times do not show in this rendering; the tests further down check them.
    EXPECT_EQ(Render(s), c.want);
  }
}

// Roles are matched after trimming and without regard to case: " human " gives "user" and "AI"
// gives "assistant". A name outside the known set, or an empty one, becomes "unknown" and the
// message is kept.
TEST(NormalizeLegacyTest, Roles) {
  const std::pair<std::string, std::string> cases[] = {
      {"Human", "user"}, {" human ", "user"},     {"AI", "assistant"}, {"developer", "system"},
      {"shell", "tool"}, {"narrator", "unknown"}, {"", "unknown"},
  };
  for (const auto& [role, want] : cases) {
    SCOPED_TRACE(role);
    // The role is pasted into the JSON as it stands, so a case must not need escaping. The text
    // "x" is needed because a message with blank text is left out, which would leave no role to
    // check.
    ParsedSession s = WalkOne(R"({"role":")" + role + R"(","text":"x"})", {});
    ASSERT_EQ(s.Messages.size(), 1u);
    EXPECT_EQ(s.Messages[0].Role, want);
  }
}

// Pins the exact ids and metadata. Ids are made from the source row ids plus a suffix, and from a
// position where one row can give several events, so the same rows give the same ids again.
TEST(NormalizeLegacyTest, IdsAndMetadata) {
  ParsedSession s = WalkOne(
      R"({"role":"assistant","error":"bad","summary":{"diffs":[1,{"file":"f"}]}})",
      {R"({"type":"Text","text":"a"})",
       R"({"type":"tool","tool":"bash","callID":"call_1","state":{"status":"completed","output":"x"}})",
       R"({"type":"patch","files":["a","b"]})",
       R"({"type":"subtask","agent":"explore","command":"c","model":{"providerID":"p","modelID":"m"}})",
       R"({"type":"compaction"})", R"({"type":"retry","error":"e"})"});
  // One text message, and one tool message from prt_01. The patch, subtask, compaction and retry
  // parts add events but no message of their own.
  ASSERT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.Messages[0].ID, "opencode:ses_1:message:msg_1");
  // Types are lower-cased, sorted and joined: the parts come as "Text", "tool", "patch" and so on,
  // yet the list starts with "compaction". The tool type is listed too, although that part has a
  // message of its own.
  EXPECT_EQ(s.Messages[0].Metadata,
            (schema::StringMap{{"source_message_id", "msg_1"},
                               {"source_part_types", "compaction,patch,retry,subtask,text,tool"}}));
  EXPECT_EQ(s.Messages[0].Seq, 0);
  EXPECT_EQ(s.Messages[1].ID, "opencode:ses_1:message:msg_1:tool:prt_01");
  EXPECT_EQ(s.Messages[1].Seq, 1);
  // Held in a variable because the tool message and its call event must carry the same metadata;
  // the event is compared with it below.
  schema::StringMap tool_meta{{"source_message_id", "msg_1"},
                              {"source_part_id", "prt_01"},
                              {"tool_name", "bash"},
                              {"tool_status", "completed"},
                              {"tool_call_id", "call_1"}};
  EXPECT_EQ(s.Messages[1].Metadata, tool_meta);

  std::vector<std::string> ids;
  // Joining each event id with its message id checks order, naming and owner in a single
  // comparison.
  for (const schema::Event& e : s.Events) {
    ids.push_back(e.ID + " -> " + e.MessageID);
    EXPECT_EQ(e.SessionID, "opencode:ses_1");
    EXPECT_EQ(e.Risk, "low");
  }
  // Events of the tool part belong to the tool message. Those of the other parts, and the error
  // and summary events of the message itself, belong to the text message.
  const std::string text_id = "opencode:ses_1:message:msg_1";
  const std::string tool_id = text_id + ":tool:prt_01";
  // Positions count the entries of the source array, skipped ones included: in the diffs
  // [1,{"file":"f"}] the number gives no event and the record becomes summary-diff:1, not 0. There
  // is no plain summary event, as the summary has neither title nor body. Events of the parts come
  // before those of the message.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "opencode:ses_1:event:prt_01:call -> " + tool_id,
                     "opencode:ses_1:event:prt_01:result -> " + tool_id,
                     "opencode:ses_1:event:prt_02:diff:0 -> " + text_id,
                     "opencode:ses_1:event:prt_02:diff:1 -> " + text_id,
                     "opencode:ses_1:event:prt_03:subtask -> " + text_id,
                     "opencode:ses_1:event:prt_04:compaction -> " + text_id,
                     "opencode:ses_1:event:prt_05:error -> " + text_id,
                     "opencode:ses_1:event:msg_1:error -> " + text_id,
                     "opencode:ses_1:event:msg_1:summary-diff:1 -> " + text_id,
                 }));
  EXPECT_EQ(s.Events[0].Metadata, tool_meta);
  // Index 2 is the first file of the patch, after the tool's call and result.
  EXPECT_EQ(s.Events[2].Metadata,
            (schema::StringMap{{"source_part_type", "patch"}, {"source_part_id", "prt_02"}}));
  // The subtask's model record is split into two keys, and its command is kept here in addition to
  // the event's own fields.
  EXPECT_EQ(s.Events[4].Metadata, (schema::StringMap{{"source_part_type", "subtask"},
                                                     {"tool_name", "subtask"},
                                                     {"source_message_id", "msg_1"},
                                                     {"source_part_id", "prt_03"},
                                                     {"subtask_agent", "explore"},
                                                     {"subtask_command", "c"},
                                                     {"model_provider", "p"},
                                                     {"model_id", "m"}}));
  // A retry part gives an event with the id suffix "error"; the part type kept in the metadata is
  // what tells it from other errors.
  EXPECT_EQ(s.Events[6].Metadata,
            (schema::StringMap{{"source_part_id", "prt_05"}, {"source_part_type", "retry"}}));
  // With both bases zero the counts equal the list sizes. The nine events are two from the tool,
  // two from the patch, one each from subtask, compaction and retry, then the message error and
  // one summary diff.
  EXPECT_EQ(s.Session.MessageCount, 2);
  EXPECT_EQ(s.Session.EventCount, 9);
}

// With tool parts alone the text message is blank and left out, and its list of part types goes
// with it: the tool message must not take the list over.
TEST(NormalizeLegacyTest, ToolOnlyMessageWritesNoPartTypes) {
  ParsedSession s =
      WalkOne(R"({"role":"assistant"})",
              {R"({"type":"tool","tool":"read","state":{"status":"completed","output":"x"}})"});
  ASSERT_EQ(s.Messages.size(), 1u);
  EXPECT_EQ(s.Messages[0].Role, "tool");
  for (const schema::Message& m : s.Messages)
    EXPECT_FALSE(m.Metadata.contains("source_part_types"));
}

// A blank in a source id becomes an underscore in archive ids, while SourceSessionID keeps the id
// as stored, since that is the value that matches the database rows.
TEST(NormalizeLegacyTest, BlankInIdsAndTimes) {
  TestDB db;
  // A creation time of 0 reads as no time, so the session's start has to come from its records.
  db.Session("ses 1", 0);
  // No creation time anywhere: the message keeps the zero time, and its
  // completion still moves the session's update time.
  db.Insert("message",
            {{"id", dbwalk::Value::Text("msg 1")},
             {"session_id", dbwalk::Value::Text("ses 1")},
             {"data", dbwalk::Value::Text(
                          R"({"role":"user","text":"hi","time":{"completed":1700000005000}})")}});
  // A tool's own start and end times win over the part's.
  db.Part(
      "prt_1", "msg 1", "ses 1", kNormalizeT0,
      R"({"type":"tool","tool":"bash","state":{"status":"completed","output":"o","time":{"start":1700000001000,"end":1700000002000}}})");
  auto r = testing::Walk(db.path());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  ASSERT_EQ(r.sessions.size(), 1u);
  const ParsedSession& s = r.sessions[0];
  EXPECT_EQ(s.Session.ID, "opencode:ses_1");
  EXPECT_EQ(s.Session.SourceSessionID, "ses 1");
  ASSERT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.Messages[0].ID, "opencode:ses_1:message:msg_1");
  // The zero time stays on the message but must not count as the earliest, or the session would
  // lose its real start.
  EXPECT_TRUE(s.Messages[0].CreatedAt.IsZero());
  EXPECT_EQ(s.Messages[1].CreatedAt, base::Time::UnixMilli(1700000001000));
  ASSERT_EQ(s.Events.size(), 2u);
  // The tool's start dates its message and its end dates the result event, which is the second
  // event after the call.
  EXPECT_EQ(s.Events[1].At, base::Time::UnixMilli(1700000002000));
  // The part row's own time is one second earlier than this. It does not become the start, because
  // the tool's start time replaces it.
  EXPECT_EQ(s.Session.StartedAt, base::Time::UnixMilli(1700000001000));
  // The completion time lies three seconds after the tool's end. No message or event carries it,
  // so it has to reach the session's update time directly.
  EXPECT_EQ(s.Session.UpdatedAt, base::Time::UnixMilli(1700000005000));
}

// Calls the text rules on parsed values, without a database. A label of 256 characters is kept
// whole, while one of 257 is replaced by "file" rather than cut.
TEST(TextRulesTest, Placeholders) {
  auto doc = json::Parse(
      R"({"long":")" + std::string(257, 'a') + R"(","ok":")" + std::string(256, 'a') +
      R"(","agent_text":" plan ","agent_none":{},"subtask_none":5,"sub":{"agent":"a","prompt":"p"}})");
  ASSERT_TRUE(doc.has_value());
  json::Value root = doc->root();
  EXPECT_EQ(attachmentPlaceholder(root.Find("long")), "[Attached file: file]");
  EXPECT_EQ(attachmentPlaceholder(root.Find("ok")),
            "[Attached file: " + std::string(256, 'a') + "]");
  EXPECT_EQ(attachmentPlaceholder(json::Value()), "[Attached file: file]");
  // A text value is itself the name, trimmed. A record without a name, or a value of another kind
  // such as the number 5, falls back to "agent".
  EXPECT_EQ(agentPlaceholder(root.Find("agent_text")), "[Agent: plan]");
  EXPECT_EQ(agentPlaceholder(root.Find("agent_none")), "[Agent: agent]");
  EXPECT_EQ(subtaskPlaceholder(root.Find("subtask_none")), "[Subtask: agent]");
  EXPECT_EQ(subtaskPlaceholder(root.Find("sub")), "[Subtask: a]\nPrompt: p");
}

TEST(TextRulesTest, CommandsAndCompactJSON) {
  auto doc = json::Parse(
      R"({"list":["git"," status",""],"cmd":{"cmd":"make"},"nested":{"commands":["a","b"]},
    "obj_cmd":{"command":["x"]},"html":{"b":"<&>","a":[]},"empty_obj":{},"empty_list":[],"text":" t "})");
  ASSERT_TRUE(doc.has_value());
  json::Value root = doc->root();
  // List items are trimmed, empty ones dropped and the rest joined by one blank: "git", " status"
  // and "" give "git status".
  EXPECT_EQ(extractCommand(root.Find("list")), "git status");
  EXPECT_EQ(extractCommand(root.Find("cmd")), "make");
  EXPECT_EQ(extractCommand(root.Find("nested")), "a b");
  // Inside a record, "command" holding a list gives nothing, though a list under "commands" is
  // joined. For this same value the shell tool below falls back to the compact JSON, so the input
  // is still shown.
  EXPECT_EQ(extractCommand(root.Find("obj_cmd")), "");
  EXPECT_EQ(toolCommand("Bash", root.Find("list")), "git status");
  EXPECT_EQ(toolCommand("bash", root.Find("obj_cmd")), R"({"command":["x"]})");
  EXPECT_EQ(compactJSON(root.Find("html")), R"({"a":[],"b":"\u003c\u0026\u003e"})");
  // An empty record, an empty list and an absent value all give empty text, which lets callers
  // treat them alike as "no input". A text value comes back trimmed and without quotes.
  EXPECT_EQ(compactJSON(root.Find("empty_obj")), "");
  EXPECT_EQ(compactJSON(root.Find("empty_list")), "");
  EXPECT_EQ(compactJSON(root.Find("text")), "t");
  EXPECT_EQ(compactJSON(json::Value()), "");
}

}  // namespace
}  // namespace strovia::parsers::opencode
