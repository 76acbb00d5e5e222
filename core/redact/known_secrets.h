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
  // Shorter values are too likely to be ordinary text elsewhere.
  static constexpr size_t kLeastLength = 8;

  // Adds the value of each of `findings` (spans of `text`) that is of
  // credential strength (random characters, at least kLeastLength bytes;
  // never a word or a placeholder), with the finding's rule id.
  void Add(std::string_view text, std::span<const Finding> findings);
  // Adds what the standard scanner finds in `text`.
  void AddScanned(std::string_view text);
  bool empty() const { return values_.empty(); }

  // `findings` of `text` together with every place `text` holds a known
  // value, merged (see MergeFindings): on token boundaries, as written or
  // read with its URL, HTML and JSON escapes decoded, hard-wrapped over two
  // lines, inside base64, or cut short to a head of ten characters or more.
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
    // Its base64 encodings, as they read whatever stands before and after
    // it.
    std::vector<std::string> encoded;
  };
  std::vector<Value> values_;  // each text once, the first finding's rule kept
};

}  // namespace strovia::redact
