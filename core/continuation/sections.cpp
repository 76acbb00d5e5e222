// The seven sections of a pack within its estimated token budget, and the
// suggested next prompt.
#include <algorithm>
#include <array>
#include <map>

#include "core/base/text.h"
#include "core/continuation/internal.h"

namespace strovia::continuation::internal {

namespace {

// Four bytes a token, twenty tokens of overhead per item: an estimate, with
// no tokenizer.
constexpr int64_t kBytesPerToken = 4;
constexpr int64_t kItemOverheadTokens = 20;

struct Keywords {
  std::string_view section;
  std::array<std::string_view, 4> words;
};

// Tested in this order; an item goes to the first group it matches. "d0" is
// the letter d and the digit zero.
constexpr std::array<Keywords, 3> kKeywordGroups = {{
    {"Known Errors", {"error", "traceback", "exception", ""}},
    {"Decisions", {"decision", "decided", "d0", ""}},
    {"Open Loops", {"todo", "next", "follow-up", "blocked"}},
}};

std::string_view KeywordSection(std::string_view snippet) {
  std::string lower = base::ToLower(snippet);
  for (const Keywords& group : kKeywordGroups) {
    for (std::string_view word : group.words) {
      if (!word.empty() && base::Contains(lower, word)) return group.section;
    }
  }
  return {};
}

Section MakeSection(std::string title, std::string empty) {
  Section s;
  s.Title = std::move(title);
  s.Empty = std::move(empty);
  return s;
}

}  // namespace

int64_t EstimatedItemsTokens(std::string_view goal, const std::vector<Item>& items) {
  int64_t total = static_cast<int64_t>(goal.size()) / kBytesPerToken;
  for (const Item& item : items) {
    total += static_cast<int64_t>(item.Snippet.size()) / kBytesPerToken + kItemOverheadTokens;
  }
  return total;
}

void SortSectionItems(std::vector<SectionItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const SectionItem& a, const SectionItem& b) {
    if (a.Text != b.Text) return a.Text < b.Text;
    return a.Citation < b.Citation;
  });
}

BuiltSections BuildSections(std::string_view goal, const std::vector<Item>& all_items,
                            int64_t max_tokens) {
  if (max_tokens < 1) max_tokens = kDefaultMaxTokens;
  BuiltSections out;

  std::vector<Item> items = all_items;
  while (items.size() >= 2 && EstimatedItemsTokens(goal, items) > max_tokens) {
    out.BudgetNotes.push_back(
        fmt::format("Dropped lower-priority context {} to stay near {} estimated tokens.",
                    items.back().Citation, max_tokens));
    items.pop_back();
  }

  Section goal_section = MakeSection("Goal", "");
  Section sessions = MakeSection("Relevant Sessions", "No cited sessions found.");
  Section decisions =
      MakeSection("Decisions", "No decision-shaped excerpts found in the scoped context.");
  Section state = MakeSection("Current State", "No current-state excerpts found.");
  Section files = MakeSection("Key Files And Commands",
                              "No file or command metadata found in the scoped context.");
  Section errors =
      MakeSection("Known Errors", "No error-shaped excerpts found in the scoped context.");
  Section loops = MakeSection("Open Loops", "No open-loop excerpts found in the scoped context.");

  goal_section.Items.push_back({std::string(goal), ""});

  // Each file path or command once, cited by the last item that lists it.
  std::map<std::string, std::string> file_citations;
  for (const Item& item : items) {
    std::string_view title = base::TrimSpace(item.Session.Title);
    if (title.empty()) title = item.Session.SourceSessionID;
    sessions.Items.push_back(
        {fmt::format("{} ({}, chunk `{}`): {}", title, item.SourceType, item.ChunkID, item.Snippet),
         item.Citation});

    std::string_view group = KeywordSection(item.Snippet);
    if (group == "Known Errors") {
      errors.Items.push_back({item.Snippet, item.Citation});
    } else if (group == "Decisions") {
      decisions.Items.push_back({item.Snippet, item.Citation});
    } else if (group == "Open Loops") {
      loops.Items.push_back({item.Snippet, item.Citation});
    }

    for (const std::string& path : item.FilePaths) file_citations[path] = item.Citation;
    for (const std::string& command : item.Commands) file_citations[command] = item.Citation;
  }
  if (!items.empty()) {
    state.Items.push_back(
        {"Most relevant recent context: " + items.front().Snippet, items.front().Citation});
  }
  for (auto& [text, citation] : file_citations) files.Items.push_back({text, citation});
  SortSectionItems(files.Items);

  out.Sections = {std::move(goal_section), std::move(sessions), std::move(decisions),
                  std::move(state),        std::move(files),    std::move(errors),
                  std::move(loops)};
  return out;
}

std::string NextPrompt(std::string_view goal, const std::vector<Item>& items) {
  std::vector<std::string> citations;
  citations.reserve(items.size());
  for (const Item& item : items) citations.push_back(item.Citation);
  return fmt::format(
      "Continue the goal below using only the cited Strovia context.\n\nGoal: {}\nCitations to "
      "preserve: {}",
      goal, base::Join(citations, ", "));
}

}  // namespace strovia::continuation::internal
