// The JSON reader: a read-only DOM over one parsed text.
//
//   json::Document doc = TRY(json::Parse(line));
//   json::Value msg = doc.root().Find("message");
//   std::string_view text = msg.Find("content").String();
//
// Rules: objects keep their members in input order and Find lets a later
// duplicate key win; every number keeps its literal text and converts on
// demand; strings are decoded, with invalid UTF-8 and lone surrogate escapes
// read as U+FFFD; every value records its byte range in the input, so RawText
// gives a sub-value back byte for byte. Error messages never contain input
// text: they are stored in the archive.
//
// Storage is flat (one vector of nodes, one buffer of decoded strings, one copy
// of the input), so parsing a line allocates in proportion to the line, and a
// Document reused through Document::Parse allocates nothing once warm.
// A Document is not thread-safe to parse into, but a parsed Document may be
// read from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace strovia::json {

// ---- errors ----

// The text is exactly "unexpected end of JSON input": the input ends inside
// a value (or holds only white space), as when a writer is still appending.
extern const base::Error ErrUnexpectedEnd;
// Every syntax error unwraps to ErrSyntax and carries a SyntaxError payload.
// Its text is "syntax error at byte N: <what was wrong>", naming no input.
extern const base::Error ErrSyntax;
// Nesting deeper than ParseOptions::max_depth; unwraps to ErrSyntax too.
extern const base::Error ErrTooDeep;

// Payload of a syntax error. `offset` counts the bytes read up to and
// including the offending byte (the index of that byte plus one), which is
// what "invalid JSON at byte N" reports.
struct SyntaxError {
  int64_t offset = 0;
};

// True for an error that is or wraps ErrUnexpectedEnd. Identity decides, not
// text: an error that merely quotes the words (a copy made with Errorf, a
// message from elsewhere) is not one.
bool IsIncompleteJSON(const base::Error& err);
// The syntax-error offset on err's chain, if any.
std::optional<int64_t> SyntaxErrorOffset(const base::Error& err);

// ---- the DOM ----

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

namespace internal {
struct Storage;
struct ValueAccess;
}  // namespace internal

struct Member;

// A read-only handle on one value of a Document: cheap to copy, valid while
// the Document lives (moving the Document keeps it valid). A default Value is
// "absent": it is what Find returns for a missing key and reads like null
// (kind kNull, present() false), so lookups can be chained without checks.
class Value {
 public:
  Value() = default;

  bool present() const { return storage_ != nullptr; }
  explicit operator bool() const { return present(); }

  Kind kind() const;  // kNull when absent
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // ---- scalars: nullopt (or empty) when the kind differs ----
  std::optional<bool> AsBool() const;
  // The decoded string, a view into the Document. Empty when not a string.
  std::string_view String() const;
  std::optional<std::string_view> AsString() const;
  // The number's literal text as written ("1.50", "-0", "1e400"). Empty when
  // not a number.
  std::string_view NumberText() const;
  // Exact integer conversions: nullopt for a fraction or exponent, for out of
  // range, or when not a number.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // The nearest double; nullopt when not a number or when the magnitude
  // overflows (1e400). Never NaN or Inf.
  std::optional<double> AsDouble() const;
  // Like AsInt64, but also accepts an integral value written with a fraction
  // or exponent ("3.0", "1e3") when it fits in int64 exactly.
  std::optional<int64_t> AsIntegral() const;

  // ---- containers ----
  // Elements of an array or members of an object; 0 otherwise.
  size_t size() const;
  bool empty() const { return size() == 0; }

  // The member of an object whose key is exactly `key`; when the key occurs
  // more than once, the last one. Absent when not found or not an object.
  Value Find(std::string_view key) const;
  // Exact match first (last duplicate wins), then simple Unicode case folding
  // (the first folded match, as a record decoder sees keys).
  Value FindFold(std::string_view key) const;
  // The i-th element of an array (O(i): elements are walked). Absent when out
  // of range or not an array.
  Value At(size_t i) const;

  class ElementIterator;
  class MemberIterator;
  struct Elements {
    const internal::Storage* storage;
    uint32_t first, stop;  // slot indices: first child, past the last
    ElementIterator begin() const;
    ElementIterator end() const;
  };
  struct Members {
    const internal::Storage* storage;
    uint32_t first, stop;  // slot indices: first child, past the last
    MemberIterator begin() const;
    MemberIterator end() const;
  };
  // Range over array elements (empty for other kinds).
  Elements elements() const;
  // Range over object members in input order, duplicates included (empty for
  // other kinds).
  Members members() const;

  // ---- raw text ----
  // Byte range [begin, end) of the value in the parsed input, white space
  // around it excluded. {0, 0} when absent.
  size_t begin_offset() const;
  size_t end_offset() const;
  // The value's bytes exactly as the input holds them, inner white space
  // included. A view into the Document; copy it to keep it.
  std::string_view RawText() const;

 private:
  friend class Document;
  friend struct internal::ValueAccess;
  friend class ElementIterator;
  friend class MemberIterator;
  Value(const internal::Storage* s, uint32_t i) : storage_(s), index_(i) {}
  const internal::Storage* storage_ = nullptr;
  uint32_t index_ = 0;
};

// One member of an object, in input order.
struct Member {
  std::string_view key;  // decoded
  Value value;
};

class Value::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;
  ElementIterator() = default;
  ElementIterator(const internal::Storage* s, uint32_t i) : storage_(s), index_(i) {}
  Value operator*() const { return Value(storage_, index_); }
  ElementIterator& operator++();
  ElementIterator operator++(int) {
    ElementIterator t = *this;
    ++*this;
    return t;
  }
  bool operator==(const ElementIterator& o) const { return index_ == o.index_; }

 private:
  const internal::Storage* storage_ = nullptr;
  uint32_t index_ = 0;
};

class Value::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Member;
  MemberIterator() = default;
  MemberIterator(const internal::Storage* s, uint32_t key_index) : storage_(s), index_(key_index) {}
  Member operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    MemberIterator t = *this;
    ++*this;
    return t;
  }
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  const internal::Storage* storage_ = nullptr;
  uint32_t index_ = 0;
};

struct ParseOptions {
  // Arrays and objects nested deeper than this fail with ErrTooDeep.
  int max_depth = 10000;
};

// Owns a copy of the parsed text and everything its Values point into.
// Movable; Values stay valid across a move and die with the Document or at
// its next Parse.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses one complete JSON value (white space around it allowed; anything
  // else after it is a syntax error). Reuses this Document's buffers: parse
  // line after line into one Document to avoid allocation. On failure the
  // Document is empty (root() is absent). Inputs of 4 GiB or more fail.
  base::Status Parse(std::string_view text, const ParseOptions& options = {});

  // The top-level value; absent before a successful Parse.
  Value root() const;
  // The Document's copy of the parsed text.
  std::string_view input() const;

 private:
  std::unique_ptr<internal::Storage> storage_;
};

// Parses text (a whole file or one line) into a new Document.
base::Result<Document> Parse(std::string_view text, const ParseOptions& options = {});

// Checks that text is exactly one valid JSON value, without building a DOM.
base::Status Validate(std::string_view text, const ParseOptions& options = {});

}  // namespace strovia::json
