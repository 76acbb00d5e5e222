/*
 * Exercises the parser through ParseFileFromOffset, on a stored fixture and on small rollouts
 * written line by line into a temporary directory. The line builders produce the two copies of a
 * user message and a tool call, and ParseLines writes them to a file and parses it from the start.
 * The tests cover pairing of copies, resuming after a stored message, session and event identity,
 * the shapes of tool calls and patches, empty and malformed input, titles, and files cut at many
 * points. Resumed parses are imitated by setting the bases and LastMessage while the file holds
 * just the new part.
 */
#include "core/parsers/codex/codex.h"
#include "core/parsers/parsers_testing.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strovia::parsers::codex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr char kFixture[] =
    "rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";

std::string FixturePath() { return std::string(STROVIA_TESTDATA_DIR) + "/" + kFixture; }

using parsers::testing::TempDir;

// An empty map is not the same as a null pointer: it keeps the parser from looking for a title
// index on disk, so results don't depend on the machine's files.
ParseOptions NoTitles() {
  ParseOptions o;
  o.CodexTitles = std::make_shared<schema::StringMap>();
  return o;
}

// Goes through the parser's own ParseTimestamp, so these expectations check which time was chosen
// rather than how a timestamp is read.
base::Time At(std::string_view rfc3339) { return ParseTimestamp(rfc3339); }

std::vector<std::string> Types(const ParsedSession& p) {
  std::vector<std::string> out;
  for (const auto& e : p.Events) out.push_back(e.Type);
  return out;
}

// Compares one complete rollout field by field: session facts, message order, event order and the
// links between them. A change to the fixture usually means changing the tables and indexes below
// as well.
TEST(CodexParse, Fixture) {
  ParseOptions o;
  // The title is listed under the bare thread id, while the session is named by the full file
  // name, so the lookup has to bridge the two.
  o.CodexTitles = std::make_shared<schema::StringMap>(
      schema::StringMap{{"0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "Cart total"}});
  o.AccountHint = "me";
  o.MachineID = "m1";
  auto p = ParseFileFromOffset(FixturePath(), 0, o);
  ASSERT_TRUE(p) << p.error().message();

  const schema::Session& s = p->Session;
  // Codex wrote the header (time, client version), so the file names it.
  EXPECT_EQ(s.SourceSessionID, "rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  // The id is the lower-cased form: "05T09" in the file name becomes "05t09", while
  // SourceSessionID above keeps its capitals.
  EXPECT_EQ(s.ID, "codex:rollout-2026-01-05t09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(s.Title, "Cart total");
  EXPECT_EQ(s.SourceType, "codex");
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.AccountHint, "me");
  EXPECT_EQ(s.MachineID, "m1");
  EXPECT_EQ(s.ProjectPath, "/home/dev/shop");
  EXPECT_EQ(s.RepoRemote, "https://example.com/dev/shop.git");
  EXPECT_EQ(s.Branch, "feature/cart");
  EXPECT_EQ(s.StartedAt, At("2026-01-05T09:00:00Z"));  // the header's own time
  EXPECT_EQ(s.UpdatedAt, At("2026-01-05T09:05:03Z"));
  EXPECT_EQ(s.Metadata.at("parser_version"), "codex-v7");
  EXPECT_EQ(s.Metadata.at("source_path"), FixturePath());
  EXPECT_EQ(p->ParserVersion, "codex-v7");
  // The whole file is consumed, so a later pass would start exactly at its present end.
  EXPECT_EQ(p->ParseOffset, static_cast<int64_t>(fs::file_size(FixturePath())));
  EXPECT_FALSE(p->PartialTail);

  ASSERT_EQ(p->Messages.size(), 6u);
  struct Want {
    std::string role, text, envelope, source_id;
  };
  std::vector<Want> want = {
      {"system", "<permissions instructions>\nworkspace-write\n</permissions instructions>",
       "response", ""},
      {"system", "<environment_context>\n  <cwd>/home/dev/shop</cwd>\n</environment_context>",
       "response", ""},
      {"user", "Add a cart total", "response", ""},
      // The event copy came first: the message stands there, with the
      // response's id.
      {"assistant", "Added the total.", "event", "msg_0001"},
      // Three seconds apart: not copies of one message.
      {"user", "Thanks", "response", ""},
      {"user", "Thanks", "event", ""},
  };
  // Position i checks Seq and id together: without a SeqBase, message 3 must have Seq 3 and an id
  // ending in ":message:0003".
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const schema::Message& m = p->Messages[i];
    EXPECT_EQ(m.Seq, static_cast<int64_t>(i));
    EXPECT_EQ(m.ID, fmt::format("{}:message:{:04d}", s.ID, i));
    EXPECT_EQ(m.SessionID, s.ID);
    EXPECT_EQ(m.Role, want[i].role);
    EXPECT_EQ(m.Text, want[i].text);
    EXPECT_EQ(m.Metadata.at("source_envelope"), want[i].envelope);
    // A message without a recorded id must lack the key altogether; an empty value would not pass.
    if (want[i].source_id.empty()) {
      EXPECT_FALSE(m.Metadata.contains("source_message_id"));
    } else {
      EXPECT_EQ(m.Metadata.at("source_message_id"), want[i].source_id);
    }
  }
  // The time is the event copy's, although the id of this message comes from the response.
  EXPECT_EQ(p->Messages[3].CreatedAt, At("2026-01-05T09:01:00.100Z"));

  // One record can yield several events, and their order matters: a failed tool output gives a
  // tool_result followed by an error, and a failed patch gives a diff per file followed by an
  // error.
  EXPECT_THAT(Types(*p), ElementsAre("shell_command", "tool_result", "tool_call", "tool_result",
                                     "error", "tool_call", "diff", "diff", "error", "tool_result",
                                     "error", "compaction"));
  const auto& ev = p->Events;
  EXPECT_EQ(ev[0].Command, "rg -n total src");
  EXPECT_EQ(ev[0].Text, R"(exec_command {"cmd":"rg -n total src","workdir":"/home/dev/shop"})");
  // The match is exact, so an additional metadata key on a tool call fails here too.
  EXPECT_THAT(ev[0].Metadata, UnorderedElementsAre(Pair("source_envelope", "response_item"),
                                                   Pair("source_type", "function_call"),
                                                   Pair("tool_call_id", "call_1"),
                                                   Pair("tool_name", "exec_command")));
  EXPECT_EQ(ev[1].Text, "src/cart.py:3: total = 0");
  // A command given as a list of words is no command.
  EXPECT_EQ(ev[2].Command, "");
  EXPECT_EQ(ev[2].Text, R"(shell {"command":["bash","-lc","ls"]})");
  EXPECT_EQ(ev[3].Text, "permission denied");
  // The error repeats the text of the tool_result before it, and carries the status that caused
  // it.
  EXPECT_EQ(ev[4].Text, "permission denied");
  EXPECT_EQ(ev[4].Metadata.at("tool_status"), "failed");
  EXPECT_EQ(ev[5].Text, "apply_patch *** Begin Patch\n*** Update File: src/cart.py\n*** End Patch");
  EXPECT_EQ(ev[6].FilePath, "src/cart.py");
  EXPECT_EQ(ev[6].Text, "@@ -1 +1 @@\n-total = 0\n+total = sum(items)");
  EXPECT_EQ(ev[6].Metadata.at("change_type"), "update");
  EXPECT_EQ(ev[6].Metadata.at("success"), "false");
  EXPECT_EQ(ev[7].FilePath, "src/z.py");
  EXPECT_EQ(ev[7].Text, "print(1)");
  // The error concerns the patch as a whole, so unlike the diffs before it, it has neither a file
  // path nor a change type.
  EXPECT_EQ(ev[8].Text, "hunk 2 did not apply");
  EXPECT_EQ(ev[8].FilePath, "");
  EXPECT_FALSE(ev[8].Metadata.contains("change_type"));
  EXPECT_EQ(ev[10].Text, "interrupted");
  EXPECT_EQ(ev[11].Text, "Session compacted");
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].Risk, "low");
    EXPECT_EQ(ev[i].SessionID, s.ID);
    EXPECT_THAT(ev[i].ID, ::testing::MatchesRegex(s.ID + ":event:[0-9a-f]{16}"));
    // Events 0 to 9 follow the user's request, message 2; events 10 and 11 come after the
    // assistant's answer, message 3. The later "Thanks" messages have no events.
    EXPECT_EQ(ev[i].MessageID, p->Messages[i < 10 ? 2 : 3].ID);
  }
  // SHA-256 of "turn-2\0event_msg\0turn_aborted\0<timestamp>\0\0turn-aborted\0".
  EXPECT_EQ(ev[10].ID, s.ID + ":event:bd2d65282097b252");
  // Both bases are zero here, so the totals equal the sizes of the two lists.
  EXPECT_EQ(s.MessageCount, 6);
  EXPECT_EQ(s.EventCount, 12);
}

// A rollout of the given lines, parsed in full without titles.
base::Result<ParsedSession> ParseLines(const TempDir& dir, const std::string& content,
                                       ParseOptions o = NoTitles()) {
  // The fixed name t.jsonl is the source of the "t" and "codex:t" that later tests expect wherever
  // the file names the session.
  return ParseFileFromOffset(dir.Write("t.jsonl", content), 0, o);
}

// Builds the response copy of a user message. The id part brings its own comma, so leaving it out
// still gives valid JSON. The text is inserted without escaping; quotes, backslashes or line
// breaks in it would break the line.
std::string UserResponse(std::string_view ts, std::string_view text, std::string_view id = "") {
  std::string id_part = id.empty() ? "" : fmt::format(R"("id":"{}",)", id);
  return fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message",{}"role":"user","content":[{{"type":"input_text","text":"{}"}}]}}}})"
      "\n",
      ts, id_part, text);
}
// Builds the event copy of the same message. It has no id field, which is why an id in a paired
// message must come from the response copy. Its text is not escaped either.
std::string UserEvent(std::string_view ts, std::string_view text) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"user_message","message":"{}"}}}})"
      "\n",
      ts, text);
}

// Two records count as one message when they are neighbouring copies from different envelopes with
// the same text, at most one second apart. Each case changes one of these conditions and lists the
// texts that must remain.
TEST(CodexParse, PairsCopiesOfOneMessage) {
  struct Case {
    std::string name, content;
    std::vector<std::string> texts;
  };
  // The limit includes one second exactly. A blank timestamp does not prevent pairing. In the last
  // case all four records lie within half a second, so a copy that has been paired must not be
  // used again: the result is two messages, not one or three.
  std::vector<Case> cases = {
      {"within a second",
       UserEvent("2026-01-01T10:00:00Z", "hi") + UserResponse("2026-01-01T10:00:00.900Z", "hi"),
       {"hi"}},
      {"exactly one second",
       UserResponse("2026-01-01T10:00:00Z", "hi") + UserEvent("2026-01-01T10:00:01Z", "hi"),
       {"hi"}},
      {"two seconds apart",
       UserResponse("2026-01-01T10:00:00Z", "hi") + UserEvent("2026-01-01T10:00:02Z", "hi"),
       {"hi", "hi"}},
      // Further apart than a duration can hold: the distance saturates.
      {"centuries apart, earlier first",
       UserResponse("1013-01-01T10:00:00Z", "hi") + UserEvent("2026-01-01T10:00:00Z", "hi"),
       {"hi", "hi"}},
      {"centuries apart, later first",
       UserResponse("2026-01-01T10:00:00Z", "hi") + UserEvent("1013-01-01T10:00:00Z", "hi"),
       {"hi", "hi"}},
      {"message between",
       UserResponse("2026-01-01T10:00:00Z", "hi") + UserResponse("2026-01-01T10:00:00Z", "other") +
           UserEvent("2026-01-01T10:00:00Z", "hi"),
       {"hi", "other", "hi"}},
      {"different text",
       UserResponse("2026-01-01T10:00:00Z", "hi") + UserEvent("2026-01-01T10:00:00Z", "ho"),
       {"hi", "ho"}},
      {"unknown time pairs",
       UserResponse("", "hi") + UserEvent("2026-01-01T10:00:00Z", "hi"),
       {"hi"}},
      {"two identical messages, each with its pair",
       UserResponse("2026-01-01T10:00:00Z", "go") + UserEvent("2026-01-01T10:00:00Z", "go") +
           UserResponse("2026-01-01T10:00:00.5Z", "go") + UserEvent("2026-01-01T10:00:00.5Z", "go"),
       {"go", "go"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseLines(dir, c.content);
    ASSERT_TRUE(p) << p.error().message();
    std::vector<std::string> texts;
    for (const auto& m : p->Messages) texts.push_back(m.Text);
    EXPECT_EQ(texts, c.texts);
  }
}

// With the event copy first, the message stays at the event's place and time, 10:00:00 rather than
// 10:00:00.5, and takes the id from the response that follows.
TEST(CodexParse, EventCopyFirstKeepsItsPlaceWithTheResponsesContent) {
  TempDir dir;
  auto p = ParseLines(dir, UserEvent("2026-01-01T10:00:00Z", "hi") +
                               UserResponse("2026-01-01T10:00:00.5Z", "hi", "resp_1"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Messages.size(), 1u);
  EXPECT_EQ(p->Messages[0].CreatedAt, At("2026-01-01T10:00:00Z"));
  // The envelope word describes the record at the message's place, so it remains "event" even
  // though resp_1 was recorded on the response.
  EXPECT_THAT(p->Messages[0].Metadata, UnorderedElementsAre(Pair("source_envelope", "event"),
                                                            Pair("source_message_id", "resp_1")));
}

// The arguments are a string that itself holds JSON, hence the escaped quotes. With equal time and
// call id the two lines are identical byte for byte, which is how the next test imitates a record
// written twice.
std::string FunctionCall(std::string_view ts, std::string_view call_id) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"exec_command","arguments":"{{\"cmd\":\"ls\"}}","call_id":"{}"}}}})"
      "\n",
      ts, call_id);
}

// The archive keeps one event row per id: a record written twice counts
// once, and records that only look alike stay apart.
TEST(CodexParse, EventCountIsOfDistinctEvents) {
  // Has neither id nor timestamp, so the position is all that can tell two such records apart.
  const std::string compacted = R"({"type":"context_compacted"})"
                                "\n";
  // In the second case a message stands between the copies. The repeated call would attach to that
  // message, but its event id is still the same, so one event remains.
  const struct {
    std::string name, content;
    size_t want;
  } cases[] = {
      {"one call written twice",
       FunctionCall("2026-01-01T10:00:01Z", "c1") + FunctionCall("2026-01-01T10:00:01Z", "c1"), 1},
      {"the same call apart from its copy",
       FunctionCall("2026-01-01T10:00:01Z", "c1") + UserEvent("2026-01-01T10:00:02Z", "hi") +
           FunctionCall("2026-01-01T10:00:01Z", "c1"),
       1},
      {"two calls",
       FunctionCall("2026-01-01T10:00:01Z", "c1") + FunctionCall("2026-01-01T10:00:01Z", "c2"), 2},
      {"a record without id or time, twice, at two places", compacted + compacted, 2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseLines(dir, c.content);
    ASSERT_TRUE(p) << p.error().message();
    std::set<std::string> ids;
    for (const schema::Event& e : p->Events) ids.insert(e.ID);
    // The set proves that the ids are distinct, the list size that repeats were really dropped,
    // and the session count that it was taken after dropping them.
    EXPECT_EQ(ids.size(), c.want);
    EXPECT_EQ(p->Events.size(), c.want);
    EXPECT_EQ(p->Session.EventCount, static_cast<int64_t>(c.want));
  }
}

// The archive ends with the event copy of a message and the new range opens with its response
// copy. The message must not appear twice; what the new copy adds is its id.
TEST(CodexParse, ResumeAfterStoredEventCopyOnlyAddsTheResponseId) {
  TempDir dir;
  schema::Message stored;
  stored.ID = "codex:t:message:0004";
  stored.SessionID = "codex:t";
  stored.Seq = 4;
  stored.Role = "user";
  // The blanks around the stored text are deliberate: it must still match the record's "hi".
  stored.Text = " hi ";
  stored.CreatedAt = At("2026-01-01T10:00:00Z");
  stored.Metadata = {{"source_envelope", "event"}};
  ParseOptions o = NoTitles();
  // The stored message has Seq 4, so numbering goes on at 5. EventBase 7 stands for seven events
  // already counted.
  o.SeqBase = 5;
  o.EventBase = 7;
  o.LastMessage = stored;
  // The first line repeats the stored message half a second later, the second is a tool call
  // before any new message, and the third is a new message a minute later.
  auto p = ParseLines(dir,
                      UserResponse("2026-01-01T10:00:00.5Z", "hi", "resp_9") +
                          FunctionCall("2026-01-01T10:00:01Z", "c1") +
                          UserResponse("2026-01-01T10:01:00Z", "next"),
                      o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->MessageMetadataUpdates.size(), 1u);
  const MessageMetadataUpdate& u = p->MessageMetadataUpdates[0];
  EXPECT_EQ(u.ID, stored.ID);
  EXPECT_EQ(u.SessionID, stored.SessionID);
  EXPECT_EQ(u.Seq, 4);
  // The update holds the stored metadata with the id added, so the envelope word of the stored
  // message is still there.
  EXPECT_THAT(u.Metadata, UnorderedElementsAre(Pair("source_envelope", "event"),
                                               Pair("source_message_id", "resp_9")));
  ASSERT_EQ(p->Messages.size(), 1u);
  EXPECT_EQ(p->Messages[0].Text, "next");
  EXPECT_EQ(p->Messages[0].Seq, 5);
  ASSERT_EQ(p->Events.size(), 1u);
  // No new message exists yet when the call is read, so it belongs to the stored one.
  EXPECT_EQ(p->Events[0].MessageID, stored.ID);
  // Totals over both passes: 5 + 1 messages, since the repeated copy adds nothing, and 7 + 1
  // events.
  EXPECT_EQ(p->Session.MessageCount, 6);
  EXPECT_EQ(p->Session.EventCount, 8);
}

// The reverse order: the response copy is stored already and the event copy opens the new range.
// That copy has no id to add, so it must lead to neither a message nor an update.
TEST(CodexParse, ResumeAfterStoredResponseCopySkipsTheEventCopy) {
  TempDir dir;
  schema::Message stored;
  stored.ID = "codex:t:message:0000";
  stored.SessionID = "codex:t";
  stored.Role = "user";
  stored.Text = "hi";
  stored.CreatedAt = At("2026-01-01T10:00:00Z");
  stored.Metadata = {{"source_envelope", "response"}, {"source_message_id", "resp_1"}};
  ParseOptions o = NoTitles();
  o.SeqBase = 1;
  o.LastMessage = stored;
  // The first line is 0.2 s after the stored message and is its copy; the second, 30 s later with
  // other text, is new.
  auto p = ParseLines(
      dir, UserEvent("2026-01-01T10:00:00.2Z", "hi") + UserEvent("2026-01-01T10:00:30Z", "again"),
      o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->MessageMetadataUpdates.empty());
  ASSERT_EQ(p->Messages.size(), 1u);
  EXPECT_EQ(p->Messages[0].Text, "again");
  // The skipped copy uses up no number, so the first new message takes SeqBase itself, 1.
  EXPECT_EQ(p->Messages[0].ID, p->Session.ID + ":message:0001");
}

// Covers the ways a session gets its name: a recorded session id, the id of a bare header, or the
// file name t. The third and fourth cases reach the file name by different routes, a client
// version in the header and an envelope without a header.
TEST(CodexParse, IdentityFromRecordsOrFileName) {
  struct Case {
    std::string name, content, want_source_id;
  };
  std::vector<Case> cases = {
      {"plain messages name the recorded id",
       R"({"session_id":"Abc Def","role":"user","content":"hi"})"
       "\n",
       "Abc Def"},
      {"a bare header offers its id",
       R"({"type":"session_meta","payload":{"id":"hdr-1"}})"
       "\n" +
           UserEvent("2026-01-01T10:00:00Z", "hi"),
       "hdr-1"},
      {"a header written by Codex names the file",
       R"({"type":"session_meta","payload":{"id":"hdr-1","cli_version":"0.5"}})"
       "\n",
       "t"},
      {"envelopes without a header name the file", UserEvent("2026-01-01T10:00:00Z", "hi"), "t"},
      {"no id at all",
       R"({"role":"user","content":"hi"})"
       "\n",
       "t"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseLines(dir, c.content);
    ASSERT_TRUE(p) << p.error().message();
    // The recorded id is kept as written, with capitals and space in "Abc Def"; changes to its
    // form belong to the session id checked next.
    EXPECT_EQ(p->Session.SourceSessionID, c.want_source_id);
    EXPECT_EQ(p->Session.ID, StableID({"codex", c.want_source_id}));
  }
}

// Records without an envelope use their recorded id directly as the message id, where enveloped
// ones keep it in the metadata. Without a recorded id the position serves: the second message has
// Seq 1 and so ends in 0001.
TEST(CodexParse, MessagesWithoutEnvelopeKeepTheirOwnIds) {
  TempDir dir;
  auto p = ParseLines(
      dir,
      R"({"id":"m-1","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]})"
      "\n"
      R"({"author":"user","text":"  plain  "})"
      "\n");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Messages.size(), 2u);
  EXPECT_EQ(p->Messages[0].ID, "m-1");
  // Two text parts of one message are joined with a line break.
  EXPECT_EQ(p->Messages[0].Text, "a\nb");
  // Neither an envelope word nor a source id is recorded here, since the message id already is the
  // source id.
  EXPECT_TRUE(p->Messages[0].Metadata.empty());
  EXPECT_EQ(p->Messages[1].ID, "codex:t:message:0001");
  // The role came from "author" and the text lost its outer blanks.
  EXPECT_EQ(p->Messages[1].Text, "plain");
}

// Parsing the same range with the same base must give the same id, or a repeated import would add
// the event again. Moving EventBase from 0 to 7 changes the id, because this record offers nothing
// but its position.
TEST(CodexParse, EventIdDependsOnPositionOnlyWithoutIdOrTime) {
  TempDir dir;
  std::string path = dir.Write("t.jsonl", R"({"type":"context_compacted"})"
                                          "\n");
  ParseOptions o = NoTitles();
  auto a = ParseFileFromOffset(path, 0, o);
  auto again = ParseFileFromOffset(path, 0, o);
  o.EventBase = 7;
  auto shifted = ParseFileFromOffset(path, 0, o);
  ASSERT_TRUE(a && again && shifted);
  EXPECT_EQ(a->Events.at(0).ID, again->Events.at(0).ID);
  EXPECT_NE(a->Events.at(0).ID, shifted->Events.at(0).ID);
  // SHA-256 of "\0\0context_compacted\0\0\0context-compacted\0\0" "7".
  EXPECT_EQ(shifted->Events[0].ID, "codex:t:event:c3f958b0f626faa0");
}

// Whether a call is a shell command depends on both the tool's name and a readable command: "run"
// with a command stays a tool_call, and so does exec_command when its arguments can't be read.
TEST(CodexParse, ToolCallShapes) {
  struct Case {
    std::string name, payload, type, command, text;
  };
  // Object arguments are written in one fixed form: keys sorted, 1.0 shortened to 1, and angle
  // brackets escaped. Arguments that aren't JSON follow the tool name unchanged. A command on the
  // record itself fills Command but does not appear in the text.
  std::vector<Case> cases = {
      {"namespaced shell tool with object arguments",
       R"({"type":"tool_call","namespace":"mcp","name":"bash","arguments":{"command":"make test","z":1.0,"a":"<x>"}})",
       "shell_command", "make test",
       R"(mcp.bash {"a":"\u003cx\u003e","command":"make test","z":1})"},
      {"command on the record itself", R"({"type":"function_call","name":"Shell","cmd":"ls -la"})",
       "shell_command", "ls -la", "Shell"},
      {"a non-shell tool keeps its command",
       R"({"type":"function_call","name":"run","input":{"cmd":"x"}})", "tool_call", "x",
       R"(run {"cmd":"x"})"},
      {"arguments that are not JSON",
       R"({"type":"function_call","name":"exec_command","arguments":"[REDACTED]"})", "tool_call",
       "", "exec_command [REDACTED]"},
      {"null arguments fall back to input",
       R"({"type":"custom_tool_call","name":"x","arguments":null,"input":"  body  "})", "tool_call",
       "", "x body"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseLines(dir, c.payload + "\n");
    ASSERT_TRUE(p) << p.error().message();
    // Guards the index below and shows that each of these shapes gives a single event.
    ASSERT_EQ(p->Events.size(), 1u);
    EXPECT_EQ(p->Events[0].Type, c.type);
    EXPECT_EQ(p->Events[0].Command, c.command);
    EXPECT_EQ(p->Events[0].Text, c.text);
  }
}

// The list holds b, the number 7, a, and b again. The 7 is no change entry and is passed over; the
// rest is sorted by path, and the two entries for b keep their order, "2" before "3".
TEST(CodexParse, PatchChangesAsListSortedByPathThenIndex) {
  TempDir dir;
  auto p = ParseLines(
      dir,
      R"({"type":"patch_apply_end","success":false,"changes":[{"path":"b","content":"2"},7,{"file":"a","unified_diff":"1"},{"path":"b","content":"3"}]})"
      "\n");
  ASSERT_TRUE(p) << p.error().message();
  // Three diffs and one error, which comes last whatever the paths are.
  ASSERT_EQ(p->Events.size(), 4u);
  EXPECT_EQ(p->Events[0].FilePath, "a");
  EXPECT_EQ(p->Events[1].Text, "2");
  EXPECT_EQ(p->Events[2].Text, "3");
  EXPECT_EQ(p->Events[3].Type, "error");
  // The record gives no reason for the failure, so a fixed text stands in for it.
  EXPECT_EQ(p->Events[3].Text, "Patch application failed");
}

// Distinguishes a range without any record from one whose records produce nothing.
TEST(CodexParse, EmptyRanges) {
  TempDir dir;
  std::string path = dir.Write("t.jsonl", "\n  \n");
  auto p = ParseFileFromOffset(path, 0, NoTitles());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Session.ID, "");
  // Blank lines hold no record but are consumed: one byte, then two blanks and a line break, 4 in
  // all.
  EXPECT_EQ(p->ParseOffset, 4);
  EXPECT_EQ(p->ParserVersion, "codex-v7");
  EXPECT_EQ(p->RawPath, path);

  // The same file with allow_empty false is an error, and its message names the file without its
  // directory.
  auto strict = internal::ParseFile(path, 0, false, NoTitles());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "parse codex t.jsonl: no records");
  EXPECT_TRUE(IsMalformed(strict.error()));

  // Only records of other kinds: a session with nothing in it.
  ParseOptions o = NoTitles();
  // The bases show that the counts carry over: a range that adds nothing must report 3 and 9, not
  // zero.
  o.SeqBase = 3;
  o.EventBase = 9;
  auto other = ParseLines(dir,
                          R"({"type":"turn_context","payload":{"cwd":"/x"}})"
                          "\n",
                          o);
  ASSERT_TRUE(other) << other.error().message();
  // A turn_context line is a record all the same, so the session gets an id, unlike the blank file
  // above.
  EXPECT_NE(other->Session.ID, "");
  EXPECT_TRUE(other->Messages.empty());
  EXPECT_TRUE(other->Events.empty());
  EXPECT_EQ(other->Session.MessageCount, 3);
  EXPECT_EQ(other->Session.EventCount, 9);
}

// "[1]" is valid JSON but not an object, and that is enough to refuse it. The good first line does
// not save the parse; the caller gets an error that gives the line's number and no partial
// session.
TEST(CodexParse, MalformedLineFailsTheWholeParse) {
  TempDir dir;
  auto p = ParseLines(dir, UserEvent("2026-01-01T10:00:00Z", "hi") + "[1]\n");
  ASSERT_FALSE(p);
  EXPECT_TRUE(IsMalformed(p.error()));
  EXPECT_THAT(p.error().message(), ::testing::StartsWith("parse codex t.jsonl line 2: "));
}

// Default options carry no title map, so the parser has to find session_index.jsonl in the
// directory above "sessions", several levels up from the rollout.
TEST(CodexParse, ReadsTitlesFromTheCodexHomeWhenNoneAreGiven) {
  TempDir dir;
  dir.Write("home/session_index.jsonl", R"({"id":"t-1","thread_name":"Named"})"
                                        "\n");
  // The header's timestamp makes it a full one, so the file name names the session, while the
  // recorded id t-1 still finds the title.
  std::string path = dir.Write(
      "home/sessions/2026/01/01/rollout-x.jsonl",
      R"({"type":"session_meta","payload":{"id":"t-1","timestamp":"2026-01-01T00:00:00Z"}})"
      "\n");
  auto p = ParseFileFromOffset(path, 0, ParseOptions{});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Session.Title, "Named");
  EXPECT_EQ(p->Session.SourceSessionID, "rollout-x");
}

// Cutting the file anywhere never crashes, never invents records, and a cut
// at a line end reads exactly what is there. The cuts cover every line end
// and its neighbours, and a stride through each line.
TEST(CodexParse, TruncatedAnywhere) {
  std::ifstream in(FixturePath(), std::ios::binary);
  std::string full((std::istreambuf_iterator<char>(in)), {});
  auto whole = ParseFileFromOffset(FixturePath(), 0, NoTitles());
  ASSERT_TRUE(whole);
  TempDir dir;
  std::string path = dir.path() + "/cut.jsonl";
  size_t last_records = 0;
  for (size_t cut : parsers::testing::TruncationOffsets(full)) {
    SCOPED_TRACE(cut);
    // The stream is a temporary and closes at the end of this statement, so the bytes are on file
    // before the parse reads them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << full.substr(0, cut);
    auto p = ParseFileFromOffset(path, 0, NoTitles());
    // A half-written last line must not count as malformed, wherever the cut falls.
    ASSERT_TRUE(p) << p.error().message();
    // The test for zero comes first, so that full[cut - 1] is not read before the start of the
    // text.
    bool at_line_end = cut == 0 || full[cut - 1] == '\n';
    if (at_line_end) {
      EXPECT_FALSE(p->PartialTail);
      EXPECT_EQ(p->ParseOffset, static_cast<int64_t>(cut));
    } else if (p->PartialTail) {
      // The offset stays in front of the half line, so the next pass can read that line again from
      // its beginning.
      EXPECT_LT(p->ParseOffset, static_cast<int64_t>(cut));
    } else {
      // Cut just before a newline: the last line is complete.
      EXPECT_EQ(full[cut], '\n');
      EXPECT_EQ(p->ParseOffset, static_cast<int64_t>(cut));
    }
    // Compared with the complete fixture: a shorter file may give fewer messages and events, but
    // not more.
    EXPECT_LE(p->Messages.size(), whole->Messages.size());
    EXPECT_LE(p->Events.size(), whole->Events.size());
    size_t records = p->Events.size();
    // What is compared here is the number of events. A longer prefix must not lose events that a
    // shorter one had, which relies on the cuts coming in ascending order.
    EXPECT_GE(records, last_records);
    last_records = records;
  }
}

}  // namespace
}  // namespace strovia::parsers::codex
