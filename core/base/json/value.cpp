// Read access to a parsed Document.
#include <cmath>

#include "core/base/json/dom_internal.h"
#include "core/base/json/record.h"
#include "core/base/json/value.h"
#include "core/base/text.h"

namespace strovia::json {

using internal::Slot;

bool IsIncompleteJSON(const base::Error& err) { return base::Is(err, ErrUnexpectedEnd); }

std::optional<int64_t> SyntaxErrorOffset(const base::Error& err) {
  // The offset travels as a payload on the error chain, so it is found even after the error has
  // been wrapped.
  const SyntaxError* s = base::As<SyntaxError>(err);
  if (s == nullptr) return std::nullopt;
  return s->offset;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only by a Kind outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new kind is not handled.
  return "unknown";
}

// The null check here covers the accessors below: an absent value reads as kNull, so any test for
// another kind fails before storage_ is dereferenced.
Kind Value::kind() const { return storage_ ? storage_->slots[index_].kind : Kind::kNull; }

std::optional<bool> Value::AsBool() const {
  if (kind() != Kind::kBool) return std::nullopt;
  return storage_->slots[index_].a != 0;
}

std::string_view Value::String() const {
  if (kind() != Kind::kString) return {};
  return storage_->Text(storage_->slots[index_]);
}

std::optional<std::string_view> Value::AsString() const {
  if (kind() != Kind::kString) return std::nullopt;
  return storage_->Text(storage_->slots[index_]);
}

std::string_view Value::NumberText() const {
  if (kind() != Kind::kNumber) return {};
  return RawText();
}

std::optional<int64_t> Value::AsInt64() const {
  // A literal flagged kFraction is refused even when its value is whole, so "3.0" gives nullopt
  // here; AsIntegral accepts it.
  if (kind() != Kind::kNumber || (storage_->slots[index_].flags & internal::kFraction))
    return std::nullopt;
  return base::ParseInt(RawText());
}

std::optional<uint64_t> Value::AsUint64() const {
  if (kind() != Kind::kNumber || (storage_->slots[index_].flags & internal::kFraction))
    return std::nullopt;
  return base::ParseUint(RawText());
}

std::optional<double> Value::AsDouble() const {
  if (kind() != Kind::kNumber) return std::nullopt;
  return base::ParseFloat(RawText());
}

std::optional<int64_t> Value::AsIntegral() const {
  if (kind() != Kind::kNumber) return std::nullopt;
  // Plain integers skip the double, which is exact only up to 2^53: 9007199254740993 would
  // otherwise come back as 9007199254740992.
  if (!(storage_->slots[index_].flags & internal::kFraction)) return AsInt64();
  std::optional<double> d = AsDouble();
  // "3.0" passes since trunc(3.0) is 3.0, while "2.5" truncates to 2 and is refused. FloatToInt
  // then settles the range.
  if (!d || std::trunc(*d) != *d) return std::nullopt;
  return base::FloatToInt(*d);
}

size_t Value::size() const {
  const Kind k = kind();
  if (k != Kind::kArray && k != Kind::kObject) return 0;
  // For containers, a holds the child count and b the slot index just past the last descendant.
  return storage_->slots[index_].a;
}

Value Value::Find(std::string_view key) const {
  if (kind() != Kind::kObject) return Value();
  const Slot& obj = storage_->slots[index_];
  // Zero can mean "not found" because a member's value sits at least two slots after its object.
  uint32_t found = 0;
  // A key slot is followed directly by its value, so Next(k + 1) steps over the whole value,
  // nested or not, to the next key. The loop does not stop at a match, which lets the last
  // duplicate win.
  for (uint32_t k = index_ + 1; k < obj.b; k = storage_->Next(k + 1)) {
    if (storage_->Text(storage_->slots[k]) == key) found = k + 1;
  }
  return found ? Value(storage_, found) : Value();
}

Value Value::FindFold(std::string_view key) const {
  // The test is for presence, so an exact key holding null still beats a folded match.
  if (Value exact = Find(key)) return exact;
  if (kind() != Kind::kObject) return Value();
  const Slot& obj = storage_->slots[index_];
  for (uint32_t k = index_ + 1; k < obj.b; k = storage_->Next(k + 1)) {
    if (internal::EqualFoldKey(storage_->Text(storage_->slots[k]), key))
      return Value(storage_, k + 1);
  }
  return Value();
}

Value Value::At(size_t i) const {
  if (kind() != Kind::kArray || i >= size()) return Value();
  uint32_t e = index_ + 1;
  // Elements vary in slot count, so the i-th cannot be computed and is reached by i steps.
  for (size_t n = 0; n < i; ++n) e = storage_->Next(e);
  return Value(storage_, e);
}

Value::Elements Value::elements() const {
  if (kind() != Kind::kArray) return {nullptr, 0, 0};
  return {storage_, index_ + 1, storage_->slots[index_].b};
}

Value::Members Value::members() const {
  if (kind() != Kind::kObject) return {nullptr, 0, 0};
  return {storage_, index_ + 1, storage_->slots[index_].b};
}

Value::ElementIterator Value::Elements::begin() const { return {storage, first}; }
Value::ElementIterator Value::Elements::end() const { return {storage, stop}; }
Value::MemberIterator Value::Members::begin() const { return {storage, first}; }
Value::MemberIterator Value::Members::end() const { return {storage, stop}; }

Value::ElementIterator& Value::ElementIterator::operator++() {
  index_ = storage_->Next(index_);
  return *this;
}

Value::MemberIterator& Value::MemberIterator::operator++() {
  // index_ rests on a key; its value is one slot further, and Next skips that value with all its
  // children.
  index_ = storage_->Next(index_ + 1);
  return *this;
}

Member Value::MemberIterator::operator*() const {
  return Member{storage_->Text(storage_->slots[index_]), Value(storage_, index_ + 1)};
}

size_t Value::begin_offset() const { return storage_ ? storage_->slots[index_].begin : 0; }
size_t Value::end_offset() const { return storage_ ? storage_->slots[index_].end : 0; }

std::string_view Value::RawText() const {
  if (!storage_) return {};
  const Slot& s = storage_->slots[index_];
  // For a string the range includes its quotes, which the writer strips when it copies raw text.
  return std::string_view(storage_->input).substr(s.begin, s.end - s.begin);
}

}  // namespace strovia::json
