// The Markdown form of a pack.
#include <fmt/format.h>

#include "core/continuation/internal.h"

namespace strovia::continuation {

std::string RenderMarkdown(const ContinuationPack& pack) {
  const std::vector<Section>* sections = &pack.Sections;
  const std::vector<std::string>* notes = &pack.BudgetNotes;
  internal::BuiltSections rebuilt;
  if (pack.Sections.empty()) {
    rebuilt = internal::BuildSections(pack.Goal, pack.Items, internal::kDefaultMaxTokens);
    sections = &rebuilt.Sections;
    notes = &rebuilt.BudgetNotes;
  }

  std::string out = "# Continuation Pack\n\n";
  out += "Goal: ";
  out += pack.Goal;
  out += "\n\n";
  for (const Section& section : *sections) {
    out += "## ";
    out += section.Title;
    out += "\n\n";
    if (section.Items.empty()) {
      out += section.Empty.empty() ? "No cited local evidence found." : section.Empty;
      out += "\n\n";
      continue;
    }
    for (size_t i = 0; i < section.Items.size(); ++i) {
      const SectionItem& line = section.Items[i];
      out += fmt::format("{}. {}\n", i + 1, line.Text);
      if (!line.Citation.empty()) out += fmt::format("   Citation: `{}`\n", line.Citation);
    }
    out += "\n\n";
  }
  if (!notes->empty()) {
    out += "## Budget Notes\n\n";
    for (const std::string& note : *notes) {
      out += "- ";
      out += note;
      out += "\n";
    }
    out += "\n";
  }
  out += "## Suggested Next Prompt\n\n";
  out += pack.NextPrompt;
  out += "\n";
  return out;
}

}  // namespace strovia::continuation
