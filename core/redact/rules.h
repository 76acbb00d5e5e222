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
  // also sees the whole match, of which `secret` is a part, and the text
  // that holds the match.
  bool (*accept)(std::string_view secret, std::string_view match, std::string_view text) = nullptr;
  // Rules added after findings were already stored under the older rules'
  // ids. Where a finding of such a rule overlaps one of an older rule, the
  // two merge and the older rule's id and severity are the ones kept, so a
  // stored finding keeps its id when a newer rule also reads its text.
  bool deferred = false;
};

struct Profile {
  std::vector<Rule> rules;      // in order; the order decides between equal spans
  size_t credential_forms = 0;  // where AddCredentialFormRules's rules begin
  Rule entropy;                 // counts only when the match's entropy is high enough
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
// function (if any) takes. `text` is what a MatchText gives to read.
std::vector<std::pair<size_t, size_t>> FindAll(const Rule& rule, std::string_view text);

using Accept = bool (*)(std::string_view secret, std::string_view match, std::string_view text);

// A rule added after findings were stored under the older rules (see
// Rule::deferred); its group 1 (or the first later group that took part) is
// the secret.
Rule MakeDeferredRule(std::string_view id, std::string_view severity, std::string_view pattern,
                      Accept accept);

// The rules for credential forms that commands, configuration files and
// connection strings write, appended to `p` after every other rule.
void AddCredentialFormRules(Profile& p);

// A variable or template ("$DB_PASSWORD", "${TOKEN}", "{{ vault.x }}",
// "%(pw)s", "<your-key>"), a masked value ("********"), or a word that code
// and configuration write where a value is optional ("none", "false").
bool IsPlaceholderValue(std::string_view value);
bool HasLetter(std::string_view s);
bool HasDigit(std::string_view s);
// Letters of one case, with underscores or hyphens at most.
bool IsWordOrConstant(std::string_view s);

// The accept functions of the rules that read a value after a name.
bool LooksLikeHeaderCredential(std::string_view value, std::string_view match,
                               std::string_view text);
bool LooksLikeAssignedSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeCommandLinePassword(std::string_view value, std::string_view match,
                                  std::string_view text);

// Whether the value written after a password or secret word looks like a
// secret rather than prose, code or a placeholder.
bool LooksLikeLabeledSecret(std::string_view value, std::string_view match, std::string_view text);

// True for values that sit where a secret could and are none: numbers
// (except a password of six digits or more, which may be a PIN), bracketed
// tokens ("[PAD]", "<unk>"), placeholders ("YOUR_API_KEY_HERE", "xxxx"),
// validation rules ("required|min:8|confirmed") and file paths. `name` is
// the word or key the value was assigned to, when the rule knows it.
bool IsOrdinaryValue(std::string_view value, std::string_view name);

// The name an assignment's value was written to: the last run of letters,
// digits, underscores and hyphens in `match` before `value`.
std::string_view AssignedName(std::string_view value, std::string_view match);

// The findings of the older rules (merged) together with those of the
// deferred rules (merged), as one merged list in which an older finding
// never gives up its id or severity to a deferred one that overlaps it.
std::vector<Finding> MergeDeferred(std::vector<Finding> older, std::vector<Finding> deferred);

// Bits per character of `text` (code points; an invalid byte counts as one
// U+FFFD). Zero for the empty text.
double ShannonEntropy(std::string_view text);

// A text as the patterns read it. People paste secrets through editors and
// chat windows that put look-alikes in: a no-break space where a blank
// belongs, a zero-width space inside a token, a fullwidth colon, a Cyrillic
// letter among Latin ones. The patterns read Unicode spaces as blanks (line
// and paragraph separators as line feeds), skip zero-width and format
// characters, read fullwidth ASCII forms as ASCII and, inside a token, a
// Cyrillic letter as the Latin letter it looks like. Each invalid UTF-8 byte
// reads as \x01, a character that is no word character, no white space, no
// quote and in no pattern's class (RE2 refuses to match such bytes at all,
// which would end a secret early). Pure ASCII text is read in place.
//
// Where look-alikes were read differently, the text is also matched as it
// is (invalid bytes still read as \x01), so that no finding of the text as
// written is lost: a no-break space inside a value the older rules took
// whole stays inside it.
class MatchText {
 public:
  // With `normalize` false, only invalid bytes are read differently.
  explicit MatchText(std::string_view text, bool normalize = true);
  MatchText(const MatchText&) = delete;
  MatchText& operator=(const MatchText&) = delete;

  // What the patterns read.
  std::string_view view() const { return view_; }
  // The span of the original text that [start, end) of view() stands for:
  // from the first byte of the character at `start` to the last byte of the
  // character before `end`, so skipped characters at either edge stay out.
  std::pair<size_t, size_t> Original(size_t start, size_t end) const;
  // Whether view() differs from the text by more than invalid bytes.
  bool normalized() const { return !edits_.empty(); }

 private:
  struct Edit {
    size_t at;               // where its output starts in view()
    size_t length;           // bytes it wrote: 0 (skipped) or 1
    size_t original_length;  // bytes of the original character
  };
  std::string_view view_;
  std::string copy_;
  size_t size_;
  std::vector<Edit> edits_;
  std::vector<size_t> shift_;  // original minus view offset after each edit
};

}  // namespace strovia::redact::internal
