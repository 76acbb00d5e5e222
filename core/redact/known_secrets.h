// The secrets found anywhere in one session, by value. A value the scanner
// found once is a secret wherever else the session holds it: a password
// pasted bare after it was assigned ("DB_PASSWORD=x" then "I tried x")
// matches no rule the second time, and would otherwise be shown.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact/redact.h"

namespace strovia::redact {

// Not thread-safe to fill; once filled, safe to read from several threads.
class KnownSecrets {
 public:
  // Shorter values (a PIN of four digits, a two-letter word) are too likely
  // to be ordinary text elsewhere in a session.
  static constexpr size_t kLeastLength = 6;

  // The values the finding `found` (the text a finding spans) stands for,
  // as views into it: the value itself, without the variable's name and
  // operator that a finding may start with ("PGPASSWORD=x" stands for "x"),
  // or none when it is no value worth looking for again (shorter than
  // kLeastLength, a placeholder, a reference in code such as
  // "this.currToken").
  static std::vector<std::string_view> ValuesOf(std::string_view found);

  // Adds the values of `findings` (spans of `text`) with each finding's
  // rule id.
  void Add(std::string_view text, std::span<const Finding> findings);
  // Adds one value as ValuesOf gave it.
  void AddValue(std::string_view value, std::string_view rule_id,
                const schema::RedactionSeverity& severity);
  // Adds what the standard scanner finds in `text`.
  void AddScanned(std::string_view text);
  bool empty() const { return values_.empty(); }
  // Whether `text` holds any known value, in any of the readings With
  // looks in.
  bool HeldBy(std::string_view text) const;

  // `findings` of `text` together with every place `text` holds a known
  // value, merged (see MergeFindings). A value made of words (a name, a
  // phrase, "Spring2024") counts on token boundaries only; a random one
  // anywhere, glued to other text too. Each is looked for as written and
  // read with its URL, HTML and JSON escapes decoded (letters beyond ASCII
  // included), hard-wrapped over two lines, inside base64, and a random one
  // cut short to a head of ten characters or more. A random value that ends
  // a line is taken on with the short run that alone makes the next line:
  // the rest of a value wrapped where it was written.
  std::vector<Finding> With(std::string_view text, std::vector<Finding> findings) const;
  // `text` as a reader may see it: what the standard scanner finds and
  // every known value replaced by markers.
  std::string Redact(std::string_view text) const;
  // `text` with only the known values replaced: for a text already redacted
  // by the scanner (its markers hold no known value).
  std::string RedactRepeats(std::string_view text) const;

 private:
  struct Value {
    std::string text;
    std::string rule_id;
    schema::RedactionSeverity severity;
    // Random: found anywhere, glued to other text too; else on token
    // boundaries.
    bool anywhere = false;
    // How the scanner's reading of a text (escapes decoded, letters folded)
    // holds it: as folded, and with its bytes beyond ASCII URL-escaped.
    // Empty when the same as `text`.
    std::vector<std::string> read;
    // Its base64 encodings, as they read whatever stands before and after
    // it.
    std::vector<std::string> encoded;
    // As a JSON string writes it, where that differs from `text` (a quote
    // or a backslash escaped): the scanner's reading keeps an escaped quote
    // inside a word as written.
    std::string json;
  };
  std::vector<Value> values_;  // each text once, the first finding's rule kept
};

}  // namespace strovia::redact
