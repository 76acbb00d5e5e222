/*
 * Turns loosely typed SQLite values into strings, integers and times. A value of the wrong kind
 * gives an empty string, the fallback or the zero time, never an error, so a bad column can't fail
 * a session by itself.
 */
#include <cmath>

#include "core/base/text.h"
#include "core/parsers/hermes/internal.h"

namespace strovia::parsers::hermes::internal {

std::string StringValue(const dbwalk::Value& v) {
  if (v.kind() == dbwalk::Kind::kText) return std::string(base::TrimSpace(v.text()));
  // Blobs stay bytes in the rows, but their text is what the snapshot keeps.
  if (v.kind() == dbwalk::Kind::kBytes) return base::SanitizeUTF8(base::TrimSpace(v.text()));
  return {};
}

int64_t IntValue(const dbwalk::Value& v, int64_t fallback) {
  switch (v.kind()) {
    case dbwalk::Kind::kNull:
      return fallback;
    case dbwalk::Kind::kInt:
      return v.int_value();
    case dbwalk::Kind::kFloat:
      // The fallback is also used when the float has no integer value that fits, not just for
      // NULL.
      return base::FloatToInt(v.float_value()).value_or(fallback);
    case dbwalk::Kind::kBytes:
      return base::ParseInt(v.text()).value_or(fallback);
    default:
      return fallback;
  }
}

namespace {

base::Time FromSeconds(double seconds) {
  if (seconds == 0) return {};
  auto whole = base::FloatToInt(std::trunc(seconds));
  if (!whole) return {};
  // For 1700000000.25 the whole part is 1700000000 and the rest, 0.25, becomes 250000000
  // nanoseconds. Truncation goes toward zero, so a negative time has a negative rest.
  auto nanos = static_cast<int64_t>((seconds - static_cast<double>(*whole)) * 1e9);
  return dbwalk::KnownTimeOrZero(base::Time::Unix(*whole, nanos));
}

}  // namespace

base::Time TimestampValue(const dbwalk::Value& v) {
  switch (v.kind()) {
    case dbwalk::Kind::kText: {
      if (auto t = base::ParseRFC3339(v.text())) return dbwalk::KnownTimeOrZero(t->UTC());
      // An unreadable number becomes 0, which FromSeconds turns into the zero time.
      return FromSeconds(base::ParseFloat(v.text()).value_or(0));
    }
    case dbwalk::Kind::kBytes:
      return FromSeconds(base::ParseFloat(v.text()).value_or(0));
    case dbwalk::Kind::kInt:
      if (v.int_value() == 0) return {};
      return dbwalk::KnownTimeOrZero(base::Time::Unix(v.int_value(), 0));
    case dbwalk::Kind::kFloat:
      return FromSeconds(v.float_value());
    default:
      return {};
  }
}

}  // namespace strovia::parsers::hermes::internal
