// The scanner's decision tables as one text, and its digest. A decision the
// scanner made and that is kept (the secrets recorded beside a chunk, a
// cache of what a session holds) carries RuleTableVersion: one made under
// other tables counts as never made, and is made again. The digest follows
// the tables themselves, so no one has to remember to bump it.
#pragma once

#include <string>
#include <string_view>

namespace strovia::redact {

namespace internal {
// Every row of the rule table, in order, with everything that decides what
// it finds (id, severity, pattern, secret group, key words, where it
// counts, the level that uses it, its repeated option, whether a check
// accepts its matches), and each level's order of rules and entropy
// settings. Built on first use; the view lives for the process.
std::string_view DecisionTablesText();
}  // namespace internal

// The first 16 hexadecimal digits of the SHA-256 of DecisionTablesText().
// Computed once; the view lives for the process. Thread-safe.
std::string_view RuleTableVersion();

}  // namespace strovia::redact
