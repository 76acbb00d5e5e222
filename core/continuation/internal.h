// The steps of a continuation pack build, shared by its .cpp files and
// exposed to their tests. Not part of the package's contract.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/continuation/continuation.h"
#include "core/redact/known_secrets.h"
#include "core/redact/redact.h"

namespace strovia::continuation::internal {

inline constexpr int64_t kDefaultLimit = 5;
inline constexpr int64_t kDefaultMaxTokens = 4000;

// The goal's tokens (runs of ASCII letters, digits and "_./:-") in order,
// without stop words and later repeats (ignoring case; the first spelling
// wins), joined with blanks; "" when none is left. The fallback search
// matches chunks that hold any one of them.
std::string FallbackQuery(std::string_view goal);

// "<session id>:<msg start>-<msg end>".
std::string Citation(std::string_view session_id, int64_t msg_start, int64_t msg_end);

// Redacted, and with `known` (the secrets found anywhere in the session).
schema::Session RedactSession(schema::Session session, const redact::KnownSecrets& known = {});
schema::TextList RedactStrings(const schema::TextList& texts,
                               const redact::KnownSecrets& known = {});

// The byte length of the goal / 4, plus snippet bytes / 4 + 20 per item.
int64_t EstimatedItemsTokens(std::string_view goal, const std::vector<Item>& items);

struct BuiltSections {
  std::vector<Section> Sections;
  std::vector<std::string> BudgetNotes;
};

// The seven sections of the items that fit `max_tokens` (< 1: 4000), the
// items dropped from the end to fit, at least one item kept, each noted.
BuiltSections BuildSections(std::string_view goal, const std::vector<Item>& items,
                            int64_t max_tokens);

// By text in byte order, then by citation.
void SortSectionItems(std::vector<SectionItem>& items);

std::string NextPrompt(std::string_view goal, const std::vector<Item>& items);

}  // namespace strovia::continuation::internal
