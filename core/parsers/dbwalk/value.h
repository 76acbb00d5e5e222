// One value of an agent database row, and a row as the walks hold it.
//
// A row maps column names to values. Rows of one table share their column
// list, so a row costs one value per column and nothing per name. A key that
// is absent from a row and a key that holds NULL both read as a null value;
// they differ only when a row is written out again (see row_json.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/time.h"

namespace strovia::parsers::dbwalk {

enum class Kind {
  kNull,
  kInt,
  kFloat,
  kText,
  kBytes,
  kBool,     // only in rows rebuilt from a snapshot
  kRawJSON,  // a JSON list or object in a row rebuilt from a snapshot, kept as its JSON text
};

class Value {
 public:
  Value() = default;  // NULL
  static Value Int(int64_t v) { return Value(v); }
  static Value Float(double v) { return Value(v); }
  static Value Text(std::string v) { return Value(TextBox{std::move(v)}); }
  static Value Bytes(std::string v) { return Value(BytesBox{std::move(v)}); }
  static Value Bool(bool v) { return Value(v); }
  static Value RawJSON(std::string v) { return Value(RawBox{std::move(v)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  // REQUIRES: the matching kind.
  int64_t int_value() const { return std::get<int64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  // The text of a kText, kBytes or kRawJSON value; empty for the other kinds.
  std::string_view text() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct TextBox {
    std::string s;
    bool operator==(const TextBox&) const = default;
  };
  struct BytesBox {
    std::string s;
    bool operator==(const BytesBox&) const = default;
  };
  struct RawBox {
    std::string s;
    bool operator==(const RawBox&) const = default;
  };
  template <typename T>
  explicit Value(T v) : v_(std::move(v)) {}

  // The order follows Kind.
  std::variant<std::monostate, int64_t, double, TextBox, BytesBox, bool, RawBox> v_;
};

using Columns = std::vector<std::string>;

// One row: the values of a shared column list, in its order. Copying a row
// copies its values and shares the column list.
class Row {
 public:
  Row() : columns_(std::make_shared<const Columns>()) {}
  Row(std::shared_ptr<const Columns> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  // The value under `column`, or nullptr when the row has no such key.
  const Value* Find(std::string_view column) const;
  // The value under `column`; NULL when the row has no such key.
  const Value& Get(std::string_view column) const;
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  const std::string& name(size_t i) const { return (*columns_)[i]; }
  const Value& value(size_t i) const { return values_[i]; }

  // The same keys, with every bytes value turned into the text of its bytes.
  Row WithBytesAsText() const;

 private:
  std::shared_ptr<const Columns> columns_;
  std::vector<Value> values_;
};

// `t` when its year (in UTC) lies in 1..9999, else the zero time. Agents
// write seconds, milliseconds or worse into the same columns; a value read
// with the wrong unit lands tens of thousands of years away, and such a time
// is unknown rather than a date that no record can carry.
base::Time KnownTimeOrZero(const base::Time& t);

}  // namespace strovia::parsers::dbwalk
