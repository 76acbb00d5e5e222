// The value rules of the split-JSON storage where they differ from the
// database's: booleans read as texts, integer times in seconds or
// milliseconds.
#include <cmath>
#include <limits>
#include <optional>

#include "core/base/text.h"
#include "core/parsers/dbwalk/value.h"
#include "core/parsers/opencodelegacy/internal.h"

namespace strovia::parsers::opencodelegacy::internal {
namespace {

// Numbers below this are read as seconds, numbers from it on as milliseconds: 1700000000 and
// 1700000000000 name the same instant.
constexpr int64_t kMillisecondsFrom = 1000000000000;  // 10^12

// Sign optional, then ASCII digits only, within the int64 range.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Rejects the empty text and a lone sign, which would otherwise come out as 0.
  if (i == s.size()) return std::nullopt;
  uint64_t acc = 0;
  // The magnitude is gathered unsigned, and a negative number may reach one further than a
  // positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so that acc never passes the limit. For a positive number ending
    // in 8, (limit - 8) / 10 is 922337203685477579, so an acc of 922337203685477580 is refused;
    // with a last digit of 7 it is accepted.
    if (acc > (limit - digit) / 10) return std::nullopt;
    acc = acc * 10 + digit;
  }
  // A magnitude of 2^63 has no positive int64 to negate, so the minimum is returned directly.
  if (negative)
    return acc == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(acc);
  return static_cast<int64_t>(acc);
}

}  // namespace

std::string stringOf(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return std::string(base::TrimSpace(v.String()));
    case json::Kind::kNumber:
      return std::string(v.NumberText());
    case json::Kind::kBool:
      return *v.AsBool() ? "true" : "false";
    default:
      return {};
  }
}

std::string extractString(const json::Value& record, std::initializer_list<std::string_view> keys) {
  if (!record.IsObject()) return {};
  for (std::string_view key : keys) {
    // Numbers and booleans count as hits here: a false under an early key gives "false" and ends
    // the search.
    std::string s = stringOf(record.Find(key));
    if (!s.empty()) return s;
  }
  return {};
}

base::Time unixTimestamp(int64_t n) {
  if (n <= 0) return {};
  base::Time t = n < kMillisecondsFrom ? base::Time::Unix(n) : base::Time::UnixMilli(n);
  return dbwalk::KnownTimeOrZero(t.UTC());
}

base::Time timestampValue(const json::Value& v) {
  if (v.IsString()) {
    std::string_view text = base::TrimSpace(v.String());
    if (text.empty()) return {};
    if (auto t = base::ParseRFC3339(text)) return dbwalk::KnownTimeOrZero(t->UTC());
    if (auto n = ParseDecimal(text)) return unixTimestamp(*n);
    return {};
  }
  if (v.IsNumber()) {
    // Whole numbers are read from their digits, which keeps them exact. The double below serves
    // forms such as 1.7e9 or 1700000000.5 and integers beyond int64.
    if (auto n = ParseDecimal(v.NumberText())) return unixTimestamp(*n);
    std::optional<double> d = v.AsDouble();
    if (!d || std::isnan(*d) || *d <= 0) return {};
    // The literal rounds to 2^63 as a double, so >= catches every value whose cast to int64 would
    // be undefined.
    if (*d >= 9223372036854775807.0) return unixTimestamp(std::numeric_limits<int64_t>::max());
    // The cast drops the fraction: 1700000000.9 becomes 1700000000, and 0.5 becomes 0, which
    // unixTimestamp turns into the zero time.
    return unixTimestamp(static_cast<int64_t>(*d));
  }
  return {};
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

base::Time messageTimestamp(const json::Value& message) {
  base::Time t = nestedTimestamp(message, {"time", "created"});
  // Also reached when time.created is there but gives no usable time, not just when it is absent.
  if (t.IsZero()) t = nestedTimestamp(message, {"metadata", "time", "created"});
  return t;
}

base::Time partTimestamp(const json::Value& part, const base::Time& fallback) {
  base::Time t = nestedTimestamp(part, {"time", "start"});
  if (t.IsZero()) t = nestedTimestamp(part, {"state", "time", "start"});
  return t.IsZero() ? fallback : t;
}

std::string messageProjectPath(const json::Value& message) {
  if (!message.IsObject()) return {};
  json::Value path = message.Find("path");
  std::string out = extractString(path, {"cwd", "root"});
  if (!out.empty()) return out;
  json::Value metadata = message.Find("metadata");
  // Each level is checked to be an object before the next lookup; a break in the chain leaves a
  // null value, for which extractString returns an empty text.
  json::Value assistant = metadata.IsObject() ? metadata.Find("assistant") : json::Value();
  json::Value assistant_path = assistant.IsObject() ? assistant.Find("path") : json::Value();
  return extractString(assistant_path, {"cwd", "root"});
}

}  // namespace strovia::parsers::opencodelegacy::internal
