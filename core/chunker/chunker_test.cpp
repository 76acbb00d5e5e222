/*
 * Checks how messages are grouped, classified, split and mined for commands, paths and symbols,
 * through FromMessages and the single steps it exposes. Msg, Sess and Prose build input of known
 * size, so the expected cuts follow from the limits: 4 bytes count as one token, a group holds up
 * to 1000 tokens and a turn over 2000 tokens (8000 bytes) is split. Chunk IDs are compared
 * literally, because they carry the session, the first and last Seq and the chunk's running
 * number.
 */
#include "core/chunker/chunker.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/text.h"

namespace strovia::chunker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

schema::Message Msg(int64_t seq, std::string text, std::string role = "user") {
  schema::Message m;
  m.ID = "m" + std::to_string(seq);
  m.SessionID = "s";
  m.Seq = seq;
  m.Role = std::move(role);
  m.Text = std::move(text);
  return m;
}

schema::Session Sess() {
  schema::Session s;
  s.ID = "sess";
  return s;
}

// Prose of exactly n bytes with no command words, cut points or file paths.
std::string Prose(size_t n) {
  // The pattern is 27 bytes long and starts the same way for every n, so a shorter Prose matches
  // the start of a longer one, except where its last byte was replaced. n must be at least 1,
  // because back() needs a non-empty string.
  std::string s;
  while (s.size() < n) s += "lorem ipsum dolor sit amet ";
  s.resize(n);
  // A trailing space would be lost when the chunker trims the text, and the size would then be n -
  // 1 instead of n.
  if (s.back() == ' ') s.back() = 'x';
  return s;
}

TEST(ChunkerTest, ShortTurnsFormOneGroup) {
  auto chunks = FromMessages(
      Sess(), {Msg(1, "hello there"), Msg(2, "  hi back  ", "assistant"), Msg(3, "thanks")});
  ASSERT_EQ(chunks.size(), 1u);
  const auto& c = chunks[0];
  EXPECT_EQ(c.ID, "sess:chunk:0001:0003:00");
  EXPECT_EQ(c.SessionID, "sess");
  EXPECT_EQ(c.Type, "conversation");
  EXPECT_EQ(c.Text,
            "[message 1 role=user]\nhello there\n\n[message 2 role=assistant]\nhi back\n\n"
            "[message 3 role=user]\nthanks");
  EXPECT_EQ(c.MsgStart, 1);
  EXPECT_EQ(c.MsgEnd, 3);
  EXPECT_EQ(c.Metadata.at("message_ids"), "m1,m2,m3");
  EXPECT_EQ(c.Metadata.at("part_index"), "0");
  EXPECT_EQ(c.Metadata.at("part_count"), "1");
  // A group of several messages lists them in message_ids only; message_id appears when the chunk
  // comes from a single message, as the next tests show.
  EXPECT_EQ(c.Metadata.count("message_id"), 0u);
  // The estimate is the byte count divided by 4, rounded up, over the whole text with its role
  // headers: 99 bytes here give 25.
  EXPECT_EQ(c.Metadata.at("token_estimate"), std::to_string((c.Text.size() + 3) / 4));
}

TEST(ChunkerTest, GroupBudgetStartsANewGroup) {
  // 900 tokens then 200 tokens: the second turn would exceed the 1000 budget.
  auto chunks = FromMessages(Sess(), {Msg(1, Prose(3600)), Msg(2, Prose(800))});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].ID, "sess:chunk:0001:0001:00");
  // The last field goes on counting over the whole result, so the second group ends in 01 although
  // it is the only part of its message.
  EXPECT_EQ(chunks[1].ID, "sess:chunk:0002:0002:01");
}

TEST(ChunkerTest, LargeTurnGroupsAloneOrSplits) {
  // 6000 bytes are 1500 tokens: more than a group's 1000, yet within the 2000 a turn may have, so
  // the turn becomes a group of its own.
  auto alone = FromMessages(Sess(), {Msg(4, Prose(6000))});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].ID, "sess:chunk:0004:0004:00");
  EXPECT_EQ(alone[0].Metadata.count("message_id"), 1u);

  // 8004 bytes are 2001 tokens, one over the turn limit, so the text is split and part_index and
  // part_count tell the parts apart.
  auto split = FromMessages(Sess(), {Msg(4, Prose(8004))});
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].ID, "sess:chunk:0004:0004:00");
  EXPECT_EQ(split[1].ID, "sess:chunk:0004:0004:01");
  EXPECT_EQ(split[1].Metadata.at("part_index"), "1");
  EXPECT_EQ(split[1].Metadata.at("part_count"), "2");
  EXPECT_EQ(split[1].Metadata.at("message_id"), "m4");
}

TEST(ChunkerTest, ErrorTurnBreaksTheGroup) {
  auto chunks = FromMessages(
      Sess(), {Msg(1, "first turn"), Msg(2, "Error: build failed"), Msg(3, "next turn")});
  // The error turn closes the open group and gets its own chunk, and the turn after it starts a
  // new group instead of rejoining the first.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].ID, "sess:chunk:0001:0001:00");
  EXPECT_EQ(chunks[1].Type, "error");
  EXPECT_EQ(chunks[1].Metadata.at("message_id"), "m2");
  EXPECT_EQ(chunks[2].ID, "sess:chunk:0003:0003:02");
}

TEST(ChunkerTest, Classification) {
  struct Case {
    const char* text;
    const char* type;
  } cases[] = {
      {"npm test", "command"},
      {"$ ls -la", "command"},
      {"there was an error somewhere", "conversation"},
      {"the error made the build: failed", "error"},
      {"Traceback (most recent call last):", "error"},
      {"@@ -1,2 +1,2 @@\nraise Exception", "diff"},
      {"diff --git a/x b/x", "diff"},
      {"[tool_use Read] x", "command"},
      // An invalid byte is one more character of the command, not its end.
      {"{\"command\": \"cat caf\xe9.txt\"}", "command"},
      {"just talking", "conversation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClassifyMessage(c.text), c.type);
  }
}

TEST(ChunkerTest, ExtractCommands) {
  struct Case {
    std::string text;
    // Expected results are sorted and free of duplicates. "gitx" shows that the command word must
    // end there, and the 301-byte "git aaa..." shows that an overlong command is dropped, not cut.
    std::vector<std::string> want;
  } cases[] = {
      {"npm test", {"npm test"}},
      {"$ ls -la", {"ls -la"}},
      {"% make", {"make"}},
      {"[tool_use Bash] git status", {"git status"}},
      {R"({"cmd": "make build"})", {"make build"}},
      {"gitx status", {}},
      {"git " + std::string(297, 'a'), {}},
      {"Git status", {"Git status"}},
      {"git log\ngit log\n  cargo build  ", {"cargo build", "git log"}},
      {"{\"cmd\": \"cat caf\xe9.txt\"}", {"cat caf\xe9.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractCommands(c.text), c.want);
  }
}

TEST(ChunkerTest, ExtractPathsAndSymbols) {
  // The comma and the closing full stop are not part of the paths, and the result is sorted, not
  // in text order.
  EXPECT_THAT(ExtractFilePaths(R"(see src/app/main.ts, and C:\Work\proj\a.txt.)"),
              ElementsAre(R"(C:\Work\proj\a.txt)", "src/app/main.ts"));
  EXPECT_THAT(ExtractFilePaths("/usr/local/bin/tool.sh"), IsEmpty());
  EXPECT_THAT(ExtractFilePaths("(core/x.cpp) [a/b.h]"), ElementsAre("a/b.h", "core/x.cpp"));
  EXPECT_THAT(ExtractSymbols("os.path.join and class Foo"), ElementsAre("Foo", "os.path.join"));
  EXPECT_THAT(ExtractSymbols("version 1.2.3"), IsEmpty());
}

TEST(ChunkerTest, SplitBoundariesAndOverlap) {
  // Exactly 8000 bytes is grouped whole; 8001 is split with a 480-byte overlap.
  EXPECT_EQ(FromMessages(Sess(), {Msg(1, Prose(8000))}).size(), 1u);
  std::string text = Prose(8001);
  // 480 bytes are the default overlap of 120 tokens at 4 bytes each.
  auto parts = SplitText(text, 8000, 480);
  ASSERT_EQ(parts.size(), 2u);
  size_t first_len = parts[0].size();
  EXPECT_LE(first_len, 8000u);
  // The parts are views into text, so subtracting the pointers gives the offset at which the
  // second part starts.
  size_t second_start = static_cast<size_t>(parts[1].data() - text.data());
  // A start beyond first_len would mean that bytes between the two parts were lost.
  EXPECT_LE(second_start, first_len);
  EXPECT_GE(second_start + 480 + 1, first_len) << "overlap of about 480 bytes";
}

TEST(ChunkerTest, CutsBeforeTracebackInSecondHalf) {
  // The marker line starts at byte 5001, past the middle of the 8000-byte window, so it is used as
  // the cut. The newline before it belongs to neither part.
  std::string text = Prose(5000) + "\nTraceback (most recent call last):\n" + Prose(5000);
  auto parts = SplitText(text, 8000, 0);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts[0], Prose(5000));
  EXPECT_TRUE(parts[1].starts_with("Traceback (most recent call last):"));
}

TEST(ChunkerTest, FirstMarkerStopsTheSearch) {
  // The Traceback marker sits in the first half; an "Error:" line in the
  // second half is ignored, and the cut falls at a later blank line.
  std::string text = "Traceback (most recent call last):\n" + Prose(4500) + "\nError: x\n" +
                     Prose(2000) + "\n\n" + Prose(4000);
  auto parts = SplitText(text, 8000, 0);
  ASSERT_GE(parts.size(), 2u);
  // A cut at the "Error:" line, at byte 4536, would make the second part start with "Error: x".
  // The blank line at byte 6545 is the expected cut.
  EXPECT_TRUE(parts[1].starts_with(Prose(100))) << parts[1].substr(0, 40);
  EXPECT_TRUE(parts[0].ends_with(Prose(2000).substr(1900)));
}

TEST(ChunkerTest, SkipsStackFramesWhenCuttingAtNewlines) {
  // The run of z holds no cut point, and the two newlines nearest the limit lead into "at" frames.
  // The newline before "plain line" is the last one that keeps the trace together.
  std::string text = Prose(5000) + "\nplain line\n    at foo (x.js:1)\n    at bar (y.js:2)" +
                     std::string(3500, 'z');
  auto parts = SplitText(text, 8000, 0);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_TRUE(parts[1].starts_with("plain line")) << parts[1].substr(0, 40);
}

TEST(ChunkerTest, MultiByteTextNeverSplitInsideACharacter) {
  std::string text;
  while (text.size() < 30000) text += "héllo wörld ✓ 日本語 ";
  for (auto part : SplitText(text, 1000, 60)) {
    ASSERT_LE(part.size(), 1000u);
    // Bytes of the form 10xxxxxx continue a character. The overlap moves a part's start backwards,
    // so the start needs this check as much as the end does.
    EXPECT_NE(static_cast<unsigned char>(part.front()) & 0xC0, 0x80);
    EXPECT_TRUE(base::ValidUTF8(part));
  }
}

TEST(ChunkerTest, MaxCharsTurnsGroupingOff) {
  ChunkOptions opts;
  opts.MaxChars = 100;
  auto chunks =
      FromMessages(Sess(), {Msg(1, "short one"), Msg(2, Prose(250)), Msg(3, "   ")}, opts);
  // One chunk for the short message, three for 250 bytes at 100 each, and none for the blank one.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].ID, "sess:chunk:0001:0001:00");
  size_t total = 0;
  for (size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].Text.size(), 100u);
    total += chunks[i].Text.size();
  }
  EXPECT_LE(total, 250u) << "no overlap";
}

TEST(ChunkerTest, BlankMessagesGiveNothing) {
  EXPECT_THAT(FromMessages(Sess(), {Msg(1, "  "), Msg(2, "\n\t")}), IsEmpty());
}

}  // namespace
}  // namespace strovia::chunker
