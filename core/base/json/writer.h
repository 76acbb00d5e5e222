// The JSON writer, with the system's rules: compact unless asked to indent;
// strings escaped with `"` `\` `\n` `\r` `\t`, other control characters and
// `<` `>` `&` U+2028 U+2029 as lower-case `\u00xx` escapes and invalid UTF-8
// as `\ufffd`; floats in Go's shortest layout; NaN and Inf an error. The same
// calls always give the same bytes.
//
//   std::string out;
//   json::Writer w(out);
//   w.BeginObject();
//   w.Key("id");   w.String(id);
//   w.Key("seq");  w.Int(seq);
//   w.EndObject();
//   TRY(w.Finish());
//
// Errors are sticky: the first failure (a non-finite float, an invalid raw
// value, calls out of order) is kept, later calls do nothing, and Finish or
// status() reports it. Not thread-safe; one Writer per output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/value.h"

namespace strovia::json {

// NaN or Inf given to the writer: "unsupported value: NaN" ("+Inf", "-Inf").
extern const base::Error ErrUnsupportedValue;
// Writer calls out of order (a Key outside an object, a value where a key is
// due, an unclosed container at Finish).
extern const base::Error ErrWriterMisuse;

struct WriteOptions {
  // Go MarshalIndent layout with no prefix and two spaces per level: one
  // member or element per line, "key": value with one blank after the colon,
  // `[]` and `{}` for empty containers. Default: compact.
  bool indent = false;
  // Append one "\n" after the value at Finish.
  bool trailing_newline = false;
};

class Node;

// How WriteValue writes the numbers of a DOM value.
enum class NumberLayout {
  kLiteral,  // the literal text as read ("1.50" stays "1.50")
  // As a 64-bit float in the shortest layout ("1.50" becomes "1.5", "1e2"
  // "100"), as an untyped value round-trips; a literal beyond the float range
  // keeps its text.
  kFloat64,
};

class Writer {
 public:
  // Appends to `out`, which must outlive the Writer.
  explicit Writer(std::string& out, const WriteOptions& options = {});

  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  // Go's shortest float layout ("1", "0.5", "1e-7", "1e+21"); NaN or Inf
  // fails with ErrUnsupportedValue.
  void Double(double d);
  // A number written as the given literal text, unchanged (a number read by
  // the reader keeps its text). Text that is not a JSON number fails.
  void NumberText(std::string_view literal);
  void String(std::string_view s);

  void BeginArray();
  void EndArray();
  void BeginObject();
  // The next member's key. REQUIRES: inside an object, a value not pending.
  void Key(std::string_view key);
  void EndObject();

  // One complete JSON value given as text, checked, and written compact or
  // re-indented into place (white space between tokens is replaced, string
  // contents re-escaped for `<` `>` `&` U+2028 U+2029; the bytes are otherwise
  // kept). Invalid text fails with the reader's error.
  void Raw(std::string_view json);

  // A DOM value as an untyped value: numbers as their literal text, strings
  // re-escaped, objects written as maps (keys in sorted byte order, the last
  // of duplicate keys kept). Use Raw(v.RawText()) to copy bytes instead.
  void WriteValue(const Value& v, NumberLayout numbers = NumberLayout::kLiteral);
  // An owned value (node.h): objects in their member order, maps sorted.
  void WriteNode(const Node& n);

  // Records an error from outside (a codec that cannot encode its value);
  // the first error wins.
  void Fail(base::Error err);
  bool ok() const { return status_.has_value(); }
  const base::Status& status() const { return status_; }

  // Checks that exactly one complete value was written and appends the
  // trailing newline if asked; returns the first error. Calling Finish is
  // optional when the output is a fragment checked by status().
  base::Status Finish();

 private:
  enum class Frame : uint8_t { kArray, kObject };
  void BeforeValue();
  void Newline(size_t depth);
  void WriteRawValue(const Value& v, size_t depth);

  std::string& out_;
  WriteOptions options_;
  base::Status status_;
  std::vector<Frame> stack_;
  std::vector<Member> sort_scratch_;  // members of the objects WriteValue has open
  bool first_in_container_ = true;    // no element yet in the innermost container
  bool key_pending_ = false;          // a Key was written, its value is due
  bool done_ = false;                 // a complete top-level value is written
};

// Appends s as a JSON string (quotes included) with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);
// Go's shortest float layout; REQUIRES: d is finite.
void AppendFloat(std::string& out, double d);

// One JSON value given as text rewritten compact or indented (same rules as
// Writer::Raw).
base::Result<std::string> Compact(std::string_view json);
base::Result<std::string> Indent(std::string_view json);

}  // namespace strovia::json
