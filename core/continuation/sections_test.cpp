/*
 * Checks how a continuation goal and its cited items become a search query, a token estimate,
 * titled sections and a closing prompt. MakeItem builds the inputs, the functions under test run
 * on them, and SectionNamed, Texts and Citations reduce a result to plain strings for comparison.
 * Most checks compare exact text, so a changed wording, order or rounding in the tested functions
 * shows up here. The budget tests first assert the estimate that their cases are worked out from.
 */
#include <gtest/gtest.h>

#include "core/continuation/internal.h"

namespace strovia::continuation::internal {
namespace {

// The citation comes out as session:start-end, so MakeItem("s1", 2, ...) is cited as "s1:2-3". The
// expected strings below rely on this and on the "title ", "src-" and ":chunk" affixes.
Item MakeItem(const std::string& session, int64_t start, std::string snippet,
              schema::TextList files = {}, schema::TextList commands = {}) {
  Item item;
  item.SessionID = session;
  item.MsgStart = start;
  item.MsgEnd = start + 1;
  item.Citation = Citation(session, item.MsgStart, item.MsgEnd);
  item.ChunkID = session + ":chunk";
  item.Session.ID = session;
  item.Session.Title = "title " + session;
  item.Session.SourceSessionID = "src-" + session;
  item.SourceType = "codex";
  item.Snippet = std::move(snippet);
  item.FilePaths = std::move(files);
  item.Commands = std::move(commands);
  return item;
}

// The reference points into `built`, which must outlive it.
const Section& SectionNamed(const BuiltSections& built, const std::string& title) {
  for (const Section& s : built.Sections) {
    if (s.Title == title) return s;
  }
  // Static, so that the reference returned after a failed lookup stays valid. ADD_FAILURE doesn't
  // stop the test, and the caller goes on with an empty section.
  static const Section missing;
  ADD_FAILURE() << "no section " << title;
  return missing;
}

std::vector<std::string> Texts(const Section& s) {
  std::vector<std::string> out;
  for (const SectionItem& i : s.Items) out.push_back(i.Text);
  return out;
}

std::vector<std::string> Citations(const Section& s) {
  std::vector<std::string> out;
  for (const SectionItem& i : s.Items) out.push_back(i.Citation);
  return out;
}

// Repeats are matched without regard to case and the first spelling stays, so "Fix ... LOGIN, then
// fix login" keeps "Fix LOGIN then". Outer punctuation goes, while the marks inside src/main.go:42
// and a-b_c stay; the bytes of "é" are dropped, leaving "caf".
TEST(FallbackQueryTest, DropsStopWordsAndRepeats) {
  struct Case {
    std::string goal;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"please continue the work on auth", "auth"},
      {"fix Fix FIX login", "fix login"},
      {"Fix the LOGIN, then fix login", "Fix LOGIN then"},
      {"The And OF", ""},
      {"deploy", "deploy"},
      {"crash in src/main.go:42 (a-b_c)", "crash src/main.go:42 a-b_c"},
      {"café auth", "caf auth"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.goal);
    EXPECT_EQ(FallbackQuery(c.goal), c.want);
  }
}

TEST(EstimatedItemsTokensTest, QuarterOfTheBytesRoundedDownPlusOverhead) {
  EXPECT_EQ(EstimatedItemsTokens("1234567", {}), 1);
  // Each item adds a fixed 20: 3 bytes give 0 and 8 bytes give 2, so the total is 42. The session
  // titles MakeItem fills in add nothing.
  EXPECT_EQ(EstimatedItemsTokens("", {MakeItem("a", 0, "abc"), MakeItem("b", 0, "abcdefgh")}),
            0 + 20 + 2 + 20);
  // Bytes, not characters: "é" is two bytes.
  EXPECT_EQ(EstimatedItemsTokens("éé", {}), 1);
}

TEST(BuildSectionsTest, BudgetDropsItemsFromTheEndButKeepsOne) {
  const std::string goal(40, 'g');
  const std::vector<Item> items = {MakeItem("s1", 0, std::string(400, 'x')),
                                   MakeItem("s2", 0, std::string(400, 'y')),
                                   MakeItem("s3", 0, std::string(400, 'z'))};
  // 40/4 for the goal plus three times 400/4 + 20 makes 10 + 360 = 370. The cases depend on this
  // sum, so the test stops here if it changes.
  ASSERT_EQ(EstimatedItemsTokens(goal, items), 370);
  struct Case {
    int64_t budget;
    size_t kept;
    std::vector<std::string> notes;
  };
  // An estimate equal to the budget drops nothing. At 300, losing s3 leaves 250, which fits; at
  // 100, losing s3 and s2 leaves 130, still too much, but the last item stays.
  const std::vector<Case> cases = {
      {370, 3, {}},
      {300, 2, {"Dropped lower-priority context s3:0-1 to stay near 300 estimated tokens."}},
      {100,
       1,
       {"Dropped lower-priority context s3:0-1 to stay near 100 estimated tokens.",
        "Dropped lower-priority context s2:0-1 to stay near 100 estimated tokens."}},
      {0, 3, {}},  // below 1: 4000
      {-1, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    BuiltSections built = BuildSections(goal, items, c.budget);
    EXPECT_EQ(SectionNamed(built, "Relevant Sessions").Items.size(), c.kept);
    EXPECT_EQ(built.BudgetNotes, c.notes);
  }

  // The default budget is 4000: an estimate of 4001 drops the last item.
  std::vector<Item> big = {MakeItem("s1", 0, std::string(4 * 3961, 'x')), MakeItem("s2", 0, "")};
  // 3961 + 20 for the first item and 0 + 20 for the empty one: one token over the default, so the
  // boundary itself is tested.
  ASSERT_EQ(EstimatedItemsTokens("", big), 4001);
  EXPECT_EQ(BuildSections("", big, 0).BudgetNotes,
            (std::vector<std::string>{
                "Dropped lower-priority context s2:0-1 to stay near 4000 estimated tokens."}));
}

TEST(BuildSectionsTest, SevenSectionsInOrderWithTheirLines) {
  Item untitled = MakeItem("s2", 4, "TODO: wire the retry");
  // A title of blanks counts as none, so the line for this session falls back to its source
  // session id, "src-s2".
  untitled.Session.Title = "  ";
  untitled.SourceType = "pi";
  BuiltSections built =
      BuildSections("ship it", {MakeItem("s1", 2, "first excerpt"), untitled}, 4000);

  std::vector<std::string> titles, empties;
  for (const Section& s : built.Sections) {
    titles.push_back(s.Title);
    empties.push_back(s.Empty);
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Goal", "Relevant Sessions", "Decisions", "Current State",
                                      "Key Files And Commands", "Known Errors", "Open Loops"}));
  // The Empty text is set whether or not the section has items: "Relevant Sessions" carries it
  // here beside two lines.
  EXPECT_EQ(empties,
            (std::vector<std::string>{"", "No cited sessions found.",
                                      "No decision-shaped excerpts found in the scoped context.",
                                      "No current-state excerpts found.",
                                      "No file or command metadata found in the scoped context.",
                                      "No error-shaped excerpts found in the scoped context.",
                                      "No open-loop excerpts found in the scoped context."}));

  EXPECT_EQ(Texts(built.Sections[0]), (std::vector<std::string>{"ship it"}));
  // The goal is the user's own text, with no item behind it, so its citation is empty.
  EXPECT_EQ(Citations(built.Sections[0]), (std::vector<std::string>{""}));
  EXPECT_EQ(Texts(built.Sections[1]),
            (std::vector<std::string>{"title s1 (codex, chunk `s1:chunk`): first excerpt",
                                      "src-s2 (pi, chunk `s2:chunk`): TODO: wire the retry"}));
  EXPECT_EQ(Citations(built.Sections[1]), (std::vector<std::string>{"s1:2-3", "s2:4-5"}));
  // Current State takes just the first item, which makes the order of the input matter.
  EXPECT_EQ(Texts(built.Sections[3]),
            (std::vector<std::string>{"Most relevant recent context: first excerpt"}));
  EXPECT_EQ(Citations(built.Sections[3]), (std::vector<std::string>{"s1:2-3"}));
  EXPECT_TRUE(built.Sections[2].Items.empty());
  EXPECT_TRUE(built.Sections[4].Items.empty());

  BuiltSections none = BuildSections("ship it", {}, 4000);
  EXPECT_TRUE(SectionNamed(none, "Current State").Items.empty());
  EXPECT_TRUE(SectionNamed(none, "Relevant Sessions").Items.empty());
}

// A snippet lands in at most one group. "we decided to ignore the Error" has both a decision word
// and an error word, and errors win; "NullPointerEXCEPTION" shows that case is ignored and a
// keyword may sit inside a longer word.
TEST(BuildSectionsTest, SnippetsGoToTheFirstMatchingKeywordGroup) {
  struct Case {
    std::string snippet;
    std::string section;  // "" for none
  };
  const std::vector<Case> cases = {
      {"we decided to ignore the Error", "Known Errors"},
      {"Traceback (most recent call last)", "Known Errors"},
      {"NullPointerEXCEPTION", "Known Errors"},
      {"Decision: keep sqlite", "Decisions"},
      {"commit 3fd07ab", "Decisions"},
      {"blocked on review, follow-up next", "Open Loops"},
      {"TODO", "Open Loops"},
      {"do the thing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    BuiltSections built = BuildSections("g", {MakeItem("s1", 0, c.snippet)}, 4000);
    // Looks at the other groups too, so a snippet filed twice fails. An empty expected section
    // equals none of these titles, so each must then be empty.
    for (const char* title : {"Known Errors", "Decisions", "Open Loops"}) {
      const Section& s = SectionNamed(built, title);
      if (c.section == title) {
        ASSERT_EQ(Texts(s), (std::vector<std::string>{c.snippet})) << title;
        EXPECT_EQ(Citations(s), (std::vector<std::string>{"s1:0-1"}));
      } else {
        EXPECT_TRUE(s.Items.empty()) << title;
      }
    }
  }
}

TEST(BuildSectionsTest, KeyFilesAreDistinctSortedAndCitedByTheirLastItem) {
  std::vector<Item> items = {
      MakeItem("s1", 0, "a", {"src/b.cc", "README"}, {"make test"}),
      MakeItem("s2", 0, "b", {}, {"src/b.cc"}),
      MakeItem("s3", 0, "c", {"src/b.cc", "lib/a.cc"}),
      MakeItem("s4", 0, std::string(100000, 'x'), {"dropped/by/budget.cc"}),
  };
  // The snippet of s4 alone is estimated at 25000, so the budget drops that item, and its path
  // must not appear among the key files.
  BuiltSections built = BuildSections("g", items, 100);
  const Section& files = SectionNamed(built, "Key Files And Commands");
  EXPECT_EQ(Texts(files),
            (std::vector<std::string>{"README", "lib/a.cc", "make test", "src/b.cc"}));
  // "src/b.cc" is a file in s1, a command in s2 and a file again in s3, yet gives one line, cited
  // by s3. Files and commands share one sorted list.
  EXPECT_EQ(Citations(files), (std::vector<std::string>{"s1:0-1", "s3:0-1", "s1:0-1", "s3:0-1"}));
}

TEST(SortSectionItemsTest, ByTextInByteOrderThenCitation) {
  std::vector<SectionItem> items = {{"b", "2"}, {"a", "9"}, {"B", "1"}, {"b", "1"}, {"é", "0"}};
  SortSectionItems(items);
  std::vector<std::string> got;
  for (const SectionItem& i : items) got.push_back(i.Text + "@" + i.Citation);
  // Uppercase sorts before lowercase, and "é" comes last because its first byte is above ASCII.
  // The two "b" items are told apart by citation.
  EXPECT_EQ(got, (std::vector<std::string>{"B@1", "a@9", "b@1", "b@2", "é@0"}));
}

// Unlike the key files, citations are not made distinct here: s1:0-1 appears twice, in input
// order.
TEST(NextPromptTest, CitesEveryItemInOrderWithRepeats) {
  EXPECT_EQ(
      NextPrompt("ship it", {MakeItem("s1", 0, ""), MakeItem("s2", 3, ""), MakeItem("s1", 0, "")}),
      "Continue the goal below using only the cited Strovia context.\n\n"
      "Goal: ship it\nCitations to preserve: s1:0-1, s2:3-4, s1:0-1");
  // With no items the label stays, with its trailing space and nothing after it.
  EXPECT_EQ(NextPrompt("ship it", {}),
            "Continue the goal below using only the cited Strovia context.\n\n"
            "Goal: ship it\nCitations to preserve: ");
}

}  // namespace
}  // namespace strovia::continuation::internal
