// The scanner's rules and their compiled form, shared by every Scanner of a
// level. Internal to the redact package.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <string_view>
#include <vector>

#include "core/redact/redact.h"

namespace strovia::redact::internal {

struct Rule {
  std::string_view id;
  std::string_view severity;
  std::unique_ptr<RE2> pattern;
  // The capture group that is the secret, 0 for the whole match: some rules
  // need the text around a secret to find it but must leave that text
  // readable (the user name and host of a URL, the word "password").
  int group = 0;
  // When set, a match counts only when this accepts the group's text; it
  // also sees the whole match, of which `secret` is a part.
  bool (*accept)(std::string_view secret, std::string_view match) = nullptr;
  // Rules added after findings were already stored under the older rules'
  // ids. Where a finding of such a rule overlaps one of an older rule, the
  // two merge and the older rule's id and severity are the ones kept, so a
  // stored finding keeps its id when a newer rule also reads its text.
  bool deferred = false;
};

struct Profile {
  std::vector<Rule> rules;  // in order; the order decides between equal spans
  Rule entropy;             // counts only when the match's entropy is high enough
  double entropy_threshold = 0;
  // All patterns of `rules` followed by the entropy pattern, so one pass tells
  // which rules can match at all. Null when the set could not be compiled.
  std::unique_ptr<RE2::Set> prefilter;
};

// Built on first use, then only read; they live for the process.
const Profile& StandardProfile();
const Profile& StrictProfile();

// One rule's findings over the whole text, left to right, each search
// resuming where the previous match ended: the span of the rule's group (or,
// when alternatives of the pattern hold further groups after it, of the
// first of them that took part in the match), for the matches its accept
// function (if any) takes. `text` must be valid UTF-8 (see
// RepairForMatching).
std::vector<std::pair<size_t, size_t>> FindAll(const Rule& rule, std::string_view text);

// Whether the value written after a password or secret word looks like a
// secret rather than prose, code or a placeholder.
bool LooksLikeLabeledSecret(std::string_view value);

// The findings of the older rules (merged) together with those of the
// deferred rules (merged), as one merged list in which an older finding
// never gives up its id or severity to a deferred one that overlaps it.
std::vector<Finding> MergeDeferred(std::vector<Finding> older, std::vector<Finding> deferred);

// Bits per character of `text` (code points; an invalid byte counts as one
// U+FFFD). Zero for the empty text.
double ShannonEntropy(std::string_view text);

// The patterns must see invalid UTF-8 the way a decoder does: each invalid
// byte as one character that is no word character, no white space, no quote
// and in no pattern's class. RE2 instead refuses to match such bytes at all,
// which would end a secret early and leave its tail unredacted. Returns false
// when `text` is valid; otherwise fills `out` with a copy of the same length
// in which every invalid byte is \x01, a byte with exactly those properties.
bool RepairForMatching(std::string_view text, std::string& out);

}  // namespace strovia::redact::internal
