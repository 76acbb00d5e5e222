// The non-template parts of typed mapping: key folding, error texts, times.
#include "core/base/json/record.h"

#include "core/base/text.h"

namespace strovia::json {

const base::Error ErrType = base::NewSentinel("cannot decode JSON value");
const base::Error ErrUnknownField = base::NewSentinel("unknown field");

// Only the value's kind and the target type enter the text. The offset is raised by one, so a
// value at offset 0 is reported at byte 1. Wrapping ErrType keeps the failure matchable with
// base::Is.
base::Error TypeMismatch(const Value& v, std::string_view want) {
  return base::WrapMessage(fmt::format("cannot decode JSON {} into {} at byte {}",
                                       KindName(v.kind()), want, v.begin_offset() + 1),
                           ErrType);
}

// Nested failures are wrapped from the inside out, so the outermost key comes first. The record
// codec passes the key as declared, not as the input spells it.
base::Error WrapField(const base::Error& err, std::string_view key) {
  return base::Wrapf(err, "decode field \"{}\"", key);
}

namespace internal {

bool EqualFoldKey(std::string_view a, std::string_view b) {
  bool ascii = true;
  if (a.size() == b.size()) {
    for (size_t i = 0; i < a.size(); ++i) {
      unsigned char x = static_cast<unsigned char>(a[i]);
      unsigned char y = static_cast<unsigned char>(b[i]);
      // The OR has its top bit set when either byte is non-ASCII; the full strings then go to
      // base::EqualFold.
      if ((x | y) >= 0x80) {
        ascii = false;
        break;
      }
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
      if (x != y) return false;
    }
    if (ascii) return true;
  } else {
    // Lengths can differ only through non-ASCII letters (the Kelvin sign
    // folds to "k").
    bool any_high = false;
    for (char c : a) any_high |= static_cast<unsigned char>(c) >= 0x80;
    for (char c : b) any_high |= static_cast<unsigned char>(c) >= 0x80;
    if (!any_high) return false;
  }
  return base::EqualFold(a, b);
}

// The record codec passes the member's value, so the position is the value's, not the key's.
base::Error UnknownField(const Value& v) {
  return base::WrapMessage(fmt::format("unknown field at byte {}", v.begin_offset() + 1),
                           ErrUnknownField);
}

void EncodeTime(Writer& w, const base::Time& t) {
  base::Result<std::string> text = base::FormatRFC3339Nano(t);
  if (!text) {
    // With no status to return, the failure stays with the writer until Marshal calls Finish().
    w.Fail(text.error());
    return;
  }
  w.String(*text);
}

base::Status DecodeTime(const Value& v, base::Time& out) {
  if (v.IsNull()) return base::Ok();
  if (!v.IsString()) return base::Fail(TypeMismatch(v, "time"));
  base::Result<base::Time> t = base::ParseRFC3339(v.String());
  if (!t) {
    // The time parser's own text may quote the input; this one does not.
    return base::Fail(base::Errorf("invalid RFC 3339 time at byte {}", v.begin_offset() + 1));
  }
  // Assigned only after a successful parse, so a failed decode leaves out unchanged.
  out = *t;
  return base::Ok();
}

}  // namespace internal
}  // namespace strovia::json
