// Temporary: every entry point fails until the implementation lands.
#include "core/base/json/json.h"

namespace strovia::json {

// Callers match these errors with base::Is, by identity and not by text, so each must stay a
// single object that other errors wrap.
const base::Error ErrUnexpectedEnd = base::NewSentinel("unexpected end of JSON input");
const base::Error ErrSyntax = base::NewSentinel("syntax error");
// Objects in one file are initialized in the order they are defined, so ErrSyntax has to stay
// above this line, which wraps it. The wrapping makes a depth error match ErrSyntax as well.
const base::Error ErrTooDeep = base::WrapMessage("exceeded max nesting depth", ErrSyntax);
const base::Error ErrUnsupportedValue = base::NewSentinel("unsupported value");
const base::Error ErrWriterMisuse = base::NewSentinel("json writer misuse");
const base::Error ErrType = base::NewSentinel("cannot decode JSON value");
const base::Error ErrUnknownField = base::NewSentinel("unknown field");

namespace {
// Wraps none of the sentinels above, so a check for ErrSyntax or ErrUnexpectedEnd does not match
// it.
base::Error NotYet() { return base::NewError("json: not implemented yet"); }
}  // namespace

namespace internal {
struct Storage {};
bool EqualFoldKey(std::string_view, std::string_view) { return false; }
base::Error TypeMismatch(const Value&, std::string_view) { return ErrType; }
base::Error UnknownField(const Value&) { return ErrUnknownField; }
// Hands the error back as it came, without adding the field name.
base::Error WrapField(const base::Error& err, std::string_view) { return err; }
// There is no return value to carry the error, so it goes into the writer's status and surfaces at
// Finish.
void EncodeTime(Writer& w, const base::Time&) { w.Fail(NotYet()); }
// Fails without writing to the time argument, which keeps the value it had.
base::Status DecodeTime(const Value&, base::Time&) { return base::Fail(NotYet()); }
}  // namespace internal

bool IsIncompleteJSON(const base::Error& err) { return base::Is(err, ErrUnexpectedEnd); }
std::optional<int64_t> SyntaxErrorOffset(const base::Error&) { return std::nullopt; }
std::string_view KindName(Kind) { return ""; }

// With kNull for every value, IsNull() holds and the other kind checks in the class are false, so
// code that branches on the kind takes its null path.
Kind Value::kind() const { return Kind::kNull; }
std::optional<bool> Value::AsBool() const { return std::nullopt; }
std::string_view Value::String() const { return {}; }
std::optional<std::string_view> Value::AsString() const { return std::nullopt; }
std::string_view Value::NumberText() const { return {}; }
std::optional<int64_t> Value::AsInt64() const { return std::nullopt; }
std::optional<uint64_t> Value::AsUint64() const { return std::nullopt; }
std::optional<double> Value::AsDouble() const { return std::nullopt; }
std::optional<int64_t> Value::AsIntegral() const { return std::nullopt; }
size_t Value::size() const { return 0; }
// The lookups give a default Value, whose present() is false, so a chain such as
// Find("a").Find("b") ends in an absent value and not a crash.
Value Value::Find(std::string_view) const { return {}; }
Value Value::FindFold(std::string_view) const { return {}; }
Value Value::At(size_t) const { return {}; }
Value::Elements Value::elements() const { return {nullptr, 0, 0}; }
Value::Members Value::members() const { return {nullptr, 0, 0}; }
Value::ElementIterator Value::Elements::begin() const { return {storage, first}; }
// Returns first and not stop, so begin() equals end() whatever the bounds are. A range-for over
// the elements runs zero times and never reaches the operator++ below, which does not advance.
Value::ElementIterator Value::Elements::end() const { return {storage, first}; }
Value::MemberIterator Value::Members::begin() const { return {storage, first}; }
// Same rule as for elements: the range is empty, so the blank Member from operator* is not seen by
// a range-for.
Value::MemberIterator Value::Members::end() const { return {storage, first}; }
Value::ElementIterator& Value::ElementIterator::operator++() { return *this; }
Value::MemberIterator& Value::MemberIterator::operator++() { return *this; }
Member Value::MemberIterator::operator*() const { return {}; }
size_t Value::begin_offset() const { return 0; }
size_t Value::end_offset() const { return 0; }
std::string_view Value::RawText() const { return {}; }

// These are defaulted here and not in the header because destroying the unique_ptr needs a
// complete Storage, which the empty struct above provides.
Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// Fails before touching storage_, and root() is absent either way.
base::Status Document::Parse(std::string_view, const ParseOptions&) { return base::Fail(NotYet()); }
Value Document::root() const { return {}; }
std::string_view Document::input() const { return {}; }
base::Result<Document> Parse(std::string_view, const ParseOptions&) { return base::Fail(NotYet()); }
base::Status Validate(std::string_view, const ParseOptions&) { return base::Fail(NotYet()); }

Writer::Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}
// Each write method reports through Fail and leaves the output string as it was.
void Writer::Null() { Fail(NotYet()); }
void Writer::Bool(bool) { Fail(NotYet()); }
void Writer::Int(int64_t) { Fail(NotYet()); }
void Writer::Uint(uint64_t) { Fail(NotYet()); }
void Writer::Double(double) { Fail(NotYet()); }
void Writer::NumberText(std::string_view) { Fail(NotYet()); }
void Writer::String(std::string_view) { Fail(NotYet()); }
void Writer::BeginArray() { Fail(NotYet()); }
void Writer::EndArray() { Fail(NotYet()); }
void Writer::BeginObject() { Fail(NotYet()); }
void Writer::Key(std::string_view) { Fail(NotYet()); }
void Writer::EndObject() { Fail(NotYet()); }
void Writer::Raw(std::string_view) { Fail(NotYet()); }
void Writer::WriteValue(const Value&) { Fail(NotYet()); }
void Writer::WriteNode(const Node&) { Fail(NotYet()); }
void Writer::Fail(base::Error err) {
  // Only the first error is kept. After Int() and then EndArray(), the status still holds the
  // error from Int().
  if (status_) status_ = base::Fail(std::move(err));
}
base::Status Writer::Finish() { return status_; }
// Appends nothing, not even the quotes.
void AppendQuoted(std::string&, std::string_view) {}
void AppendFloat(std::string&, double) {}
base::Result<std::string> Compact(std::string_view) { return base::Fail(NotYet()); }
base::Result<std::string> Indent(std::string_view) { return base::Fail(NotYet()); }

// The factories drop their argument and return a default Node, so Int(5) and Int(6) give the same
// thing.
Node Node::Bool(bool) { return {}; }
Node Node::Int(int64_t) { return {}; }
Node Node::Uint(uint64_t) { return {}; }
Node Node::Float(double) { return {}; }
Node Node::Number(std::string) { return {}; }
Node Node::String(std::string) { return {}; }
Node Node::Array() { return {}; }
Node Node::Object() { return {}; }
Node Node::Map() { return {}; }
Node Node::Raw(std::string) { return {}; }
Node Node::FromValue(const Value&) { return {}; }
std::optional<bool> Node::AsBool() const { return std::nullopt; }
std::optional<int64_t> Node::AsInt64() const { return std::nullopt; }
std::optional<double> Node::AsDouble() const { return std::nullopt; }
// Append and Set do store the child and return a reference to the stored node, so a caller can go
// on filling it in place.
Node& Node::Append(Node n) { return elements_.emplace_back(std::move(n)); }
Node& Node::Set(std::string key, Node n) { return members_.emplace_back(std::move(key), std::move(n)).second; }
// Finds nothing even after Set has stored the key, just as size() stays 0 after Append.
const Node* Node::Find(std::string_view) const { return nullptr; }
Node* Node::Find(std::string_view) { return nullptr; }
size_t Node::size() const { return 0; }
// False for every pair, including a node compared with itself.
bool operator==(const Node&, const Node&) { return false; }

// The text of an empty object, so the result is valid JSON whatever the map holds.
std::string EncodeStringMap(const std::map<std::string, std::string>&) { return "{}"; }
std::map<std::string, std::string> DecodeStringMap(std::string_view) { return {}; }
std::string EncodeStringList(const std::vector<std::string>&) { return "[]"; }
std::vector<std::string> DecodeStringList(std::string_view) { return {}; }

}  // namespace strovia::json
