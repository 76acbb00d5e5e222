// The scanner's rules, the text as they read it, and the one step that
// matches them. Internal to the redact package.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact/key_words.h"
#include "core/redact/redact.h"

namespace strovia::redact::internal {

using Accept = bool (*)(std::string_view secret, std::string_view match, std::string_view text);

// Stretches [start, end) of a text, in order, apart from one another.
using Stretches = std::vector<std::pair<size_t, size_t>>;
// The stretches of `text` that hold every match of a rule (the whole match,
// not only its secret), found in one cheap pass; the pattern reads only
// these, with the rest of the text as the context of its anchors and word
// boundaries.
using WindowsOf = Stretches (*)(std::string_view text);

// Where a rule's findings count.
enum Where : unsigned {
  kMessages = 1,  // every text a reader is shown
  kPaths = 2,     // paths and ids too: the rule's every match is a credential
};

// One row of the rule table (rules.cpp).
struct Rule {
  std::string_view id;
  std::string_view severity;
  std::string pattern;
  // The capture group that is the secret, 0 for the whole match: some rules
  // need the text around a secret to find it but must leave that text
  // readable (the user name and host of a URL, the word "password"). When
  // alternatives of the pattern hold further groups after it, the first of
  // them that took part in the match is the secret.
  int group = 0;
  // When set, a match counts only when this accepts the group's text; it
  // also sees the whole match, of which `secret` is a part, and the text
  // that holds the match. A match it rejects consumes nothing but the text
  // before the secret, so a match the next candidate needs is still found.
  Accept accept = nullptr;
  // Rules added after findings were already stored under the older rules'
  // ids. Where a finding of such a rule overlaps one of an older rule, the
  // two merge and the older rule's id and severity are the ones kept, so a
  // stored finding keeps its id when a newer rule also reads its text.
  bool deferred = false;
  unsigned where = kMessages;
  bool strict_only = false;
  // Lower-case texts of which every match holds at least one (as the text
  // is read: folded to ASCII, without regard to case), separated by "|";
  // empty when the rule has none. They decide which rules a text is
  // matched against only where the literals derived from the patterns
  // themselves cannot be had; a rule's table text records them.
  std::string_view needles;
  // For a password option of a command: the option alone, looked for again
  // after each match up to the end of the command, since a command may
  // repeat an option and the last one given is the one it uses.
  std::string again;
  // For a rule with no literal of its own that its every match holds, and
  // that every text would otherwise be read against whole: where its
  // matches can lie (null: anywhere). Not for a rule with `again`, whose
  // option is looked for up to the end of the command.
  WindowsOf windows = nullptr;
  // Every match lies within one line, its line feed included, or starts at
  // the line feed before it: the pattern reads only the lines that hold one
  // of the literals derived from it.
  bool one_line = false;
  // For a rule of one line whose literals many lines hold: lower-case texts
  // of which the line of every match also holds one, separated by "|". The
  // rule reads only the lines that hold a literal of its pattern and one of
  // these, where each of these is a literal of the profile's prefilter.
  std::string_view line_needles;

  // The compiled patterns, built on first use and then shared by every
  // thread. For a rule of the standard profile, re() is the copy of the
  // pattern its prefilter compiled, which holds further capture groups
  // (WithWholeAlternatives): groups()[g] is the group of re() that is the
  // pattern's own group g (0, the whole match, for 0).
  const RE2& re() const { return *compiled().re; }
  const std::vector<int>& groups() const { return compiled().groups; }
  const RE2* again_re() const { return compiled().again.get(); }

  struct Compiled {
    const RE2* re = nullptr;
    std::vector<int> groups;
    // The groups of `re` that may hold the secret, in the order they are
    // tried: the rule's group and those after it (the whole match alone
    // for group 0).
    std::vector<int> secret_groups;
    std::unique_ptr<RE2> own, again;
  };
  const Compiled& compiled() const;

  mutable std::once_flag compiled_once_;
  mutable Compiled compiled_;
};

struct Profile {
  std::vector<const Rule*> rules;  // in order; the order decides between equal spans
  size_t credential_forms = 0;     // where the rules for the forms people paste begin
  const Rule* entropy = nullptr;   // counts only when the match's entropy is high enough
  double entropy_threshold = 0;
  // The fewest characters of the entropy rule's class a match of it runs
  // to: a text with no such run is not matched against it at all.
  size_t entropy_min_run = 0;
};

// The options every rule's pattern is compiled with.
RE2::Options PatternOptions();

// Built on first use, then only read; they live for the process. Every
// pattern of a profile is compiled on its first scan, for the literals
// that decide which rules a text may match.
const Profile& StandardProfile();
const Profile& StrictProfile();

// Every row of the table, the entropy rules included.
const std::vector<const Rule*>& AllRules();

// One rule's findings over the whole of `text` (as a MatchText gives it to
// read), left to right: the span of the rule's secret group, for the
// matches its accept function (if any) takes.
std::vector<std::pair<size_t, size_t>> FindAll(const Rule& rule, std::string_view text);
// The same findings, read only in the stretches StretchesToRead gives.
std::vector<std::pair<size_t, size_t>> FindInWindows(const Rule& rule, std::string_view text);
// Where `rule` is read in `text`: its windows; for a rule of one line, the
// lines that hold a literal of its pattern; nullopt for the whole text.
std::optional<Stretches> StretchesToRead(const Rule& rule, std::string_view text);

// `pattern` with each alternative of every alternation in a capturing
// group of its own, and the groups that held them capturing too. It
// matches the same texts; but RE2's parser then keeps each alternative
// whole where it would factor out the letters alternatives begin with
// ("m(?:dp|ot)"), so the literals derived from it are whole words ("mdp",
// "mot") and not the fragments left ("dp", "ot"), which nearly every text
// holds. A flag set in an alternative ("(?i)") is set again at the start
// of each later alternative of its group, where it held before.
// With `groups`, it also gives the group of the result that is each group
// of the pattern's own, [0] the whole match (empty when the pattern is
// returned as it stands).
std::string WithWholeAlternatives(std::string_view pattern, std::vector<int>* groups = nullptr);

// A rule that may be read only in the lines that hold one of its literals:
// every match lies within a line (and the line feed before it). Which
// literals: those LiteralsOf derives, when none spans lines.
bool OfOneLine(const Rule& r);
// Literals of which every match of the rule's pattern holds one, derived by
// RE2's prefilter (lower case, read without regard to case), as few as hold
// that; none when some match may hold none of them. A scan takes them for
// the rules of one line from line_literals.inc, where it holds the pattern.
std::vector<std::string> LiteralsOf(const Rule& rule);
// A digest of a pattern's text (64-bit FNV-1a), by which line_literals.inc
// knows it.
uint64_t PatternDigest(std::string_view pattern);
// The literals line_literals.inc holds for `rule`'s pattern as it stands;
// nullopt when it holds none (the pattern changed since it was written).
std::optional<std::vector<std::string>> GeneratedLineLiterals(const Rule& rule);

// The standard profile prefilter's compiled copy of `rule`'s pattern, with
// the groups of the copy that are the pattern's (see WithWholeAlternatives;
// empty for the pattern as it stands); null for a rule it does not hold.
const RE2* SharedPattern(const Rule& rule, std::vector<int>& groups);

// Where the rules without literals of their own can match (windows.cpp):
// a run of 62 or more characters of a JSON Web Token's three parts and
// their dots; a run of 50 or more lower-case hex digits and hyphens; the
// lines with four colons in a row of fields, with no blank or quote
// between the first and the last; the lines that hold a slash with a blank
// on each side, with the line ends on either side, which the pattern may
// read as the blanks around the pair.
Stretches TokenDotRuns(std::string_view text);
// The maximal runs of `min` or more characters of the entropy rule's class
// (letters, digits, "_", "/", "+", "=" and "-"), each of which holds every
// match of that rule that lies in it.
Stretches TokenRuns(std::string_view text, size_t min);
Stretches HexHyphenRuns(std::string_view text);
Stretches LinesWithColonFields(std::string_view text);
Stretches LinesWithSpacedSlash(std::string_view text);

// Every place in a text where one of a set of literals ends, all of them in
// one pass, overlapping ones included: the text is read without regard to
// case, as a pattern's literals are matched (a letter stands for every
// letter it is the same as but for case, in any script). An automaton of
// the literals, built once; read by any number of threads.
class LiteralFinder {
 public:
  explicit LiteralFinder(const std::vector<std::string>& literals);

  struct Hit {
    int literal;  // its index in the list the finder was built from
    size_t line;  // where the line in which it ends starts
  };
  // In the order they end in `text` (the longer first where two end
  // together); each literal once per line.
  std::vector<Hit> Find(std::string_view text) const;

 private:
  // The walks over parts of a text that go on side by side, and the
  // shortest part worth one.
  static constexpr size_t kWalks = 4;
  static constexpr size_t kWalkLength = 128;
  static constexpr uint32_t kEnds = 0x80000000u;  // the step's state ends a literal
  // Every match in `text`, each literal read folded and the text's
  // characters beyond ASCII as they stand, as where it ends and the
  // literal, in that order.
  void Matches(std::string_view text, std::vector<std::pair<size_t, uint32_t>>& out) const;
  // The literals the state of `row` ends, ending at `end`.
  void Emit(uint32_t row, size_t end, std::vector<std::pair<size_t, uint32_t>>& out) const;

  std::array<uint8_t, 256> class_{};  // the byte's column in `steps_`
  size_t classes_ = 0;
  std::vector<uint32_t> steps_;  // row + class -> row of the next state, with kEnds
  std::vector<int32_t> link_;    // the next shorter state that ends a literal, or -1
  std::vector<int32_t>
      out_from_;  // the literals a state ends: out_[out_from_[s]..out_from_[s + 1])
  std::vector<int32_t> out_;
  std::vector<uint32_t> length_;  // of each literal, folded
  size_t longest_ = 0;
};

// The lines of `text` that start at `line_starts` (in order, each once),
// each from the line feed before it through its own, so that a pattern
// that reads the line feed before a line as a blank finds its match whole.
Stretches LinesOf(std::string_view text, const std::vector<size_t>& line_starts);

// The one match step. For every rule of `p` that `wanted` admits (all when
// null), every finding in `text` read folded (and, with `as_written`, read
// as it stands too, as the scanner once also read it), in bytes
// of `text`, unmerged: spans of the entropy rule only when their entropy
// reaches the threshold, each widened to take in the rest of the
// credential it starts (a grouped app password, a tail wrapped onto the
// next line), none that overlaps a marker left by an earlier redaction.
void ForEachFinding(const Profile& p, std::string_view text,
                    const std::function<bool(const Rule&)>& wanted,
                    const std::function<void(const Rule&, size_t, size_t)>& visit,
                    bool as_written = false);

// Scan's result for the rules `wanted` admits: the older rules' findings
// merged, the deferred rules' merged, then joined by MergeDeferred.
std::vector<Finding> CollectFindings(const Profile& p, std::string_view text,
                                     const std::function<bool(const Rule&)>& wanted);

// A variable or template ("$DB_PASSWORD", "${TOKEN}", "{{ vault.x }}",
// "%(pw)s", "<your-key>"), a masked value ("********"), or a word that code
// and configuration write where a value is optional ("none", "false").
bool IsPlaceholderValue(std::string_view value);
bool HasLetter(std::string_view s);
bool HasDigit(std::string_view s);
// Letters of one case, with underscores or hyphens at most.
bool IsWordOrConstant(std::string_view s);

// What a value written after a credential key is (literal.cpp): the one
// judgement of literal against reference. A quoted value, one of a
// configuration line (the key starts it and nothing follows the value), a
// "KEY=value" with nothing between, and anything that is no name in code
// are literals, whatever they are made of; a placeholder is none; only an
// unquoted name, member path, call or expression in code is a reference.
enum class KeyedValue { kPlaceholder, kReference, kLiteral };
KeyedValue JudgeKeyedValue(std::string_view value, std::string_view match, std::string_view text);
// The key `value` was written after, as `text` holds it: from the first
// letter of its name (which may lie before `match`) to the operator or
// blank before the value ("DB_PASSWORD", "storePassword", "пароль_бд").
std::string_view KeyName(std::string_view value, std::string_view match, std::string_view text);
// Whether a value where a credential of `kind` goes (after its key, or at
// a known call's password) is one: a PIN key's number of 4 to 12 digits;
// otherwise a literal (JudgeKeyedValue) of four characters or more that
// is no ordinary value of `name` (a count, a path, a placeholder).
bool KeyedValueIsSecret(std::string_view value, std::string_view match, std::string_view text,
                        KeyKind kind, std::string_view name);
// The one judgement of a value after a key: nullopt where the key
// (KeyName) names no credential (CredentialKey), and the rule that read
// it judges it by its own means; otherwise whether it is a secret.
std::optional<bool> SecretAfterKey(std::string_view value, std::string_view match,
                                   std::string_view text);

// Whether `match` starts with an assignment to a name of code's
// conventions that ends in a secret word ("DB_PASSWORD=", "consumerKey:").
bool IsCodeNameAssignment(std::string_view match);

// The accept functions of the rules (checks.cpp).
bool LooksLikeHeaderCredential(std::string_view value, std::string_view match,
                               std::string_view text);
bool LooksLikeAssignedSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeCommandLinePassword(std::string_view value, std::string_view match,
                                  std::string_view text);
bool LooksLikeLabeledSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeOptionPassword(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeNamedOptionSecret(std::string_view value, std::string_view match,
                                std::string_view text);
bool LooksLikeAttachedPassword(std::string_view value, std::string_view match,
                               std::string_view text);
bool LooksLikeMixedCaseSecret(std::string_view value, std::string_view match,
                              std::string_view text);
bool LooksLikeDockerAuth(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeConnectionPassword(std::string_view value, std::string_view match,
                                 std::string_view text);
bool LooksLikePgpassPassword(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeLiteralSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeProseSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikePairedPassword(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeRandomToken(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeSASSignature(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeAssignmentValue(std::string_view value, std::string_view match,
                              std::string_view text);
bool LooksLikeBlockSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeTableSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikePositionalPassword(std::string_view value, std::string_view match,
                                 std::string_view text);
bool LooksLikeProtocolPassword(std::string_view value, std::string_view match,
                               std::string_view text);
bool LooksLikeAnnouncedPassword(std::string_view value, std::string_view match,
                                std::string_view text);
bool LooksLikeSessionCookie(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeURLPassword(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeForeignSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeGluedPassSecret(std::string_view value, std::string_view match,
                              std::string_view text);
bool LooksLikeRandomLiteral(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeKeyedSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeDeviceSecret(std::string_view value, std::string_view match, std::string_view text);
bool LooksLikeCommunity(std::string_view value, std::string_view match, std::string_view text);

// True for values that sit where a secret could and are none: numbers
// (except a password of six digits or more, which may be a PIN), bracketed
// tokens ("[PAD]", "<unk>"), placeholders ("YOUR_API_KEY_HERE", "xxxx"),
// validation rules ("required|min:8|confirmed"), file paths, colours
// ("#dcdccc") and hardware addresses or fingerprints ("01:02:03:0a:0b:0c").
// `name` is the word or key the value was assigned to, when the rule knows
// it.
bool IsOrdinaryValue(std::string_view value, std::string_view name);

// A value with the shape of a credential rather than of a word, a name in
// code, a member path, a call, a link or a path: long enough, and mixing
// letters with digits or symbols, or cases within a run that code would not
// write.
bool IsCredentialShaped(std::string_view value, size_t min_length);

// Four groups of four lower-case letters with blanks between, as mail
// providers print app passwords.
bool IsGroupedAppPassword(std::string_view value);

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

// How many characters of `text` are Latin letters with accents, written
// as they are or as escapes ("\u1e01", "&#225;"): folding reads them as
// plain letters, so a table of them reads as a long run of ASCII.
size_t AccentedLetters(std::string_view text);

// A text as the patterns read it: folded the way users' text arrives.
// People paste secrets through terminals, editors, chat windows and
// serialisers that change how they are written but not what they are: ANSI
// colour escapes, HTML entities, URL escapes and JSON string escapes (JSON
// inside JSON too) are decoded; then each character is read in its
// compatibility form (NFKC: fullwidth and mathematical letters as ASCII),
// combining marks and zero-width and format characters are skipped, Unicode
// spaces and the Hangul fillers read as blanks (line and paragraph
// separators as line feeds), typographic quotes and dashes as ASCII ones,
// and in a word that is Latin (one that holds an ASCII letter or digit, or
// only letters that look Latin) a Cyrillic or Greek letter as the Latin
// letter it looks like. Each invalid UTF-8 byte reads as \x01, a character
// that is no word character, no white space, no quote and in no pattern's
// class (RE2 refuses to match such bytes at all, which would end a secret
// early). Text that needs none of this is read in place.
class MatchText {
 public:
  // With `normalize` false, only invalid bytes are read differently: the
  // text as written.
  explicit MatchText(std::string_view text, bool normalize = true);
  MatchText(const MatchText&) = delete;
  MatchText& operator=(const MatchText&) = delete;

  // What the patterns read.
  std::string_view view() const { return view_; }
  // The span of the original text that [start, end) of view() stands for:
  // from the first byte of what the character at `start` was read from to
  // the last byte of what the character before `end` was read from, so
  // skipped characters at either edge stay out. Both lie on character
  // boundaries of the text, whatever escapes stand before them.
  std::pair<size_t, size_t> Original(size_t start, size_t end) const;
  // The text as written.
  std::string_view original() const { return text_; }
  // Whether view() differs from the text by more than invalid bytes.
  bool normalized() const { return normalized_; }

  // Where one stretch of a layer's output came from in its input. Outside
  // the pieces, output and input agree byte for byte.
  struct Piece {
    size_t at, length;                    // in the layer's output
    size_t original_at, original_length;  // in its input
  };
  struct Layer {
    std::string out;
    std::vector<Piece> pieces;
  };

 private:
  std::string_view text_;
  std::string_view view_;
  std::vector<Layer> layers_;  // each reads the one before, the first the text
  bool normalized_ = false;
};

}  // namespace strovia::redact::internal
