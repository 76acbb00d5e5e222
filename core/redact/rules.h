// The scanner's rules and their compiled form, shared by every Scanner of a
// level. Internal to the redact package.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <string_view>
#include <vector>

namespace strovia::redact::internal {

struct Rule {
  std::string_view id;
  std::string_view severity;
  std::unique_ptr<RE2> pattern;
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

// One rule's matches over the whole text, left to right, each search resuming
// where the previous match ended. `text` must be valid UTF-8 (see
// RepairForMatching).
std::vector<std::pair<size_t, size_t>> FindAll(const RE2& pattern, std::string_view text);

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
