// The native snapshot attached by the walk, and its replay.
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/opencode/opencode_testing.h"

namespace strovia::parsers::opencode {
namespace {

using testing::TestDB;
using V = dbwalk::Value;

// Builds small OpenCode databases, walks them into sessions and checks that the snapshot attached
// to a session replays to the same messages and events. Walk-based tests go through Decode, which
// writes the snapshot's bytes to snap.json and reads them back, and then through
// ParseSourceSnapshot on that path. The refusal, ordering and fallback tests need no database:
// they hand ParseSourceSnapshot a DecodedSourceSnapshot built in memory. The constant is the base
// time in Unix milliseconds. JSON texts below spell out times derived from it, such as
// 1700000000020 for 20 ms later, so they must change with it.
constexpr int64_t kSnapshotT0 = 1700000000000;

// The snapshot a walked session carries, decoded as the importer decodes it.
DecodedSourceSnapshot Decode(const ParsedSession& s, const testing::TempDir& dir) {
  // ASSERT_* needs a function that returns void, so this records the failure and the next line
  // returns an empty snapshot instead of dereferencing null.
  EXPECT_NE(s.SourceSnapshot, nullptr);
  if (s.SourceSnapshot == nullptr) return {};
  // Callers pass dir.Join("snap.json") to ParseSourceSnapshot afterwards, so the name must stay
  // the same here and there. The directory belongs to the caller and so outlives this call.
  std::string path = dir.Join("snap.json");
  EXPECT_TRUE(base::WriteFile(path, s.SourceSnapshot->Data).has_value());
  auto file = DecodeSourceSnapshotFile(path);
  // The && keeps file->Found from being read when decoding failed; the return below makes the same
  // check again because EXPECT_TRUE does not stop the function.
  EXPECT_TRUE(file.has_value() && file->Found);
  return file.has_value() ? file->Snapshot : DecodedSourceSnapshot{};
}

// Compares field by field, with the walked session as `a`, so that a failure names the field that
// differs. A size mismatch returns from this helper alone: the calling test goes on, but the
// records after that point are not compared.
void ExpectSameRecords(const ParsedSession& a, const ParsedSession& b) {
  ASSERT_EQ(a.Messages.size(), b.Messages.size());
  for (size_t i = 0; i < a.Messages.size(); ++i) {
    // Adds the record's id to failure messages, since the index alone would not show which message
    // differs.
    SCOPED_TRACE(a.Messages[i].ID);
    EXPECT_EQ(a.Messages[i].ID, b.Messages[i].ID);
    EXPECT_EQ(a.Messages[i].SessionID, b.Messages[i].SessionID);
    EXPECT_EQ(a.Messages[i].Seq, b.Messages[i].Seq);
    EXPECT_EQ(a.Messages[i].Role, b.Messages[i].Role);
    EXPECT_EQ(a.Messages[i].Text, b.Messages[i].Text);
    EXPECT_EQ(a.Messages[i].CreatedAt, b.Messages[i].CreatedAt);
    EXPECT_EQ(a.Messages[i].Metadata, b.Messages[i].Metadata);
  }
  // The equal sizes asserted here make b.Events[i] valid for the whole loop.
  ASSERT_EQ(a.Events.size(), b.Events.size());
  for (size_t i = 0; i < a.Events.size(); ++i) {
    SCOPED_TRACE(a.Events[i].ID);
    EXPECT_EQ(a.Events[i].ID, b.Events[i].ID);
    EXPECT_EQ(a.Events[i].MessageID, b.Events[i].MessageID);
    EXPECT_EQ(a.Events[i].Type, b.Events[i].Type);
    EXPECT_EQ(a.Events[i].Command, b.Events[i].Command);
    EXPECT_EQ(a.Events[i].FilePath, b.Events[i].FilePath);
    EXPECT_EQ(a.Events[i].Text, b.Events[i].Text);
    EXPECT_EQ(a.Events[i].At, b.Events[i].At);
    EXPECT_EQ(a.Events[i].Metadata, b.Events[i].Metadata);
  }
}

// One session per storage form: ses_1 uses the message and part tables, ses_2 uses
// session_message, and ses_3 has no messages at all. Each must survive the trip through the
// snapshot.
TEST(SnapshotTest, ReplayEqualsTheWalk) {
  TestDB db;
  db.Insert("project", {{"id", V::Text("prj")}, {"worktree", V::Text("/w")}});
  // Odd values are stored on purpose: 2.5 in an INTEGER column stays a real number in SQLite, and
  // bytes in a TEXT column stay a blob. The snapshot is JSON, so this checks that such values
  // still replay to the same session metadata.
  db.Session("ses_1", kSnapshotT0,
             {{"project_id", V::Text("prj")},
              {"title", V::Text("One")},
              {"time_archived", V::Int(1)},
              {"summary_additions", V::Float(2.5)},
              {"revert", V::Bytes("blob")}});
  db.Message(
      "m1", "ses_1", kSnapshotT0 + 10,
      R"({"role":"user","text":"fallback","summary":{"title":"S","diffs":[{"file":"a","patch":"p"}]}})");
  // p2 is older than p10, but as text "p10" sorts before "p2". Walk and replay must settle on one
  // order for the two.
  db.Part("p2", "m1", "ses_1", kSnapshotT0 + 11, R"({"type":"text","text":"hello","n":1.50})");
  db.Part(
      "p10", "m1", "ses_1", kSnapshotT0 + 12,
      R"({"type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"ls"},"output":"x","time":{"end":1700000000500}}})");
  // m2 has no rows in the part table; its parts sit inside its own data, which is the other way a
  // message can carry them.
  db.Message(
      "m2", "ses_1", kSnapshotT0 + 20,
      R"({"role":"assistant","parts":[{"type":"text","text":"embedded"},{"type":"patch","files":["f"]}]})");
  db.Session("ses_2", kSnapshotT0 + 1, {{"directory", V::Text("/d")}});
  // Sequence 2 is inserted before sequence 1, and both rows have the same creation time, so seq is
  // what puts sm_1 first.
  db.SessionMessage(
      "sm_2", "ses_2", "assistant", 2, kSnapshotT0 + 30,
      R"({"content":[{"type":"text","text":"b"},{"type":"tool","tool":"read","state":{"status":"completed","output":"o"}}]})");
  db.SessionMessage("sm_1", "ses_2", "shell", 1, kSnapshotT0 + 30,
                    R"({"command":"make","output":"ok"})");
  db.Session("ses_3", kSnapshotT0 + 2);

  auto r = testing::Walk(db.path());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  // The loop would pass without checking anything if the walk gave no sessions, and the indexes
  // after it need all three.
  ASSERT_EQ(r.sessions.size(), 3u);
  for (const ParsedSession& walked : r.sessions) {
    SCOPED_TRACE(walked.Session.SourceSessionID);
    // A new directory for each session, so no snapshot can be read in place of another session's.
    testing::TempDir dir;
    DecodedSourceSnapshot decoded = Decode(walked, dir);
    auto replayed = ParseSourceSnapshot(dir.Join("snap.json"), decoded, {});
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
    const schema::Session& a = walked.Session;
    const schema::Session& b = replayed->Session;
    EXPECT_EQ(b.ID, a.ID);
    EXPECT_EQ(b.SourceSessionID, a.SourceSessionID);
    EXPECT_EQ(b.Title, a.Title);
    EXPECT_EQ(b.Status, a.Status);
    EXPECT_EQ(b.ProjectPath, a.ProjectPath);
    EXPECT_EQ(b.StartedAt, a.StartedAt);
    EXPECT_EQ(b.UpdatedAt, a.UpdatedAt);
    EXPECT_EQ(b.MessageCount, a.MessageCount);
    EXPECT_EQ(b.EventCount, a.EventCount);
    // The replay may add this one key to the walk's metadata and nothing else; comparing whole
    // maps also catches keys that were lost.
    schema::StringMap want = a.Metadata;
    want["snapshot_parser_version"] = "opencode-sqlite-v1";
    EXPECT_EQ(b.Metadata, want);
    // The replay reports the database that was walked, not the snap.json path passed in.
    EXPECT_EQ(replayed->RawPath, db.path());
    // For a replay the offset is the length of the raw snapshot, not a position in the database.
    EXPECT_EQ(replayed->ParseOffset, static_cast<int64_t>(decoded.Raw.size()));
    ExpectSameRecords(walked, *replayed);
    // A replayed session carries a snapshot again, so replaying does not lose the source.
    ASSERT_NE(replayed->SourceSnapshot, nullptr);
  }
  // These fixed values guard against walk and replay agreeing on a wrong result. "/w" is the
  // worktree of the project that ses_1 names, and its two message rows give three messages.
  EXPECT_EQ(r.sessions[0].Session.ProjectPath, "/w");
  EXPECT_EQ(r.sessions[0].Messages.size(), 3u);
  EXPECT_EQ(r.sessions[1].Session.Metadata.at("transcript_source"), "session_message");
}

// Replays the snapshot a walked session carries, and expects what the walk gave.
void ExpectReplayEqualsWalk(const ParsedSession& walked) {
  testing::TempDir dir;
  DecodedSourceSnapshot decoded = Decode(walked, dir);
  auto replayed = ParseSourceSnapshot(dir.Join("snap.json"), decoded, {});
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  // Compares messages and events; the session's own fields are covered by ReplayEqualsTheWalk.
  ExpectSameRecords(walked, *replayed);
}

// The snapshot holds each message's parts sorted by id: the walk reads
// embedded parts in that order too.
TEST(SnapshotTest, ReplayKeepsTheWalksOrderOfEmbeddedParts) {
  TestDB db;
  db.Session("ses_1", kSnapshotT0);
  // The third entry from zero has no id and gets "m1-embedded-0003" from its position. Sorted as
  // text the parts are m1-embedded-0003, p0, p1, p10, p2, which gives the texts one, ten, two and
  // puts the compaction without an id first.
  db.Message(
      "m1", "ses_1", kSnapshotT0 + 10,
      R"({"role":"user","parts":[{"id":"p2","type":"text","text":"two"},{"id":"p10","type":"text","text":"ten"},)"
      R"({"id":"p1","type":"text","text":"one"},{"type":"compaction"},{"id":"p0","type":"compaction"}]})");
  auto r = testing::Walk(db.path());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  ASSERT_EQ(r.sessions.size(), 1u);
  const ParsedSession& walked = r.sessions[0];
  EXPECT_EQ(testing::Render(walked),
            (std::vector<std::string>{"M user | one\n\nten\n\ntwo",
                                      "E compaction |  |  | Session compacted",
                                      "E compaction |  |  | Session compacted"}));
  ASSERT_EQ(walked.Events.size(), 2u);
  // Both compactions render alike, so their order shows only in the event ids.
  EXPECT_EQ(walked.Events[0].ID, "opencode:ses_1:event:m1-embedded-0003:compaction");
  EXPECT_EQ(walked.Events[1].ID, "opencode:ses_1:event:p0:compaction");
  ExpectReplayEqualsWalk(walked);
}

// Replay orders a session's messages by their creation time (after the
// fallback to the data's time), and its session messages by sequence, then
// that time: the walk reads them in the same order.
TEST(SnapshotTest, ReplayKeepsTheWalksOrderOfMessages) {
  // Both sessions are built so that id order gives the wrong answer. In ses_1, m0 sorts before m1
  // by id, but its data's time is 20 ms after the base and m1's is 10 ms, so m1 comes first.
  TestDB db;
  db.Session("ses_1", kSnapshotT0);
  db.Message("m1", "ses_1", kSnapshotT0 + 10, R"({"role":"user","text":"earlier"})");
  // No creation time in its row: its data's time puts it after m1.
  db.Insert(
      "message",
      {{"id", V::Text("m0")},
       {"session_id", V::Text("ses_1")},
       {"data", V::Text(R"({"role":"user","text":"later","time":{"created":1700000000020}})")}});
  db.Session("ses_2", kSnapshotT0 + 1);
  // sm_a and sm_b share sequence 1, so time decides: sm_a takes 20 ms from its data, sm_b has 10
  // ms in its row. sm_b is first although it is inserted later and has the greater id.
  db.Insert("session_message",
            {{"id", V::Text("sm_a")},
             {"session_id", V::Text("ses_2")},
             {"type", V::Text("user")},
             {"seq", V::Int(1)},
             {"data", V::Text(R"({"text":"later","time":{"created":1700000000020}})")}});
  db.SessionMessage("sm_b", "ses_2", "user", 1, kSnapshotT0 + 10, R"({"text":"earlier"})");
  auto r = testing::Walk(db.path());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  ASSERT_EQ(r.sessions.size(), 2u);
  for (const ParsedSession& walked : r.sessions) {
    SCOPED_TRACE(walked.Session.SourceSessionID);
    // The two sessions use the same texts, so one expectation serves both storage forms.
    EXPECT_EQ(testing::Render(walked),
              (std::vector<std::string>{"M user | earlier", "M user | later"}));
    ExpectReplayEqualsWalk(walked);
  }
}

// Pins the stored JSON for a session without messages, the case where both message lists are left
// out instead of written as empty arrays.
TEST(SnapshotTest, PayloadShape) {
  TestDB db;
  db.Session("ses_3", kSnapshotT0);
  auto r = testing::Walk(db.path());
  ASSERT_TRUE(r.status.has_value());
  ASSERT_EQ(r.sessions.size(), 1u);
  testing::TempDir dir;
  DecodedSourceSnapshot decoded = Decode(r.sessions[0], dir);
  auto payload = json::Parse(decoded.Source);
  ASSERT_TRUE(payload.has_value());
  // With no rows of either kind the payload is still marked "session_message". The choice matters:
  // a "message_part" payload without messages is refused on replay.
  EXPECT_EQ(payload->root().Find("transcript_source").String(), "session_message");
  EXPECT_FALSE(payload->root().Find("session_messages").present());
  EXPECT_FALSE(payload->root().Find("legacy_messages").present());
  EXPECT_EQ(payload->root().Find("session_row").Find("id").String(), "ses_3");
  // Compares the number's text, so a time written as 1.7e12 or with a fraction would fail here.
  EXPECT_EQ(payload->root().Find("session_row").Find("time_created").NumberText(), "1700000000000");
  EXPECT_EQ(decoded.ParserVersion, "opencode-sqlite-v1");
  EXPECT_EQ(decoded.SourceType, "opencode");
  auto replayed = ParseSourceSnapshot(dir.Join("snap.json"), decoded, {});
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  EXPECT_TRUE(replayed->Messages.empty());
  // The payload names a transcript source, but with no messages the replayed session's metadata
  // does not.
  EXPECT_FALSE(replayed->Session.Metadata.contains("transcript_source"));
}

// A decoded snapshot of source type "opencode" around `payload`.
DecodedSourceSnapshot Snapshot(std::string payload, std::string canonical_id = "ses_1") {
  DecodedSourceSnapshot d;
  d.SourceType = "opencode";
  d.ParserVersion = "opencode-sqlite-v1";
  // Used as the RawPath when ParseSourceSnapshot is given an empty path.
  d.Parsed.RawPath = "/snaps/snap.json";
  // Must equal the session row's id, unless it is empty, or the replay is refused; the default
  // matches kRow.
  d.Parsed.Session.SourceSessionID = std::move(canonical_id);
  d.Parsed.Session.AccountHint = "canon";
  d.Source = std::move(payload);
  // Filler whose length differs from the payload's, so that a test of ParseOffset can tell which
  // of the two was measured.
  d.Raw = std::string(10240, ' ');
  return d;
}

// A bare member without braces: callers write the "{" before it and the remaining members and "}"
// after it.
constexpr const char* kRow = R"("session_row":{"id":"ses_1","time_created":1700000000000})";

// Takes a JSON array of message rows as text and does not check it, so a test can pass in a
// malformed one.
std::string MessagePart(const std::string& messages) {
  return std::string("{") + kRow + R"(,"legacy_messages":)" + messages +
         R"(,"transcript_source":"message_part"})";
}

// Each case spoils one thing in an otherwise acceptable snapshot, so the expected error names that
// fault and not an earlier one.
TEST(SnapshotTest, ReplayRefusesBadPayloads) {
  struct Case {
    std::string name;
    DecodedSourceSnapshot snapshot;
    std::string error;  // exact, or a prefix when it ends with "..."
  };
  // A part that fits message m1 of ses_1, for cases whose fault lies elsewhere.
  const std::string part =
      R"({"id":"p1","message_id":"m1","session_id":"ses_1","time_created":0,"time_updated":0,"data":{}})";
  // Wraps the parts in a one-row list for message m1. `extra` lands after the parts and inside the
  // row, so it must start with a comma.
  auto message = [](const std::string& parts, const std::string& extra = "") {
    return R"([{"id":"m1","session_id":"ses_1","time_created":1,"time_updated":1,"data":{"role":"user"},"parts":[)" +
           parts + "]" + extra + "}]";
  };
  // The payload itself is well formed, so the source type alone causes the refusal.
  DecodedSourceSnapshot hermes = Snapshot(MessagePart(message(part)));
  hermes.SourceType = "hermes";
  // The identity cases differ by one id from data that fits: "ses_9" or "x" against the row's
  // "ses_1", "m2" against the enclosing "m1", and a canonical "ses_2" against "ses_1". Cases
  // ending in "..." leave the detail after the prefix open.
  const Case cases[] = {
      {"source type", hermes, R"(parse opencode snapshot snap.json: source type is "hermes")"},
      {"empty payload", Snapshot(""),
       "parse opencode snapshot snap.json: missing source-native payload"},
      {"two values", Snapshot(MessagePart(message(part)) + " {}"),
       "parse opencode snapshot snap.json source payload: multiple source-native values"},
      {"extra top-level member",
       Snapshot(std::string("{") + kRow + R"(,"transcript_source":"session_message","x":1})"),
       "parse opencode snapshot snap.json source payload: ..."},
      {"extra part member",
       Snapshot(MessagePart(message(R"({"id":"p1","message_id":"m1","data":{},"extra":true})"))),
       "parse opencode snapshot snap.json source payload: ..."},
      {"seq as text",
       Snapshot(
           std::string("{") + kRow +
           R"(,"session_messages":[{"id":"a","session_id":"ses_1","type":"user","seq":"1","data":{}}],"transcript_source":"session_message"})"),
       "parse opencode snapshot snap.json source payload: ..."},
      {"data not an object",
       Snapshot(MessagePart(R"([{"id":"m1","session_id":"ses_1","data":"x"}])")),
       "parse opencode snapshot snap.json source payload: ..."},
      {"no messages", Snapshot(MessagePart("[]")),
       "parse opencode snapshot snap.json: message_part payload has no messages"},
      {"unknown source", Snapshot(std::string("{") + kRow + R"(,"transcript_source":"other"})"),
       R"(parse opencode snapshot snap.json: unknown transcript source "other")"},
      {"missing source", Snapshot(std::string("{") + kRow + "}"),
       R"(parse opencode snapshot snap.json: unknown transcript source "")"},
      {"missing row", Snapshot(R"({"session_row":{},"transcript_source":"session_message"})"),
       "parse opencode snapshot snap.json: missing session row"},
      {"row without id",
       Snapshot(R"({"session_row":{"id":7},"transcript_source":"session_message"})"),
       "parse opencode snapshot snap.json: session row missing id"},
      {"both forms",
       Snapshot(
           std::string("{") + kRow + R"(,"legacy_messages":)" + message(part) +
           R"(,"session_messages":[{"id":"a","session_id":"ses_1","type":"user","data":{}}],"transcript_source":"session_message"})"),
       "parse opencode snapshot snap.json: session_message payload also contains legacy rows"},
      {"session message of another session",
       Snapshot(
           std::string("{") + kRow +
           R"(,"session_messages":[{"id":"a","session_id":"ses_9","type":"user","data":{}}],"transcript_source":"session_message"})"),
       "parse opencode snapshot snap.json: session_message a belongs to another session"},
      {"session message without data",
       Snapshot(
           std::string("{") + kRow +
           R"(,"session_messages":[{"id":"a","session_id":"ses_1","type":"user","data":null}],"transcript_source":"session_message"})"),
       "parse opencode snapshot snap.json: session_message a missing data"},
      {"message of another session",
       Snapshot(MessagePart(R"([{"id":"m1","session_id":"x","data":{}}])")),
       "parse opencode snapshot snap.json: legacy message m1 belongs to another session"},
      {"part of another message",
       Snapshot(MessagePart(message(R"({"id":"p1","message_id":"m2","data":{}})"))),
       "parse opencode snapshot snap.json: legacy message m1 has invalid part identity"},
      {"part of another session",
       Snapshot(
           MessagePart(message(R"({"id":"p1","message_id":"m1","session_id":"ses_9","data":{}})"))),
       "parse opencode snapshot snap.json: legacy part p1 belongs to another session"},
      {"part without data", Snapshot(MessagePart(message(R"({"id":"p1","message_id":"m1"})"))),
       "parse opencode snapshot snap.json: legacy part p1 missing data"},
      {"canonical id", Snapshot(MessagePart(message(part)), "ses_2"),
       "parse opencode snapshot snap.json: canonical session id does not match source row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The errors carry the file's base name, so this path must end in the "snap.json" that the
    // cases expect.
    auto replayed = ParseSourceSnapshot("/snaps/snap.json", c.snapshot, {});
    // error() may be read only when there is no value, so an accepted payload ends the test here.
    ASSERT_FALSE(replayed.has_value());
    EXPECT_TRUE(IsMalformed(replayed.error()));
    // Cutting the three dots leaves a prefix that ends in ": ", and the actual message must begin
    // with it.
    if (base::HasSuffix(c.error, "...")) {
      EXPECT_TRUE(
          base::HasPrefix(replayed.error().message(), c.error.substr(0, c.error.size() - 3)))
          << replayed.error().message();
      // Requires some detail after the prefix; a message that stops at the colon fails.
      EXPECT_GT(replayed.error().message().size(), c.error.size() - 3);
    } else {
      EXPECT_EQ(replayed.error().message(), c.error);
    }
  }
}

TEST(SnapshotTest, ReplayOrderOptionsAndProvenance) {
  // Rows are listed out of order. m0 has time 0 and comes first; m1 and m2 tie at 5 and fall back
  // to their ids. A part may have an empty or absent session_id, and unknown members are accepted
  // inside "data", though not on the part itself.
  std::string messages =
      R"([{"id":"m2","session_id":"ses_1","time_created":5,"time_updated":0,"data":{"role":"user","text":"second"},"parts":[]},
          {"id":"m1","session_id":"ses_1","time_created":5,"time_updated":0,"data":{"role":"user"},"parts":[
            {"id":"p2","message_id":"m1","time_created":0,"data":{"type":"text","text":"two"}},
            {"id":"p10","message_id":"m1","session_id":"","data":{"type":"text","text":"ten"}},
            {"id":"p1","message_id":"m1","session_id":"ses_1","data":{"type":"text","text":"one","extra":{"k":[1]}}}]},
          {"id":"m0","session_id":"ses_1","time_created":0,"data":{"role":"user","text":"unset"},"parts":[]}])";
  // Unknown members such as "custom" are accepted in the session row too, while an extra member at
  // the top level is refused.
  std::string payload =
      R"({"session_row":{"id":"ses_1","time_created":1700000000000,"custom":{"a":1}},"legacy_messages":)" +
      messages + R"(,"transcript_source":"message_part"})";
  DecodedSourceSnapshot snap = Snapshot(payload);
  // A version of nothing but spaces counts as missing and is reported as "unknown".
  snap.ParserVersion = "  ";
  auto replayed = ParseSourceSnapshot("/snaps/snap.json", snap, {});
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  EXPECT_EQ(testing::Render(*replayed),
            (std::vector<std::string>{"M user | unset", "M user | one\n\nten\n\ntwo",
                                      "M user | second"}));
  // A stored time of 0 means unset and gives the zero time, not the start of 1970.
  EXPECT_TRUE(replayed->Messages[0].CreatedAt.IsZero());
  EXPECT_EQ(replayed->Messages[1].CreatedAt, base::Time::UnixMilli(5));
  // With no hint in the options, the one stored in the snapshot is kept.
  EXPECT_EQ(replayed->Session.AccountHint, "canon");
  EXPECT_EQ(replayed->Session.Metadata.at("snapshot_parser_version"), "unknown");
  EXPECT_EQ(replayed->ParseOffset, 10240);
  // No recorded source path: the given path.
  EXPECT_EQ(replayed->RawPath, "/snaps/snap.json");
  EXPECT_EQ(replayed->Session.Metadata.at("source_path"), "/snaps/snap.json");

  ParseOptions options;
  options.AccountHint = "given";
  // Without raw bytes the offset falls back to the payload's length.
  snap.Raw.clear();
  // A recorded source path wins over the path passed in and is trimmed first.
  snap.Parsed.Session.Metadata["source_path"] = " /data/opencode.db ";
  snap.Parsed.Session.SourceSessionID.clear();  // no canonical id: no check
  auto again = ParseSourceSnapshot("/snaps/snap.json", snap, options);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Session.AccountHint, "given");
  EXPECT_EQ(again->ParseOffset, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(again->RawPath, "/data/opencode.db");

  // Sequence 2 is listed first, and one type is spelled "User"; the result must be in sequence
  // order with both read as the user role.
  std::string seqs =
      std::string("{") + kRow +
      R"(,"session_messages":[{"id":"b","session_id":"ses_1","type":"User","seq":2,"data":{"text":"two"}},
                        {"id":"a","session_id":"ses_1","type":"user","seq":1,"data":{"text":"one"}}],"transcript_source":"session_message"})";
  // With an empty path and no recorded source path, RawPath comes from the snapshot's own
  // Parsed.RawPath.
  auto ordered = ParseSourceSnapshot("", Snapshot(seqs), {});
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message();
  EXPECT_EQ(testing::Render(*ordered), (std::vector<std::string>{"M user | one", "M user | two"}));
  EXPECT_EQ(ordered->RawPath, "/snaps/snap.json");
}

}  // namespace
}  // namespace strovia::parsers::opencode
