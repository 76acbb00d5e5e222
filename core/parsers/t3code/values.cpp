// How T3 Code's stored values read.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/text.h"
#include "core/parsers/t3code/internal.h"

namespace strovia::parsers::t3code::internal {

// Reads loosely typed column values as the text, flags, numbers, times and JSON that thread
// normalization needs. stringValue underlies most of the readers: it yields text for text, bytes
// and kept JSON, and an empty view for other kinds, so an integer id looks missing. Its view
// borrows from the value and must not outlive it. Unreadable input mostly gives an empty, zero or
// false result; the timestamp readers are the ones that report an error.
std::string_view stringValue(const dbwalk::Value& v) {
  // A kept JSON text (a number beyond a double's range, a list or an object
  // in a row read back from a snapshot) renders itself as that text.
  switch (v.kind()) {
    case dbwalk::Kind::kText:
    case dbwalk::Kind::kBytes:
    case dbwalk::Kind::kRawJSON:
      return v.text();
    default:
      return {};
  }
}

// Nonzero numbers are true. Text counts as true for "true" in any letter case, with outer spaces
// allowed, or for exactly "1"; null and other text are false.
bool boolValue(const dbwalk::Value& v) {
  switch (v.kind()) {
    case dbwalk::Kind::kInt:
      return v.int_value() != 0;
    case dbwalk::Kind::kFloat:
      return v.float_value() != 0;
    case dbwalk::Kind::kBool:
      return v.bool_value();
    default: {
      std::string_view text = stringValue(v);
      return base::EqualFold(base::TrimSpace(text), "true") || text == "1";
    }
  }
}

std::optional<int64_t> int64Value(const dbwalk::Value& v) {
  switch (v.kind()) {
    case dbwalk::Kind::kInt:
      return v.int_value();
    case dbwalk::Kind::kFloat:
      // Drops the fraction toward zero, so 2.5 gives 2 and -2.5 gives -2.
      return base::FloatToInt(std::trunc(v.float_value()));
    case dbwalk::Kind::kText:
    case dbwalk::Kind::kBytes:
      return base::ParseInt(base::TrimSpace(v.text()));
    case dbwalk::Kind::kRawJSON:
      return base::ParseInt(v.text());
    default:
      return std::nullopt;
  }
}

// Malformed JSON and values other than arrays count as zero, so a bad attachment list does not
// fail its message.
int64_t jsonArrayLength(const dbwalk::Value& v) {
  std::string_view text = base::TrimSpace(stringValue(v));
  if (text.empty() || text == "null") return 0;
  auto doc = json::Parse(text);
  if (!doc || !doc->root().IsArray()) return 0;
  return static_cast<int64_t>(doc->root().size());
}

// The root is an object whatever the input, so callers can search it without a check.
json::Document jsonObjectOrEmpty(const dbwalk::Value& v) {
  std::string_view text = base::TrimSpace(stringValue(v));
  if (!text.empty()) {
    // Parse refuses anything but white space after the value.
    auto doc = json::Parse(text);
    if (doc && doc->root().IsObject()) return std::move(*doc);
  }
  return std::move(*json::Parse("{}"));
}

namespace {

// The members of an object as a decoder into a map sees them: keys in
// ascending byte order, the last of duplicate keys kept.
std::vector<json::Member> SortedMembers(const json::Value& object) {
  std::vector<json::Member> members;
  for (const json::Member& m : object.members()) members.push_back(m);
  // Stability keeps equal keys in document order, which lets the loop below keep the last:
  // {"a":1,"b":2,"a":3} sorts to a:1, a:3, b:2 and leaves a:3, b:2.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  std::vector<json::Member> unique;
  for (const json::Member& m : members) {
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back() = m;
    } else {
      unique.push_back(m);
    }
  }
  return unique;
}

// Lower-cases the key only; the names must already be lower-cased.
bool IsOneOf(std::string_view key, const std::vector<std::string>& lowered) {
  std::string lower = base::ToLower(key);
  return std::find(lowered.begin(), lowered.end(), lower) != lowered.end();
}

}  // namespace

// The order of `names` gives no preference. Within one object the first matching key in byte order
// wins, so "cmd" beats "command".
std::string firstNestedString(const json::Value& v, std::initializer_list<std::string_view> names) {
  std::vector<std::string> lowered;
  for (std::string_view name : names) lowered.push_back(base::ToLower(name));
  // Depth first, a node's own members before anything inside them. An
  // explicit stack: payloads come from outside and may nest deeply.
  std::vector<json::Value> stack{v};
  while (!stack.empty()) {
    json::Value node = stack.back();
    stack.pop_back();
    if (node.IsObject()) {
      std::vector<json::Member> members = SortedMembers(node);
      for (const json::Member& m : members) {
        // A blank string under a wanted key is passed over and the search goes on.
        if (m.value.IsString() && !base::TrimSpace(m.value.String()).empty() &&
            IsOneOf(m.key, lowered)) {
          return std::string(m.value.String());
        }
      }
      // Pushed in reverse so the smallest key is popped first. Activity a1 has no path at its
      // root; "a" is searched before "b", giving "a.ts".
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(it->value);
    } else if (node.IsArray()) {
      std::vector<json::Value> elements(node.elements().begin(), node.elements().end());
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) stack.push_back(*it);
    }
  }
  return {};
}

namespace {

// `required` matters only for empty text; text that is present but malformed fails either way. An
// optional empty time returns zero, which normalizeMessage tests for.
base::Result<base::Time> Timestamp(const dbwalk::Value& v, std::string_view label, bool required) {
  std::string_view text = base::TrimSpace(stringValue(v));
  if (text.empty()) {
    if (required) return base::Fail(MalformedErrorf("T3 Code {} is required", label));
    return base::Time();
  }
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return base::Fail(MalformedErrorf("T3 Code {} is not RFC3339", label));
  // Conversion to UTC gives times with different offsets one form: '2025-02-02T10:00:00+01:00'
  // becomes 09:00 UTC.
  return dbwalk::KnownTimeOrZero(parsed->UTC());
}

}  // namespace

base::Result<base::Time> requiredTimestamp(const dbwalk::Value& v, std::string_view label) {
  return Timestamp(v, label, true);
}

base::Result<base::Time> optionalTimestamp(const dbwalk::Value& v, std::string_view label) {
  return Timestamp(v, label, false);
}

// Stores the trimmed text; a blank or non-text value adds no key. The integer turn_id 7 of message
// m3 therefore leaves "source_turn_id" out.
void copyMetadata(schema::StringMap& metadata, const dbwalk::Row& row, std::string_view column,
                  std::string_view key) {
  std::string_view value = base::TrimSpace(stringValue(row.Get(column)));
  if (!value.empty()) metadata[std::string(key)] = std::string(value);
}

// Colons inside a part become underscores, so a colon in the result separates parts. Cleaning an
// already cleaned part changes nothing, which lets normalizeMessage pass the session's part
// through again: m3 gets "t3_code:t_2_x:message:m3".
std::string stableID(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    std::string cleaned(base::TrimSpace(part));
    std::replace(cleaned.begin(), cleaned.end(), ' ', '_');
    std::replace(cleaned.begin(), cleaned.end(), ':', '_');
    if (cleaned.empty()) continue;
    if (!out.empty()) out += ':';
    out += cleaned;
  }
  return out;
}

}  // namespace strovia::parsers::t3code::internal
