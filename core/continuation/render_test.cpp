#include <gtest/gtest.h>

#include "core/continuation/internal.h"

namespace strovia::continuation {
namespace {

TEST(RenderMarkdownTest, LinesCitationsEmptyTextsAndBudgetNotes) {
  ContinuationPack pack;
  pack.Goal = "ship it";
  pack.Sections = {
      {"Goal", {{"ship it", ""}}, ""},
      {"Relevant Sessions", {{"one", "s1:0-1"}, {"two", "s2:2-3"}}, "No cited sessions found."},
      {"Decisions", {}, "No decision-shaped excerpts found in the scoped context."},
      {"Untitled Empty", {}, ""},
  };
  pack.BudgetNotes = {"first note", "second note"};
  pack.NextPrompt = "Continue.\n\nGoal: ship it";
  EXPECT_EQ(RenderMarkdown(pack),
            "# Continuation Pack\n\n"
            "Goal: ship it\n\n"
            "## Goal\n\n"
            "1. ship it\n\n\n"
            "## Relevant Sessions\n\n"
            "1. one\n"
            "   Citation: `s1:0-1`\n"
            "2. two\n"
            "   Citation: `s2:2-3`\n\n\n"
            "## Decisions\n\n"
            "No decision-shaped excerpts found in the scoped context.\n\n"
            "## Untitled Empty\n\n"
            "No cited local evidence found.\n\n"
            "## Budget Notes\n\n"
            "- first note\n"
            "- second note\n\n"
            "## Suggested Next Prompt\n\n"
            "Continue.\n\nGoal: ship it\n");
}

TEST(RenderMarkdownTest, NoBudgetNotesNoBudgetHeading) {
  ContinuationPack pack;
  pack.Goal = "g";
  pack.Sections = {{"Goal", {{"g", ""}}, ""}};
  pack.NextPrompt = "p";
  EXPECT_EQ(RenderMarkdown(pack),
            "# Continuation Pack\n\nGoal: g\n\n## Goal\n\n1. g\n\n\n"
            "## Suggested Next Prompt\n\np\n");
}

TEST(RenderMarkdownTest, PackWithoutSectionsIsRebuiltWithTheDefaultBudget) {
  ContinuationPack pack;
  pack.Goal = "g";
  for (const char* session : {"s1", "s2"}) {
    Item item;
    item.SessionID = session;
    item.Citation = std::string(session) + ":0-0";
    item.Session.Title = session;
    item.ChunkID = "c";
    item.SourceType = "codex";
    item.Snippet = std::string(4 * 3000, 'x');  // 3020 tokens each: only one fits 4000
    pack.Items.push_back(item);
  }
  pack.BudgetNotes = {"stale note"};
  pack.NextPrompt = "p";

  const std::string md = RenderMarkdown(pack);
  internal::BuiltSections want = internal::BuildSections("g", pack.Items, 4000);
  ASSERT_EQ(want.BudgetNotes.size(), 1u);
  EXPECT_NE(md.find("## Budget Notes\n\n- " + want.BudgetNotes[0] + "\n\n"), std::string::npos);
  EXPECT_EQ(md.find("stale note"), std::string::npos);
  EXPECT_NE(md.find("## Open Loops\n\nNo open-loop excerpts found in the scoped context.\n\n"),
            std::string::npos);
  EXPECT_NE(md.find("## Current State\n\n1. Most relevant recent context: "), std::string::npos);
}

}  // namespace
}  // namespace strovia::continuation
