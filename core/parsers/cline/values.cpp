// Time values, roles, titles and the small text rules shared by every format.
#include <cmath>
#include <string>

#include "core/base/text.h"
#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline::internal {

// Size alone tells the unit: from 1e12 up the number is milliseconds, so 1700000000000 and
// 1700000000 give the same instant. The negated test also sends NaN to the zero time, which `value
// <= 0` would let through.
base::Time unixTime(double value) {
  if (!(value > 0)) return {};
  if (value >= 1e12) {
    std::optional<int64_t> ms = base::FloatToInt(value);
    // Out of the 64-bit range: not a time any agent wrote.
    if (!ms) return {};
    return base::Time::UnixMilli(*ms);
  }
  // The value is below 1e12 here, so the whole part fits int64_t; 1700000000.25 becomes 1700000000
  // s and 250000000 ns.
  double whole = 0;
  double frac = std::modf(value, &whole);
  return base::Time::Unix(static_cast<int64_t>(whole), static_cast<int64_t>(frac * 1e9));
}

// RFC 3339 is tried before a plain number; numeric text then follows the same 1e12 rule as a JSON
// number.
base::Time parseTimeText(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (auto t = base::ParseRFC3339(trimmed); t.has_value()) return *t;
  if (auto f = base::ParseFloat(trimmed); f.has_value()) return unixTime(*f);
  return {};
}

base::Time parseTime(json::Value value) {
  if (value.IsString()) return parseTimeText(value.String());
  if (std::optional<double> d = value.AsDouble()) return unixTime(*d);
  return {};
}

// A zero time means unknown: as input it changes nothing, as a bound it gives way to the first
// known time. Times may arrive in any order.
void updateBounds(schema::Session& session, const base::Time& t) {
  if (t.IsZero()) return;
  if (session.StartedAt.IsZero() || session.StartedAt.After(t)) session.StartedAt = t;
  if (session.UpdatedAt.IsZero() || session.UpdatedAt.Before(t)) session.UpdatedAt = t;
}

std::string firstLine(std::string_view text) {
  // Trimmed before the newline search, or leading blank lines would give an empty title.
  std::string_view line = base::TrimSpace(text);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  // Cut on a code-point boundary so a title never ends in half a character.
  line = base::CutUTF8(line, kTitleMaxBytes);
  return std::string(base::TrimSpace(line));
}

// A word outside these lists, such as "model", gives an empty string.
std::string parseRole(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "user" || w == "human") return std::string(schema::kRoleUser);
  if (w == "assistant" || w == "ai") return std::string(schema::kRoleAssistant);
  if (w == "system") return std::string(schema::kRoleSystem);
  if (w == "tool") return std::string(schema::kRoleTool);
  return {};
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace strovia::parsers::cline::internal
