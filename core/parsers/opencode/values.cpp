/*
 * Reads loosely typed JSON and database values as text, integers, flags, times and ids without
 * failing, and decodes a row's text into one JSON object, which can fail. Texts and JSON number
 * literals from both sources meet in ParseDecimal, so one grammar decides what an integer is.
 * timestampValue tries stringValue and TimeFromText first and falls back to int64Value.
 * jsonObjectText cuts out the first value with firstJSONValue, parses it, then lets
 * checkTrailingJSON judge the remainder. No mutable state is kept between calls.
 */
#include "core/parsers/opencode/values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/base/text.h"

namespace strovia::parsers::opencode {

// A const at namespace scope would have internal linkage; the extern declaration in the header is
// what lets other sources compare against this one object.
const base::Error ErrMultipleJSONValues = base::NewSentinel("multiple JSON values");

namespace {

// Exact spellings only: "yes", "tRUE" and "01" are false. Callers trim first.
bool IsBooleanTrueWord(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// A decimal integer: sign optional, then ASCII digits only. `saturated` tells
// whether the value lay outside the int64 range.
std::optional<int64_t> ParseDecimal(std::string_view s, bool* saturated = nullptr) {
  if (saturated != nullptr) *saturated = false;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  // A lone "+" or "-" would otherwise skip the loop and read as 0.
  if (i == s.size()) return std::nullopt;
  // Accumulate negatively so that the minimum is representable.
  int64_t acc = 0;
  bool over = false;
  // Goes on after an overflow, because a later non-digit must still reject the text: twenty nines
  // followed by "x" is no integer, not a saturated one.
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (!over) {
      // Tests before multiplying, since signed overflow is undefined. Division truncates toward
      // zero, which gives the exact bound: with acc at -922337203685477580 a digit 8 passes and
      // lands on the minimum, while a digit 9 makes the bound -922337203685477579 and sets `over`.
      if (acc < (std::numeric_limits<int64_t>::min() + digit) / 10) {
        over = true;
      } else {
        acc = acc * 10 - digit;
      }
    }
  }
  if (over) {
    if (saturated != nullptr) *saturated = true;
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (negative) return acc;
  // A magnitude of 2^63 fits only as a negative. "-9223372036854775808" has already returned, but
  // for "9223372036854775808" negating acc would overflow, so it saturates.
  if (acc == std::numeric_limits<int64_t>::min()) {
    if (saturated != nullptr) *saturated = true;
    return std::numeric_limits<int64_t>::max();
  }
  return -acc;
}

// Only malformed text gives 0; a well-formed integer out of range keeps the nearest bound.
int64_t DecimalOrZero(std::string_view s) { return ParseDecimal(s).value_or(0); }

int64_t TruncateFloat(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, so >= stops every value the cast below could not
  // represent; casting such a value is undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// `handled` means the text was understood, not that the time is set: "-5" is handled and gives the
// zero time. When it is false the caller falls back to int64Value.
base::Time TimeFromText(std::string_view text, bool* handled) {
  *handled = false;
  if (text.empty()) return {};
  bool saturated = false;
  if (auto n = ParseDecimal(text, &saturated); n && !saturated) {
    *handled = true;
    return timestampMillis(*n);
  }
  if (auto t = base::ParseRFC3339(text)) {
    *handled = true;
    return dbwalk::KnownTimeOrZero(t->UTC());
  }
  return {};
}

// The end of the first JSON value of `text` starting at `begin` (white space
// already skipped); the text's end when the value is cut off. Only finds the
// extent: the reader checks the value itself.
size_t ValueEnd(std::string_view text, size_t begin) {
  size_t i = begin;
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      // Steps over the escaped character, so that \" does not end the string.
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, so "[}" counts as closed after two characters;
    // rejecting the mismatch is the parser's work. Brackets inside strings are not counted.
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char d = text[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  // A scalar runs to the next white space or structural character.
  for (; i < text.size(); ++i) {
    char d = text[i];
    if (d == ' ' || d == '\t' || d == '\n' || d == '\r' || d == '{' || d == '}' || d == '[' ||
        d == ']' || d == ',' || d == ':' || d == '"') {
      break;
    }
  }
  // A stray "}" or "," still yields one character, so the caller has something non-empty to
  // validate and reject.
  return i == begin ? i + 1 : i;
}

// Skips JSON's own four white space characters only, a narrower set than the Unicode one
// stringValue trims.
size_t SkipJSONSpace(std::string_view text, size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  return i;
}

}  // namespace

std::string stringValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return std::string(base::TrimSpace(v.String()));
    case json::Kind::kNumber:
      return std::string(v.NumberText());
    default:
      return {};
  }
}

std::string stringValue(const dbwalk::Value& v) {
  switch (v.kind()) {
    case dbwalk::Kind::kText:
    case dbwalk::Kind::kBytes:
      return std::string(base::TrimSpace(v.text()));
    default:
      return {};
  }
}

std::string extractString(const json::Value& record, std::initializer_list<std::string_view> keys) {
  if (!record.IsObject()) return {};
  for (std::string_view key : keys) {
    // A member that is blank or of another kind does not end the search: with {"a":" ","b":"x"}
    // and keys a, b the result is "x".
    std::string s = stringValue(record.Find(key));
    if (!s.empty()) return s;
  }
  return {};
}

json::Value mapValue(const json::Value& v) { return v.IsObject() ? v : json::Value(); }
json::Value arrayValue(const json::Value& v) { return v.IsArray() ? v : json::Value(); }

std::vector<std::string> stringArray(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.IsArray()) return out;
  for (json::Value e : v.elements()) {
    std::string s = stringValue(e);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

int64_t int64Value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNumber:
      // Reads the literal, not the numeric value: 1.5 and 1e3 are no decimal integers and give 0,
      // unlike a database real, which is truncated.
      return DecimalOrZero(v.NumberText());
    case json::Kind::kString:
      return DecimalOrZero(base::TrimSpace(v.String()));
    default:
      return 0;
  }
}

int64_t int64Value(const dbwalk::Value& v) {
  switch (v.kind()) {
    case dbwalk::Kind::kInt:
      return v.int_value();
    case dbwalk::Kind::kFloat:
      return TruncateFloat(v.float_value());
    case dbwalk::Kind::kText:
    case dbwalk::Kind::kBytes:
      return DecimalOrZero(base::TrimSpace(v.text()));
    default:
      return 0;
  }
}

bool boolValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      return *v.AsBool();
    case json::Kind::kNumber:
      return v.NumberText() != "0";
    case json::Kind::kString:
      return IsBooleanTrueWord(base::TrimSpace(v.String()));
    default:
      return false;
  }
}

bool boolValue(const dbwalk::Value& v) {
  switch (v.kind()) {
    case dbwalk::Kind::kBool:
      return v.bool_value();
    case dbwalk::Kind::kInt:
      return v.int_value() != 0;
    case dbwalk::Kind::kFloat:
      return v.float_value() != 0;
    // kBytes is left to the default on purpose of the flag rule: a blob "1" reads as false
    // although int64Value gives 1 for it.
    case dbwalk::Kind::kText:
      return IsBooleanTrueWord(base::TrimSpace(v.text()));
    default:
      return false;
  }
}

base::Time timestampMillis(int64_t n) {
  if (n <= 0) return {};
  return dbwalk::KnownTimeOrZero(base::Time::UnixMilli(n));
}

base::Time timestampValue(const json::Value& v) {
  bool handled = false;
  // A database integer or real has an empty stringValue, so it is never handled here and takes the
  // int64Value path below. A JSON number is tried as text first.
  base::Time t = TimeFromText(stringValue(v), &handled);
  if (handled) return t;
  return timestampMillis(int64Value(v));
}

base::Time timestampValue(const dbwalk::Value& v) {
  bool handled = false;
  base::Time t = TimeFromText(stringValue(v), &handled);
  if (handled) return t;
  return timestampMillis(int64Value(v));
}

base::Time nestedTimestamp(const json::Value& record,
                           std::initializer_list<std::string_view> keys) {
  json::Value current = record;
  for (std::string_view key : keys) {
    if (!current.IsObject()) return {};
    current = current.Find(key);
  }
  return timestampValue(current);
}

base::Time earlier(const base::Time& a, const base::Time& b) {
  // The zero time means unset and would otherwise come before every real time, so both sides are
  // tested before comparing.
  if (b.IsZero()) return a;
  if (a.IsZero()) return b;
  return b.Before(a) ? b : a;
}

base::Time later(const base::Time& a, const base::Time& b) { return b.After(a) ? b : a; }

base::Time earliestTimestamp(const std::vector<schema::Message>& messages,
                             const std::vector<schema::Event>& events) {
  // Starts unset, so the first set time replaces it; with none set the result stays zero.
  base::Time t;
  for (const schema::Message& m : messages) t = earlier(t, m.CreatedAt);
  for (const schema::Event& e : events) t = earlier(t, e.At);
  return t;
}

base::Time latestTimestamp(const base::Time& start, const std::vector<schema::Message>& messages,
                           const std::vector<schema::Event>& events) {
  base::Time t = start;
  for (const schema::Message& m : messages) t = later(t, m.CreatedAt);
  for (const schema::Event& e : events) t = later(t, e.At);
  return t;
}

namespace {
void AppendStablePart(std::string& out, std::string_view part) {
  part = base::TrimSpace(part);
  if (part.empty()) return;
  if (!out.empty()) out += ':';
  // Replaces ":" so that it appears in an id only as the separator. Emptiness was tested before
  // this, so a part ":" survives as "_".
  for (char c : part) out += (c == ' ' || c == ':') ? '_' : c;
}
}  // namespace

std::string stableID(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) AppendStablePart(out, p);
  return out;
}

std::string stableID(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) AppendStablePart(out, p);
  return out;
}

// std::string compares bytes as unsigned, so capitals precede small letters and non-ASCII UTF-8
// follows ASCII.
void sortStrings(std::vector<std::string>& list) { std::sort(list.begin(), list.end()); }

std::string_view firstJSONValue(std::string_view text) {
  size_t begin = SkipJSONSpace(text, 0);
  return text.substr(begin, ValueEnd(text, begin) - begin);
}

base::Status checkTrailingJSON(std::string_view text, std::string_view first,
                               std::string_view multiple_message) {
  // Pointer subtraction: `first` must view the same buffer as `text`, not a copy of it.
  size_t end = static_cast<size_t>(first.data() - text.data()) + first.size();
  size_t rest = SkipJSONSpace(text, end);
  if (rest == text.size()) return base::Ok();
  // Only the next value is examined, so "{} {} x" is reported as multiple values, while the "}" in
  // "{} }" fails validation and falls through.
  size_t next_end = ValueEnd(text, rest);
  if (json::Validate(text.substr(rest, next_end - rest))) {
    return base::Fail(base::WrapMessage(std::string(multiple_message), ErrMultipleJSONValues));
  }
  // Not a second value: the reader's own account of the whole text.
  TRY(json::Validate(text));
  return base::Fail(base::NewError("invalid character after top-level value"));
}

base::Result<Data> jsonObjectText(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Fail(base::NewError("empty JSON object"));
  std::string_view first = firstJSONValue(text);
  auto doc = std::make_shared<json::Document>();
  TRY(doc->Parse(first));
  json::Value root = doc->root();
  // The kind is checked before the trailing text, so "null {}" and "1 2" are reported for their
  // first value and not as multiple values.
  if (root.IsNull()) return base::Fail(base::NewError("expected JSON object"));
  if (!root.IsObject()) {
    return base::Fail(
        base::Errorf("cannot decode JSON {} into an object", json::KindName(root.kind())));
  }
  TRY(checkTrailingJSON(text, first, "multiple JSON values"));
  Data data;
  data.object = root;
  data.owner = std::move(doc);
  return data;
}

base::Result<Data> jsonObject(const dbwalk::Value& v) { return jsonObjectText(stringValue(v)); }

std::vector<sourcePart> embeddedParts(const sourceMessage& message) {
  std::vector<sourcePart> parts;
  json::Value list = message.data.object.Find("parts");
  if (!list.IsArray()) return parts;
  size_t j = 0;
  for (json::Value element : list.elements()) {
    // Counted before the object test, so a skipped element still uses up its position and the ids
    // made below stay tied to the place in the list.
    size_t position = j++;
    if (!element.IsObject()) continue;
    sourcePart part;
    part.id = stringValue(element.Find("id"));
    if (part.id.empty()) part.id = fmt::format("{}-embedded-{:04d}", message.id, position);
    part.messageID = message.id;
    part.sessionID = message.sessionID;
    part.createdAt = message.createdAt;
    part.updatedAt = message.updatedAt;
    // Shares the message's document, so the element stays valid even after the message itself is
    // gone.
    part.data = Data{message.data.owner, element};
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace strovia::parsers::opencode
