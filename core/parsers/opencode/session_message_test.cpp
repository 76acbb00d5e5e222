// Session-message rows, read from small databases.
#include <gtest/gtest.h>

#include "core/parsers/opencode/opencode_testing.h"

namespace strovia::parsers::opencode {
namespace {

using testing::Render;
using testing::TestDB;

// Base instant in epoch milliseconds. WalkRow stamps its row 1000 ms later, which keeps the
// session's time and the row's time distinguishable in the assertions.
constexpr int64_t kMessageT0 = 1700000000000;

// One session "ses_1" with one session-message row "sm_1".
ParsedSession WalkRow(const std::string& type, const std::string& data, int64_t seq = 3) {
  // Each call builds its own database, so the cases in the table cannot see one another's rows.
  TestDB db;
  db.Session("ses_1", kMessageT0);
  db.SessionMessage("sm_1", "ses_1", type, seq, kMessageT0 + 1000, data);
  auto r = testing::Walk(db.path());
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.sessions.size(), 1u);
  // Falling back to an empty session turns a failed walk into an ordinary mismatch in the caller
  // instead of an out-of-range index here.
  return r.sessions.empty() ? ParsedSession() : std::move(r.sessions[0]);
}

// Each case compares the rendered transcript of one row, with messages listed before events. Blank
// text is expected to yield no message, yet shell and compaction rows still yield their event, as
// the "{}" shell case shows.
TEST(SessionMessageTest, Types) {
  struct Case {
    std::string name;
    std::string type;
    std::string data;
    std::vector<std::string> want;
  };
  // The tool in the assistant case expects a message and two events of its own, followed by the
  // row's error event. The case with "content":"x" shows that content which is not an array counts
  // as empty, leaving the error as the text.
  const Case cases[] = {
      {"user with files and agents",
       "user",
       R"({"text":"look","files":[{"mime":"image/png","filename":"a.png"}],"agents":["build"]})",
       {"M user | look\n\n[Attached image/png: a.png]\n\n[Agent: build]"}},
      {"blank user", "user", R"({"text":"  "})", {}},
      {"type compared lower-cased", "User", R"({"text":"hi"})", {"M user | hi"}},
      {"system", "system", R"({"text":"rules"})", {"M system | rules"}},
      {"synthetic", "synthetic", R"({"text":"note"})", {"M system | note"}},
      {"shell without output",
       "shell",
       R"({"command":["git","status"]})",
       {"M tool | git status", "E shell_command | git status |  | "}},
      {"shell with output",
       "shell",
       R"({"command":"ls","output":"a\nb"})",
       {"M tool | a\nb", "E shell_command | ls |  | ", "E tool_result |  |  | a\nb"}},
      {"shell without command", "shell", R"({})", {"E shell_command |  |  | "}},
      {"compaction",
       "compaction",
       R"({"summary":"did x","recent":"then y"})",
       {"M system | did x\n\nthen y", "E compaction |  |  | did x\n\nthen y"}},
      {"empty compaction", "compaction", R"({"summary":""})", {"E compaction |  |  | "}},
      {"agent switched",
       "agent-switched",
       R"({"agent":"plan"})",
       {"M system | Agent switched to plan"}},
      {"agent switched without agent",
       "agent-switched",
       R"({})",
       {"M system | Agent switched to "}},
      {"model switched",
       "model-switched",
       R"({"model":{"providerID":"p","id":"m"}})",
       {"M system | Model switched to p/m"}},
      {"model switched id only",
       "model-switched",
       R"({"model":{"id":"m1"}})",
       {"M system | Model switched to m1"}},
      {"model switched slashes",
       "model-switched",
       R"({"model":{"providerID":"/p/","id":"m/"}})",
       {"M system | Model switched to p//m"}},
      {"model switched empty",
       "model-switched",
       R"({"model":"x"})",
       {"M system | Model switched to "}},
      {"assistant with tool and error",
       "assistant",
       R"({"content":[{"type":"text","text":"ok"},{"type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"ls"},"output":"x"}}],"error":{"message":"boom"}})",
       {"M assistant | ok", "M tool | x", "E shell_command | ls |  | bash",
        "E tool_result |  |  | x", "E error |  |  | boom"}},
      {"assistant error only",
       "assistant",
       R"({"content":"x","error":{"data":{"message":"quota"}}})",
       {"M assistant | quota", "E error |  |  | quota"}},
      {"assistant pieces",
       "assistant",
       R"({"content":[1,{"type":"reasoning","text":"r"},{"type":"file","filename":"f.txt"},{"type":"agent","agent":"a"},{"type":"step-start"}]})",
       {"M assistant | r\n\n[Attached file: f.txt]\n\n[Agent: a]"}},
      {"unknown type with summary", "note", R"({"summary":"s"})", {"M unknown | s"}},
      {"unknown type without text", "note", R"({"other":"s"})", {}},
  };
  for (const Case& c : cases) {
    // Puts the case name into a failure message, since every case fails at the same assertion.
    SCOPED_TRACE(c.name);
    // Compares the whole list, so a surplus or reordered line fails as well as a wrong one.
    EXPECT_EQ(Render(WalkRow(c.type, c.data)), c.want);
  }
}

TEST(SessionMessageTest, IdsMetadataAndTimes) {
  // The tool has no id and sits at index 1, after the text element, which is where the 0001 in the
  // expected ids comes from.
  ParsedSession s = WalkRow(
      "assistant",
      R"({"content":[{"type":"text","text":"ok"},{"type":"tool","tool":"read","state":{"status":"completed","output":"x"}}],
                                "error":"e","time":{"completed":1700000009000}})");
  // ASSERT stops the test here, because the lines below index into the list.
  ASSERT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.Messages[0].ID, "opencode:ses_1:message:sm_1");
  // The sequence "3" is WalkRow's default seq, stored as text.
  EXPECT_EQ(s.Messages[0].Metadata, (schema::StringMap{{"source_message_id", "sm_1"},
                                                       {"source_message_type", "assistant"},
                                                       {"source_sequence", "3"}}));
  EXPECT_EQ(s.Messages[0].CreatedAt, base::Time::UnixMilli(kMessageT0 + 1000));
  // A tool without an id is named after its position in the content list.
  EXPECT_EQ(s.Messages[1].ID, "opencode:ses_1:message:sm_1:tool:sm_1-content-0001");
  EXPECT_EQ(s.Messages[1].Metadata.at("source_part_id"), "sm_1-content-0001");
  // Tool messages carry metadata about their part and not the row's base metadata.
  EXPECT_FALSE(s.Messages[1].Metadata.contains("source_message_type"));
  ASSERT_EQ(s.Events.size(), 3u);
  EXPECT_EQ(s.Events[0].ID, "opencode:ses_1:event:sm_1-content-0001:call");
  // Events from a tool are named after the tool's id, while the row's own error event is named
  // after the row.
  EXPECT_EQ(s.Events[2].ID, "opencode:ses_1:event:sm_1:error");
  EXPECT_EQ(s.Events[2].MessageID, "opencode:ses_1:message:sm_1");
  // The completion time in the data wins over the row's creation time, which is 8000 ms earlier.
  EXPECT_EQ(s.Events[2].At, base::Time::UnixMilli(1700000009000));
  // The completion time is also later than both of the row's surroundings in time, so it becomes
  // the session's update time.
  EXPECT_EQ(s.Session.UpdatedAt, base::Time::UnixMilli(1700000009000));
  EXPECT_EQ(s.Session.Metadata.at("transcript_source"), "session_message");

  // A sequence of 0 checks that zero is written out as "0" and not treated as missing.
  ParsedSession shell = WalkRow("shell", R"({"command":"ls","output":"o"})", 0);
  ASSERT_EQ(shell.Messages.size(), 1u);
  EXPECT_EQ(shell.Messages[0].Metadata.at("tool_name"), "shell");
  EXPECT_EQ(shell.Messages[0].Metadata.at("source_sequence"), "0");
  ASSERT_EQ(shell.Events.size(), 2u);
  EXPECT_EQ(shell.Events[0].ID, "opencode:ses_1:event:sm_1:shell");
  EXPECT_EQ(shell.Events[1].ID, "opencode:ses_1:event:sm_1:result");
  // The shell message's extra tool_name must not leak into the events made from the same base
  // metadata.
  EXPECT_FALSE(shell.Events[0].Metadata.contains("tool_name"));
}

// Rows go in as b, a, c. Row a has the latest time but the lowest sequence, so it must come first,
// proving that sequence outranks time. Rows b and c tie on both sequence and time, which leaves
// the id to order them.
TEST(SessionMessageTest, RowsInSequenceOrder) {
  TestDB db;
  db.Session("ses_1", kMessageT0);
  db.SessionMessage("b", "ses_1", "user", 2, kMessageT0, R"({"text":"second"})");
  db.SessionMessage("a", "ses_1", "user", 1, kMessageT0 + 5, R"({"text":"first"})");
  db.SessionMessage("c", "ses_1", "user", 2, kMessageT0, R"({"text":"third"})");
  auto r = testing::Walk(db.path());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  ASSERT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(Render(r.sessions[0]),
            (std::vector<std::string>{"M user | first", "M user | second", "M user | third"}));
  EXPECT_EQ(r.sessions[0].Messages[2].Seq, 2);
}

}  // namespace
}  // namespace strovia::parsers::opencode
