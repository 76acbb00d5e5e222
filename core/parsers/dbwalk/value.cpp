/*
 * Implements the lookups of Value and Row and the year check on times. A Row pairs values_ with
 * the shared *columns_ by index, so a name found at position i is answered with the value at i.
 */
#include "core/parsers/dbwalk/value.h"

namespace strovia::parsers::dbwalk {

// The view points into this value's own string, so it must not outlive the value or a change to
// it.
std::string_view Value::text() const {
  switch (kind()) {
    case Kind::kText:
      return std::get<TextBox>(v_).s;
    case Kind::kBytes:
      return std::get<BytesBox>(v_).s;
    case Kind::kRawJSON:
      return std::get<RawBox>(v_).s;
    default:
      return {};
  }
}

const Value* Row::Find(std::string_view column) const {
  // Rows have a few dozen columns at most: a scan beats hashing here.
  for (size_t i = 0; i < values_.size(); ++i) {
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

const Value& Row::Get(std::string_view column) const {
  // Static, so that the reference returned for an absent key stays valid after the call.
  static const Value kNull;
  const Value* v = Find(column);
  return v == nullptr ? kNull : *v;
}

Row Row::WithBytesAsText() const {
  std::vector<Value> values = values_;
  for (Value& v : values) {
    // The bytes are copied into a new string before v, which text() points into, is overwritten.
    if (v.kind() == Kind::kBytes) v = Value::Text(std::string(v.text()));
  }
  return Row(columns_, std::move(values));
}

base::Time KnownTimeOrZero(const base::Time& t) {
  if (t.IsZero()) return t;
  int64_t year = t.UTC().ToCivil().year;
  if (year < 1 || year > 9999) return base::Time();
  return t;
}

}  // namespace strovia::parsers::dbwalk
