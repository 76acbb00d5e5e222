/*
 * Checks that a thread replayed from its stored snapshot equals the session the walk produced. The
 * fixture walks a small database once per test, and Decoded writes one session's snapshot to a
 * file and reads it back, giving the input that ParseSourceSnapshot takes. The tests then replay
 * it as it is, or change the decoded copy first to reach one rule: how options and paths are
 * chosen, how number kinds survive, or why a snapshot is refused.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/parsers/t3code/t3code.h"
#include "core/parsers/t3code/t3code_testing.h"

namespace strovia::parsers::t3code {
namespace {

using dbwalk::testing::RunSQL;
using dbwalk::testing::TempDir;
using testing::Canonical;
using testing::WalkAll;
using testing::Walked;

// Each test gets its own database and walk, so changes to a decoded snapshot cannot reach another
// test.
class T3CodeSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    RunSQL(db_, testing::kSchema);
    // These values end up in the canonical sessions of the snapshots. Replays with empty options
    // must find them there.
    ParseOptions options;
    options.AccountHint = "acct";
    options.MachineID = "machine_1";
    options.Branch = "main";
    walked_ = WalkAll(db_, "", options);
    ASSERT_TRUE(walked_.status.has_value()) << walked_.status.error().message();
    // Tests index the sessions 0 to 2 without checking. A failure here keeps the test body from
    // running.
    ASSERT_EQ(walked_.sessions.size(), 3u);
  }

  // The snapshot of the i-th walked thread, written to a file and read back.
  DecodedSourceSnapshot Decoded(size_t i, const std::string& name = "thread.json") {
    // The stream below is closed before the file is decoded, so the decoder reads the complete
    // snapshot.
    std::string path = dir_.Join(name);
    { std::ofstream(path, std::ios::binary) << walked_.sessions[i].SourceSnapshot->Data; }
    auto file = DecodeSourceSnapshotFile(path);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(file.has_value() && file->Found);
    return file->Snapshot;
  }

  // Must come before db_, whose initializer uses it.
  TempDir dir_;
  std::string db_ = dir_.Join("state.sqlite");
  Walked walked_;
};

TEST_F(T3CodeSnapshot, ReplayEqualsTheWalk) {
  for (size_t i = 0; i < walked_.sessions.size(); ++i) {
    const ParsedSession& walk = walked_.sessions[i];
    SCOPED_TRACE(walk.Session.ID);
    DecodedSourceSnapshot decoded = Decoded(i);
    // The options are empty on purpose: account, machine and branch can then come only from the
    // snapshot.
    auto replay = ParseSourceSnapshot(dir_.Join("thread.json"), decoded, {});
    ASSERT_TRUE(replay.has_value()) << replay.error().message();

    // The recorded database path wins over the path of thread.json passed above.
    EXPECT_EQ(replay->RawPath, db_);
    EXPECT_EQ(replay->ParserVersion, "t3-code-sqlite-v1");
    // The offset of a replay is the size of the snapshot file, as there is no database to measure.
    EXPECT_EQ(replay->ParseOffset, static_cast<int64_t>(decoded.Raw.size()));
    EXPECT_EQ(replay->Session.Metadata.at("snapshot_parser_version"), "t3-code-sqlite-v1");
    // The version of the snapshot read is the one entry a replay adds, so it is removed from a
    // copy before the comparison with the walk.
    ParsedSession without_version = *replay;
    without_version.Session.Metadata.erase("snapshot_parser_version");
    // Ids, sequence numbers, texts, metadata, events, and the identity taken
    // from the canonical session in place of the empty options.
    EXPECT_EQ(Canonical(without_version), Canonical(walk));
    // The same rows give the same snapshot, which does not carry the version
    // of the snapshot it was replayed from.
    ASSERT_NE(replay->SourceSnapshot, nullptr);
    // Byte for byte, so replaying a snapshot again and again does not make it drift.
    EXPECT_EQ(replay->SourceSnapshot->Data, walk.SourceSnapshot->Data);
  }
}

TEST_F(T3CodeSnapshot, NumbersReadAsTheWalkReadThem) {
  // m3's turn id is the integer 7; a5's sequence the real 2.5; m2's
  // is_streaming the integer 1.
  auto second = ParseSourceSnapshot("s.json", Decoded(1), {});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // An integer has no string value, so the turn id 7 gives no metadata. Had the kind been lost and
  // the value come back as the text "7", the key would be here.
  EXPECT_FALSE(second->Messages[0].Metadata.contains("source_turn_id"));
  auto first = ParseSourceSnapshot("s.json", Decoded(0), {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Events[1].ID, "t3_code:t1:event:a5");
  // The real 2.5 is cut toward zero, giving 2.
  EXPECT_EQ(first->Events[1].Metadata.at("source_sequence"), "2");
  // The integer 1 reads as true because it is a number other than zero.
  EXPECT_EQ(first->Messages[1].Metadata.at("source_streaming"), "true");
}

TEST_F(T3CodeSnapshot, OptionsAndProvenance) {
  DecodedSourceSnapshot decoded = Decoded(1);
  // Without the recorded path, the path given to the replay has to serve.
  decoded.Parsed.Session.Metadata.erase("source_path");
  // Differs from the "main" of the walk, so the check below shows that the value comes from the
  // canonical session.
  decoded.Parsed.Session.Branch = "canonical-branch";
  // Blank rather than empty, to show that the version is trimmed before it is judged.
  decoded.ParserVersion = "  ";
  ParseOptions options;
  options.MachineID = "machine_2";
  auto replay = ParseSourceSnapshot(" /restore/thread.json ", decoded, options);
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  // The given path carries a blank at each end, and both are trimmed.
  EXPECT_EQ(replay->RawPath, "/restore/thread.json");
  EXPECT_EQ(replay->Session.Metadata.at("source_path"), "/restore/thread.json");
  EXPECT_EQ(replay->Session.Metadata.at("snapshot_parser_version"), "unknown");
  EXPECT_EQ(replay->Session.MachineID, "machine_2");      // given options win
  EXPECT_EQ(replay->Session.AccountHint, "acct");         // empty ones take the canonical session's
  EXPECT_EQ(replay->Session.Branch, "canonical-branch");  // the thread's branch is blank

  // A thread with a branch of its own keeps it over both.
  auto first = ParseSourceSnapshot("s.json", Decoded(0), options);
  ASSERT_TRUE(first.has_value());
  // The blanks around the name show that the thread's own branch is kept as stored.
  EXPECT_EQ(first->Session.Branch, " feature/login ");

  // No payload size to fall back on but the payload's.
  decoded.Raw.clear();
  auto sized = ParseSourceSnapshot("s.json", decoded, {});
  ASSERT_TRUE(sized.has_value());
  // With Raw empty, the length of the payload text is the offset.
  EXPECT_EQ(sized->ParseOffset, static_cast<int64_t>(decoded.Source.size()));
}

TEST_F(T3CodeSnapshot, ExtraColumnsAreKept) {
  DecodedSourceSnapshot decoded = Decoded(2);
  std::string& source = decoded.Source;
  // Relies on the encoder's spacing. If that changes, the ASSERT below stops the test before a
  // wrong insert.
  size_t thread = source.find("\"thread\": {");
  ASSERT_NE(thread, std::string::npos);
  // 11 is the length of the searched text, so the new column lands just inside the brace, before
  // the first existing one.
  source.insert(thread + 11, "\"added_later\": 5, ");
  auto replay = ParseSourceSnapshot("s.json", decoded, {});
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  // The unknown column passes through the row into the newly encoded snapshot, still as a number
  // and not as text.
  EXPECT_NE(replay->SourceSnapshot->Data.find("\"added_later\": 5"), std::string::npos);
}

TEST_F(T3CodeSnapshot, RefusedSnapshots) {
  struct Case {
    const char* label;
    // Edits a decoded snapshot that is valid until then, so each case brings in its own flaw.
    std::function<void(DecodedSourceSnapshot&)> change;
    std::string message;
  };
  // The inner function holds its own copy of the text, as it runs long after this call has
  // returned.
  auto set_source = [](std::string text) {
    return [text](DecodedSourceSnapshot& d) { d.Source = text; };
  };
  // A thread row that passes on its own. Its id t3 equals the canonical id of the third walked
  // session, so the cases built on it get past the id checks and fail at the flaw they add.
  const std::string thread = R"("thread": {"thread_id": "t3", "project_id": "p", "title": "x",
      "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"})";
  // The messages also fix the order of the checks. In the case with both lists wrong, activities
  // stand first in the text, yet the message is reported. The last case has no file name in its
  // message, because that error comes from parseThread.
  const Case cases[] = {
      {"another source type", [](DecodedSourceSnapshot& d) { d.SourceType = "opencode"; },
       "parse T3 Code snapshot thread.json: source type is \"opencode\""},
      {"no payload", set_source(""),
       "parse T3 Code snapshot thread.json: missing source-native payload"},
      {"an extra member", set_source("{" + thread + R"(, "extra": 1})"),
       "parse T3 Code snapshot thread.json: invalid source-native payload"},
      {"a second value", set_source("{" + thread + "} {}"),
       "parse T3 Code snapshot thread.json: invalid source-native payload"},
      {"not an object", set_source("[]"),
       "parse T3 Code snapshot thread.json: invalid source-native payload"},
      {"messages not a list", set_source("{" + thread + R"(, "messages": {}})"),
       "parse T3 Code snapshot thread.json: invalid source-native payload"},
      {"no thread", set_source(R"({"messages": []})"),
       "parse T3 Code snapshot thread.json: thread row is missing thread_id"},
      {"a null thread", set_source(R"({"thread": null})"),
       "parse T3 Code snapshot thread.json: thread row is missing thread_id"},
      {"a thread without id", set_source(R"({"thread": {"title": "x"}})"),
       "parse T3 Code snapshot thread.json: thread row is missing thread_id"},
      {"another thread's canonical session",
       [](DecodedSourceSnapshot& d) { d.Parsed.Session.SourceSessionID = "t1"; },
       "parse T3 Code snapshot thread.json: canonical session id does not match source row"},
      {"a message without thread id",
       set_source("{" + thread + R"(, "messages": [{"message_id": "m"}]})"),
       "parse T3 Code snapshot thread.json: message belongs to another thread"},
      {"messages are checked before activities",
       set_source("{" + thread +
                  R"(, "activities": [{"thread_id": "t9"}], "messages": [{"thread_id": "t9"}]})"),
       "parse T3 Code snapshot thread.json: message belongs to another thread"},
      {"an activity of another thread",
       set_source("{" + thread + R"(, "activities": [{"thread_id": "t1"}]})"),
       "parse T3 Code snapshot thread.json: activity belongs to another thread"},
      {"a bad row of the thread",
       set_source(R"({"thread": {"thread_id": "t3", "created_at": "2025-01-01"}})"),
       "T3 Code thread created_at is not RFC3339"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Decoded afresh for each case, so one change does not carry over into the next.
    DecodedSourceSnapshot decoded = Decoded(2);
    c.change(decoded);
    auto replay = ParseSourceSnapshot(dir_.Join("thread.json"), decoded, {});
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().message(), c.message);
    EXPECT_TRUE(IsMalformed(replay.error()));
  }

  // An empty canonical source session id is not checked; a file without a
  // name is called by what it is.
  DecodedSourceSnapshot decoded = Decoded(2);
  decoded.Parsed.Session.SourceSessionID = "";
  // An empty path does no harm here: the metadata still records the source path, and the name is
  // needed only for errors.
  EXPECT_TRUE(ParseSourceSnapshot("", decoded, {}).has_value());
  decoded.SourceType = "cline";
  auto unnamed = ParseSourceSnapshot("", decoded, {});
  ASSERT_FALSE(unnamed.has_value());
  // With no path to take a name from, the message says "source snapshot" in its place.
  EXPECT_EQ(unnamed.error().message(),
            "parse T3 Code snapshot source snapshot: source type is \"cline\"");
}

}  // namespace
}  // namespace strovia::parsers::t3code
