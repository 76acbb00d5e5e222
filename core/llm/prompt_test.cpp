/*
 * Pins the exact prompt text, the error messages and the token estimate. Layout tests compare the
 * whole context string, so a change to a header, a blank line or an instruction has to be made
 * here too. Refusal tests run tables of inputs against the expected message, and several rows
 * carry more than one fault to fix the order of the checks.
 */
#include "core/llm/prompt.h"

#include <gtest/gtest.h>

namespace strovia::llm {
namespace {

schema::Message Msg(int64_t seq, std::string role, std::string id, std::string text) {
  schema::Message m;
  m.Seq = seq;
  m.Role = std::move(role);
  m.ID = std::move(id);
  m.Text = std::move(text);
  return m;
}

// The default source suits tests that don't look at it; the single-session layout never prints the
// source, whereas the multi-session one does.
schema::Session Sess(std::string id, std::string title, std::string source = "codex") {
  schema::Session s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.SourceType = std::move(source);
  return s;
}

// The question loses its outer blanks but the text "  fixed  " keeps them, which shows that
// trimming applies to the question and not to messages. The sequence numbers start at 3 to show
// that headers print the stored number rather than a position in the list.
TEST(BuildSessionPromptTest, LaysOutTheWholeSession) {
  schema::Session s = Sess("s1", "Fix CI");
  auto p = BuildSessionPrompt(
      "  Why did it fail?\n", s,
      {Msg(3, "user", "m3", "tests fail"), Msg(4, "assistant", "m4", "  fixed  ")});
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Question, "Why did it fail?");
  EXPECT_EQ(p->Context,
            "Answer only from the provided Strovia session context.\n"
            "Cite message ranges as session_id:msg_start-msg_end.\n\n"
            "session_id: s1\n"
            "title: Fix CI\n\n"
            "[message 3 role=user id=m3]\ntests fail\n\n"
            "[message 4 role=assistant id=m4]\n  fixed  \n\n");
  EXPECT_EQ(p->Session.ID, "s1");
  EXPECT_TRUE(p->ContextCitations.empty());
}

// One table covers both outcomes: an empty expected message marks a row that must build. The last
// row holds an id made of blanks, which passes because the builder tests for emptiness without
// trimming, unlike the snippet builder.
TEST(BuildSessionPromptTest, Refusals) {
  const std::vector<schema::Message> one = {Msg(0, "user", "m0", "hi")};
  struct Case {
    std::string question;
    std::string id;
    std::vector<schema::Message> messages;
    std::string want;  // empty: builds
  } cases[] = {
      {" \t", "s1", one, "question is required"},
      {"q", "", one, "session id is required"},
      {"q", "s1", {}, "session s1 has no messages"},
      {"q", "  ", one, ""},  // an id of blanks is an id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = BuildSessionPrompt(c.question, Sess(c.id, "t"), c.messages);
    if (c.want.empty()) {
      EXPECT_TRUE(p.has_value());
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), c.want);
    }
  }
}

// Covers both ways a session drops out, an empty entry for "a" and a missing one for "c", and
// expects no trace of either in the context. The last message ends in blanks and newlines, so the
// expected text also shows the tail cut down to a single newline.
TEST(BuildMultiSessionPromptTest, LeavesOutSessionsWithoutMessages) {
  std::vector<schema::Session> sessions = {Sess("a", "A"), Sess("b", "B", "claude_code"),
                                           Sess("c", "C")};
  std::map<std::string, std::vector<schema::Message>> messages = {
      {"a", {}},  // an entry without messages
      {"b", {Msg(1, "user", "b1", "first"), Msg(2, "tool", "b2", "last  \n\n")}},
      // no entry for "c"
  };
  auto p = BuildMultiSessionPrompt(" q ", sessions, messages);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Question, "q");
  EXPECT_EQ(p->Context,
            "Answer only from the provided Strovia scope context.\n"
            "Cite message ranges as session_id:msg_start-msg_end.\n\n"
            "session_id: b\ntitle: B\nsource: claude_code\n\n"
            "[message 1 role=user id=b1]\nfirst\n\n"
            "[message 2 role=tool id=b2]\nlast\n");
  EXPECT_TRUE(p->Session.ID.empty());
  EXPECT_TRUE(p->ContextCitations.empty());
}

// The map passed to each case holds only an empty entry for "a". In the third row "a" therefore
// drops out for its empty list and "x" for having no entry, which leaves nothing to ask about.
TEST(BuildMultiSessionPromptTest, Refusals) {
  struct Case {
    std::string question;
    std::vector<schema::Session> sessions;
    std::string want;
  } cases[] = {
      {"", {Sess("a", "A")}, "question is required"},
      {"q", {}, "ask scope has no sessions"},
      {"q", {Sess("a", "A"), Sess("x", "X")}, "ask scope has no messages"},
  };
  for (const Case& c : cases) {
    auto p = BuildMultiSessionPrompt(c.question, c.sessions, {{"a", {}}});
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

// The second and third snippets share the range s2:5-9 and still yield two citations, so the list
// stays aligned with the items and is not deduplicated. The blank in " s1" has to survive in the
// header and in the citation alike.
TEST(BuildContextPromptTest, NumbersSnippetsAndOffersTheirRanges) {
  std::vector<ContextItem> items = {
      {" s1", "c1", "Fix CI", 2, 2, "one message"},
      {"s2", "c2", "Deploy", 5, 9, "several\nlines"},
      {"s2", "c3", "Deploy", 5, 9, "same range again"},
  };
  auto p = BuildContextPrompt("q?", items);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Context,
            "Answer only from the provided Strovia redacted context.\n"
            "Cite message ranges as session_id:msg_start-msg_end.\n"
            "Do not infer beyond these cited snippets.\n\n"
            "[context 1 citation= s1:2-2 chunk=c1 title=Fix CI]\none message\n\n"
            "[context 2 citation=s2:5-9 chunk=c2 title=Deploy]\nseveral\nlines\n\n"
            "[context 3 citation=s2:5-9 chunk=c3 title=Deploy]\nsame range again\n\n");
  EXPECT_EQ(p->ContextCitations,
            (std::vector<Citation>{{" s1", 2, 2}, {"s2", 5, 9}, {"s2", 5, 9}}));
  EXPECT_TRUE(p->Session.ID.empty());
}

// Rows with several faults fix the order within an item: id, then range, then text. The item with
// a blank id also has the range 3-2 and no text, yet the id is what gets reported. Good items
// placed ahead of a bad one prove that the index in the message counts from zero.
TEST(BuildContextPromptTest, RefusesBadItemsCountingFromZero) {
  const ContextItem good{"s", "c", "t", 1, 2, "text"};
  struct Case {
    std::string question;
    std::vector<ContextItem> items;
    std::string want;
  } cases[] = {
      {"  ", {good}, "question is required"},
      {"q", {}, "ask context is empty"},
      {"q", {good, {"s", "c", "t", 1, 2, " \n "}}, "context item 1 text is empty"},
      {"q", {{" ", "c", "t", 3, 2, ""}, good}, "context item 0 session id is required"},
      {"q", {good, good, {"s", "c", "t", 3, 2, ""}}, "context item 2 range is invalid"},
  };
  for (const Case& c : cases) {
    auto p = BuildContextPrompt(c.question, c.items);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

// The rows sit on both sides of the rounding step: 4 bytes give 1, 5 give 2, and 8 give exactly 2.
// "  abcd \n" counts as 4 because the outer blanks go first.
TEST(EstimateTokensTest, QuarterOfTheTrimmedBytesRoundedUp) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"", 0},          {"    ", 0}, {"abcd", 1},    {"abcde", 2},
               {"  abcd \n", 1}, {"é", 1},    {"12345678", 2}};
  for (const Case& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace strovia::llm
