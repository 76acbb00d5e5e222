/*
 * Checks the kinds' stored texts, the rule for states without a recorded kind, the pulled copy's
 * path and its line format. The path tests run on strings alone, and only the tests of reading a
 * file touch the disk, through a temporary directory. Messages are built with one helper and
 * compared field by field with another, so a round trip goes from AppendPulledMessage through a
 * file and ReadPulledCopy back to the same values. Failing input is checked by its error as well
 * as by the failure where the error is this format's own.
 */
#include "core/copies/copies.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"

namespace strovia::copies {
namespace {

using base::testing::MustWrite;
using base::testing::TempDir;

// The session is fixed to "s1", so a test that parses under another session has to overwrite it in
// what it expects.
schema::Message Msg(std::string id, int64_t seq, std::string role, std::string text,
                    base::Time at) {
  schema::Message m;
  m.ID = std::move(id);
  m.SessionID = "s1";
  m.Seq = seq;
  m.Role = std::move(role);
  m.Text = std::move(text);
  m.CreatedAt = at;
  return m;
}

void ExpectSame(const std::vector<schema::Message>& got, const std::vector<schema::Message>& want) {
  // A fatal assertion leaves only this function, not the calling test. It has to come first,
  // because the loop indexes `got` by the length of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].ID, want[i].ID);
    EXPECT_EQ(got[i].SessionID, want[i].SessionID);
    EXPECT_EQ(got[i].Seq, want[i].Seq);
    EXPECT_EQ(got[i].Role, want[i].Role);
    EXPECT_EQ(got[i].Text, want[i].Text);
    EXPECT_EQ(got[i].CreatedAt, want[i].CreatedAt);
  }
}

TEST(CopyKindTest, EveryKindReadsBackFromItsText) {
  const struct {
    CopyKind kind;
    std::string_view text;
  } cases[] = {{CopyKind::AgentFile, "agent_file"},
               {CopyKind::RestoredCopy, "restored_copy"},
               {CopyKind::PulledCopy, "pulled_copy"},
               {CopyKind::StoredRows, "stored_rows"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KindText(c.kind), c.text);
    EXPECT_EQ(ParseKind(c.text), c.kind);
  }
  // Matching is exact: the empty text, another case, a trailing space and a mere beginning of a
  // stored text all name no kind.
  for (std::string_view other : {"", "Agent_File", "agent_file ", "pulled"}) {
    EXPECT_EQ(ParseKind(other), std::nullopt) << other;
  }
}

// Rows written before kinds were kept are told by the rule those releases
// used, which looked at the file's directory and name.
TEST(CopyKindTest, AnUnrecordedStateIsToldAsOlderReleasesToldIt) {
  const std::string dir = RestoredCopiesDir("/d");
  const struct {
    std::string type;
    std::string path;
    CopyKind want;
  } cases[] = {
      {"import", PulledCopyPath("/d", "s1"), CopyKind::PulledCopy},
      {"codex", dir + "/pulled-s1.jsonl", CopyKind::RestoredCopy},
      {"claude_code", dir + "/session-ab.jsonl", CopyKind::RestoredCopy},
      {"import", dir + "/session-ab.jsonl", CopyKind::RestoredCopy},
      {"import", "/home/u/pulled-s1.jsonl", CopyKind::AgentFile},
      {"claude_code", "/home/u/.claude/projects/p/s.jsonl", CopyKind::AgentFile},
      {"claude_code", dir + "/nested/s.jsonl", CopyKind::AgentFile},
  };
  // The cases vary one condition at a time: the same directory with another type or without the
  // prefix gives a restored copy, while the right type and prefix outside the directory, or a file
  // one level deeper, give an agent's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path);
    EXPECT_EQ(KindOfUnrecordedState(c.type, c.path), c.want);
  }
}

TEST(PulledCopyPathTest, StaysInTheCopiesDirectoryAndApartForEveryID) {
  // Chosen to collide without the hash: "s/1" and "s_1" become the same text, and the two long ids
  // share their first 64 bytes. The id with "../" would leave the directory if its slashes were
  // kept.
  const std::vector<std::string> ids = {"s1",
                                        "s/1",
                                        "s_1",
                                        "../../etc/passwd",
                                        std::string(200, 'a'),
                                        std::string(200, 'a') + "b",
                                        "\xc3\xa9t\xc3\xa9"};
  std::vector<std::string> paths;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const std::string path = PulledCopyPath("/data", id);
    EXPECT_EQ(base::filepath::Dir(path), "/data/restored-source-artifacts");
    EXPECT_TRUE(base::filepath::Base(path).starts_with("pulled-"));
    // 255 bytes is the usual limit for one file name; the 200-byte ids would come close to it if
    // they were not cut.
    EXPECT_LE(base::filepath::Base(path).size(), 255u);
    // Ties the path builder to the rule for unrecorded states: changing the directory or prefix in
    // one but not the other fails here.
    EXPECT_EQ(KindOfUnrecordedState("import", path), CopyKind::PulledCopy);
    // Each path is compared with all those before it, so every pair of ids is checked once.
    for (const std::string& other : paths) EXPECT_NE(path, other);
    paths.push_back(path);
  }
}

TEST(PulledCopyTest, WhatIsWrittenReadsBack) {
  // Edge values of each field: quotes, a backslash, a control character and four-byte UTF-8 in the
  // text, empty strings, a time before the epoch, and a seq of 2^53 + 1, which would change if it
  // passed through a double.
  const std::vector<schema::Message> messages = {
      Msg("m1", 1, "user", "plain", base::Time::UnixNano(1700000000123456789)),
      Msg("m2", 2, "assistant", "two\nlines \"quoted\" \\ and\ttabs", base::Time::UnixNano(1)),
      Msg("m3", 3, "assistant", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \x01",
          base::Time::UnixNano(0)),
      Msg("", 0, "", "", base::Time::UnixNano(-5)),
      Msg("m5", 9007199254740993, "tool", std::string(100000, 'x'),
          base::Time::UnixNano(1700000000000000000)),
  };
  std::string data;
  // All lines go into one buffer, so this also shows that a call leaves the earlier lines in
  // place.
  for (const schema::Message& m : messages) ASSERT_TRUE(AppendPulledMessage(data, m));
  // One record a line: a text's newline never breaks one.
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), static_cast<long>(messages.size()));

  TempDir dir;
  const std::string path = dir / "copy.jsonl";
  MustWrite(path, data);
  // The session must be "s1" as in Msg, since the file does not hold it and the reader fills it
  // in.
  auto got = ReadPulledCopy(path, "s1");
  ASSERT_TRUE(got) << got.error().message();
  ExpectSame(*got, messages);
}

// Files that pulls of earlier releases left behind read as they did.
TEST(PulledCopyTest, AFileWrittenByEarlierPullsReads) {
  const std::string data =
      "{\"id\":\"m1\",\"seq\":1,\"role\":\"user\",\"text\":\"fix the \\\"build\\\"\\nplease\","
      "\"at\":1767348000500000000}\n"
      "\n"
      "{\"id\":\"m2\",\"seq\":2,\"role\":\"assistant\",\"text\":\"done \\u00e9\","
      "\"at\":1767348001000000000}\n";
  auto got = ParsePulledCopy(data, "sess", "old.jsonl");
  ASSERT_TRUE(got) << got.error().message();
  schema::Message a =
      Msg("m1", 1, "user", "fix the \"build\"\nplease", base::Time::UnixNano(1767348000500000000));
  schema::Message b =
      Msg("m2", 2, "assistant", "done \xc3\xa9", base::Time::UnixNano(1767348001000000000));
  // The parsed messages carry the session given to the parser, not the one Msg sets.
  a.SessionID = b.SessionID = "sess";
  ExpectSame(*got, {a, b});
}

TEST(PulledCopyTest, ALineThatIsNoMessageFails) {
  const struct {
    std::string name;
    std::string line;
  } cases[] = {
      {"no id", R"({"seq":1,"role":"user","text":"t","at":1})"},
      {"seq as text", R"({"id":"m","seq":"1","role":"user","text":"t","at":1})"},
      {"no time", R"({"id":"m","seq":1,"role":"user","text":"t"})"},
      {"text as null", R"({"id":"m","seq":1,"role":"user","text":null,"at":1})"},
      {"an array", R"(["m",1,"user","t",1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good record comes first, so the case also shows that a later bad line fails the whole
    // parse instead of returning what was read.
    const std::string data = R"({"id":"ok","seq":1,"role":"user","text":"t","at":1})"
                             "\n" +
                             c.line + "\n";
    auto got = ParsePulledCopy(data, "s", "/d/pulled-s.jsonl");
    ASSERT_FALSE(got);
    // Each of these lines is valid JSON, so the failure comes from the field check, and its
    // message must name the path as given, in quotes.
    EXPECT_EQ(got.error().message(), "pulled copy \"/d/pulled-s.jsonl\": malformed message");
  }
  // Here the JSON itself is broken and the parser's own error comes back, so only the failure is
  // checked, not its text.
  EXPECT_FALSE(ParsePulledCopy("{\"id\":\n", "s", "p")) << "half a line";
}

TEST(PulledCopyTest, AMissingFileFails) {
  TempDir dir;
  auto got = ReadPulledCopy(dir / "gone.jsonl", "s");
  ASSERT_FALSE(got);
  // The file reader's error must pass through ReadPulledCopy with its kind intact, so that a
  // caller can tell a missing copy from a malformed one.
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist)) << got.error().message();
}

}  // namespace
}  // namespace strovia::copies
