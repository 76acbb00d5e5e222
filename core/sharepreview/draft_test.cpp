#include <gtest/gtest.h>

#include "core/sharepreview/internal.h"

namespace strovia::sharepreview {
namespace {

using internal::ApplyDraftEdits;
using internal::FilterChunksForExcludedMessages;
using internal::RedactSelection;

TEST(ParseMessageRangeTest, ReadsStartEndOrRefuses) {
  struct Case {
    std::string text;
    MessageRange want;
    std::string error;  // "" when the text reads
  } cases[] = {
      {"", {}, ""},
      {"  \t ", {}, ""},
      {"2-5", {2, 5, true}, ""},
      {" 2 - 5 ", {2, 5, true}, ""},
      {"+1-+3", {1, 3, true}, ""},
      {"4-4", {4, 4, true}, ""},
      {"0-0", {0, 0, true}, ""},
      {"3-1", {}, "range end must be greater than or equal to start"},
      {"1-2-3", {}, "range must be start-end"},
      {"7", {}, "range must be start-end"},
      {"-3", {}, "range start must be a non-negative integer"},
      {"a-3", {}, "range start must be a non-negative integer"},
      {"1-", {}, "range end must be a non-negative integer"},
      {"1-x", {}, "range end must be a non-negative integer"},
      {"1-99999999999999999999", {}, "range end must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseMessageRange(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Start, c.want.Start);
    EXPECT_EQ(got->End, c.want.End);
    EXPECT_EQ(got->Applied, c.want.Applied);
  }
}

// "héllo" followed by U+1F600 (two UTF-16 units, four UTF-8 bytes).
const std::string kShown = "h\u00e9llo\U0001F600";

TEST(RedactSelectionTest, CountsUTF16UnitsOfTheShownText) {
  struct Case {
    int64_t start, end;
    std::string want;
    std::string error;
  } cases[] = {
      {5, 7, "h\u00e9llo[REDACTED:manual]", ""},
      {0, 1, "[REDACTED:manual]\u00e9llo\U0001F600", ""},
      {1, 2, "h[REDACTED:manual]llo\U0001F600", ""},
      {0, 7, "[REDACTED:manual]", ""},
      {5, 6, "", "share draft selection splits a character"},
      {6, 7, "", "share draft selection splits a character"},
      {5, 8, "", "share draft selection offset is out of bounds"},
      {3, 3, "", "share draft selection must be non-empty"},
      {4, 2, "", "share draft selection must be non-empty"},
      {-1, 2, "", "share draft selection offset is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end);
    auto got = RedactSelection(kShown, c.start, c.end);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RedactSelectionTest, AnInvalidByteIsOneUnit) {
  auto got = RedactSelection(
      "a\xff"
      "b",
      1, 2);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "a[REDACTED:manual]b");
}

std::vector<MessageView> Views() {
  return {
      {.ID = "m1",
       .Seq = 1,
       .Role = "user",
       .Text = "first",
       .CreatedAt = "",
       .CanonicalID = "s:m1"},
      {.ID = "m2",
       .Seq = 2,
       .Role = "assistant",
       .Text = "second message",
       .CreatedAt = "",
       .CanonicalID = "s:m2"},
      {.ID = "m3", .Seq = 3, .Role = "user", .Text = "third", .CreatedAt = "", .CanonicalID = ""},
  };
}

TEST(ApplyDraftEditsTest, AppliesEditsInTurn) {
  auto got = ApplyDraftEdits(
      Views(), {
                   {.MessageID = " m1 ", .Action = "exclude_message"},
                   {.MessageID = "m2", .Action = "redact_selection", .Start = 0, .End = 6},
                   // Counted in the text the first selection left.
                   {.MessageID = "m2", .Action = "redact_selection", .Start = 18, .End = 25},
                   {.MessageID = "m3", .Action = "exclude_message"},
               });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->views.size(), 1u);
  EXPECT_EQ(got->views[0].ID, "m2");
  EXPECT_EQ(got->views[0].Text, "[REDACTED:manual] [REDACTED:manual]");
  // The stored id is excluded; without one, the shown id is.
  EXPECT_EQ(got->excluded, (std::set<std::string>{"s:m1", "m3"}));
}

TEST(ApplyDraftEditsTest, TheFirstBadEditFailsTheCall) {
  struct Case {
    std::string name;
    std::vector<DraftEdit> edits;
    std::string error;
  } cases[] = {
      {"blank id",
       {{.MessageID = " ", .Action = "exclude_message"}},
       "share draft message id is required"},
      {"unknown message",
       {{.MessageID = "m9", .Action = "exclude_message"}},
       "share draft message is not in the selected range"},
      {"selection in an excluded message",
       {{.MessageID = "m1", .Action = "exclude_message"},
        {.MessageID = "m1", .Action = "redact_selection", .Start = 0, .End = 1}},
       "share draft message is not in the selected range"},
      {"excluded twice",
       {{.MessageID = "m1", .Action = "exclude_message"},
        {.MessageID = "m1", .Action = "exclude_message"}},
       "share draft message is not in the selected range"},
      {"empty selection",
       {{.MessageID = "m1", .Action = "redact_selection"}},
       "share draft selection must be non-empty"},
      {"selection past the text",
       {{.MessageID = "m1", .Action = "redact_selection", .Start = 0, .End = 6}},
       "share draft selection offset is out of bounds"},
      {"action case matters",
       {{.MessageID = "m1", .Action = "Exclude_Message"}},
       "unknown share draft action"},
      {"unknown action on an unknown message",
       {{.MessageID = "m9", .Action = "hide"}},
       "unknown share draft action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyDraftEdits(Views(), c.edits);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(FilterChunksForExcludedMessagesTest, DropsEveryChunkThatCoversAnExcludedMessage) {
  std::vector<schema::Message> kept(4);
  for (int i = 0; i < 4; ++i) {
    kept[i].ID = "s:m" + std::to_string(i + 1);
    kept[i].Seq = i + 1;
  }
  auto chunk = [](std::string id, int64_t a, int64_t b) {
    schema::Chunk c;
    c.ID = std::move(id);
    c.MsgStart = a;
    c.MsgEnd = b;
    return c;
  };
  const std::vector<schema::Chunk> chunks = {chunk("a", 1, 1), chunk("b", 1, 2), chunk("c", 2, 4),
                                             chunk("d", 4, 4), chunk("e", 3, 3)};
  auto ids = [](const std::vector<schema::Chunk>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.ID);
    return out;
  };
  EXPECT_EQ(ids(FilterChunksForExcludedMessages(chunks, kept, {})),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(ids(FilterChunksForExcludedMessages(chunks, kept, {"s:m2"})),
            (std::vector<std::string>{"a", "d", "e"}));
  // An excluded id that no kept message carries removes nothing.
  EXPECT_EQ(ids(FilterChunksForExcludedMessages(chunks, kept, {"other"})),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

}  // namespace
}  // namespace strovia::sharepreview
