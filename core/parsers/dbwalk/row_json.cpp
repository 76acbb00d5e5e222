/*
 * Converts rows to JSON objects and back. WriteRow sorts the keys, so the output does not depend
 * on column order, and ValueFromJSON does the per-value work for both RowFromJSON overloads. The
 * round trip keeps values but not every kind: bytes are written as a string and come back as text.
 */
#include "core/parsers/dbwalk/row_json.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace strovia::parsers::dbwalk {

void WriteRow(json::Writer& w, const Row& row) {
  // Sorts indices rather than the row, which is const; each index still finds both the name and
  // its value.
  std::vector<size_t> order(row.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return row.name(a) < row.name(b); });
  w.BeginObject();
  for (size_t i : order) {
    // Of two equal keys only the last is kept, as a decoder would read them.
    const std::string& name = row.name(i);
    w.Key(name);
    const Value& v = row.value(i);
    switch (v.kind()) {
      case Kind::kNull:
        w.Null();
        break;
      case Kind::kInt:
        w.Int(v.int_value());
        break;
      case Kind::kFloat:
        w.Double(v.float_value());
        break;
      case Kind::kText:
      case Kind::kBytes:
        w.String(v.text());
        break;
      case Kind::kBool:
        w.Bool(v.bool_value());
        break;
      case Kind::kRawJSON:
        // Copied into the output as is, so the stored text has to be one complete JSON value
        // already.
        w.Raw(v.text());
        break;
    }
  }
  w.EndObject();
}

Value ValueFromJSON(const json::Value& j) {
  switch (j.kind()) {
    case json::Kind::kNull:
      return Value();
    case json::Kind::kBool:
      return Value::Bool(*j.AsBool());
    case json::Kind::kNumber:
      // Integers are tried first so that large ones keep all their digits; a double is exact only
      // up to 2^53.
      if (auto i = j.AsInt64()) return Value::Int(*i);
      if (auto d = j.AsDouble()) return Value::Float(*d);
      return Value::RawJSON(std::string(j.RawText()));  // beyond a double's range
    case json::Kind::kString:
      return Value::Text(std::string(j.String()));
    case json::Kind::kArray:
    case json::Kind::kObject:
      // Nested values are not unpacked but kept as their source text, which WriteRow later emits
      // verbatim.
      return Value::RawJSON(std::string(j.RawText()));
  }
  return Value();
}

Row RowFromJSON(const json::Value& object) {
  auto names = std::make_shared<Columns>();
  std::vector<Value> values;
  for (const json::Member& m : object.members()) {
    Value v = ValueFromJSON(m.value);
    // A repeated key overwrites the earlier value but keeps its first position:
    // {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
    auto it = std::find(names->begin(), names->end(), m.key);
    if (it != names->end()) {
      values[static_cast<size_t>(it - names->begin())] = std::move(v);
    } else {
      names->emplace_back(m.key);
      values.push_back(std::move(v));
    }
  }
  return Row(std::move(names), std::move(values));
}

Row RowFromJSON(const std::map<std::string, json::Value>& members) {
  auto names = std::make_shared<Columns>();
  std::vector<Value> values;
  // Map keys are unique and come in sorted order, so no search for duplicates is needed and the
  // row's columns are sorted by name.
  for (const auto& [key, value] : members) {
    names->push_back(key);
    values.push_back(ValueFromJSON(value));
  }
  return Row(std::move(names), std::move(values));
}

}  // namespace strovia::parsers::dbwalk
