// Typed mapping: each record that travels as JSON is declared once, and one
// generic encoder and decoder walk the declaration.
//
//   struct Finding { std::string ID; std::optional<int64_t> MessageSeq; base::Time CreatedAt; };
//   // in the record's namespace (found by argument-dependent lookup):
//   constexpr auto JsonFields(const Finding*) {
//     return std::tuple{
//         json::Field{"id", &Finding::ID},
//         json::Field{"messageSeq", &Finding::MessageSeq, json::kOmitEmpty},
//         json::Field{"createdAt", &Finding::CreatedAt}};
//   }
//   std::string text = TRY(json::Marshal(finding));
//   Finding back;
//   TRY(json::Unmarshal(text, back));
//
// (Specialising json::Record<T> with a static `fields()` works too, for
// records whose namespace should not know about JSON.)
//
// Writing: members in declaration order. Reading (lenient): a key matches its
// member exactly, else without regard to letter case (simple Unicode
// folding); unknown keys are ignored unless DecodeOptions::strict; a later
// duplicate key wins; null leaves a member as it is (and clears a list, map
// or optional); a value of the wrong JSON type fails with ErrType.
//
// Member types understood: bool, integers (range-checked), double, float,
// std::string, base::Time (RFC 3339, trailing fraction zeros dropped),
// std::vector<T>, std::optional<T> (absent vs present: nullopt writes null),
// std::map<std::string, T> (keys written sorted), Node (untyped, owned),
// Value (untyped view, valid while its Document lives), RawJSON (bytes
// copied), and declared records. Other types: specialise json::Codec<T>.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/node.h"
#include "core/base/json/value.h"
#include "core/base/json/writer.h"
#include "core/base/time.h"

namespace strovia::json {

// A JSON value of the wrong kind for its member. Text: "cannot decode JSON
// <kind> into <type> at byte N", wrapped as `decode field "Key": ...` for each
// enclosing member. Never contains input text.
extern const base::Error ErrType;
// Strict decoding met a key that the record does not declare: "unknown field
// at byte N".
extern const base::Error ErrUnknownField;

// ---- declaring records ----

enum FieldOption : unsigned {
  kAlways = 0,  // the default: the member is always written
  // Left out when empty: "", 0, false, nullopt, an empty list or map, the zero
  // time, a null Node, an absent Value, an empty RawJSON.
  kOmitEmpty = 1u << 0,
  // An empty list or map is written as null (absent and empty alike).
  kNullWhenEmpty = 1u << 1,
};

template <typename T, typename M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned options = kAlways;
};
template <typename T, typename M>
Field(std::string_view, M T::*) -> Field<T, M>;
template <typename T, typename M>
Field(std::string_view, M T::*, unsigned) -> Field<T, M>;

// Specialise with `static constexpr auto fields() { return std::tuple{...}; }`
// or declare `JsonFields(const T*)` beside T.
template <typename T>
struct Record;

// A table lists every member of its record, or names the members it leaves
// out and why, beside it:
//   constexpr auto JsonLeftOut(const Finding*) {
//     return json::LeftOut{"the index is rebuilt after reading", &Finding::Index};
//   }
// (or `static constexpr auto left_out()` in a Record<T> specialisation). A
// record that is not an aggregate cannot have its members counted; its table
// says so the same way, naming no member. Encoding or decoding a record whose
// table does neither stops the build.
template <typename... M>
struct LeftOut {
  std::string_view reason;
  std::tuple<M...> members;
  constexpr LeftOut(std::string_view why, M... m) : reason(why), members(m...) {}
};

// Raw JSON text kept as bytes: decoding copies the value's text exactly;
// encoding writes it through Writer::Raw (compact or re-indented), and an
// empty text as null.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

struct DecodeOptions {
  // Fail on keys that the record does not declare.
  bool strict = false;
};

// Per-type encoding and decoding. A specialisation provides:
//   static void Encode(Writer& w, const T& v);            // errors via w.Fail
//   static base::Status Decode(const Value& v, T& out, const DecodeOptions& o);
//   static bool IsEmpty(const T& v);
template <typename T, typename Enable = void>
struct Codec;

// The error of a JSON value of the wrong type, and the context a field's
// decode failure gets: codecs and decoders written beside their records give
// the same texts as the generic ones.
base::Error TypeMismatch(const Value& v, std::string_view want);
base::Error WrapField(const base::Error& err, std::string_view key);

namespace internal {

// Exact equality first is the caller's job; this is simple Unicode folding
// with an ASCII fast path.
bool EqualFoldKey(std::string_view a, std::string_view b);
base::Error UnknownField(const Value& v);
void EncodeTime(Writer& w, const base::Time& t);
base::Status DecodeTime(const Value& v, base::Time& out);

template <typename T>
concept HasRecordSpec = requires {
  Record<T>::fields();
};
template <typename T>
concept HasAdlFields = requires(const T* p) {
  JsonFields(p);
};

template <typename T>
constexpr auto FieldsOf() {
  if constexpr (HasRecordSpec<T>) {
    return Record<T>::fields();
  } else {
    return JsonFields(static_cast<const T*>(nullptr));
  }
}

// Converts to any member type, so that `T{AnyMember{}, ...}` compiles for as
// many initializers as the aggregate T has members, and no more.
// Defined, though never called (it appears only in unevaluated checks):
// clang refuses an undefined conversion to a type without linkage, such as
// a record in an unnamed namespace.
struct AnyMember {
  template <typename U>
  [[noreturn]] operator U() const {
    std::abort();
  }
};

template <typename T, typename... A>
constexpr size_t MemberCount(A... members) {
  if constexpr (requires { T{members..., AnyMember{}}; }) {
    return MemberCount<T>(members..., AnyMember{});
  } else {
    return sizeof...(A);
  }
}

template <typename T>
concept HasRecordLeftOut = requires {
  Record<T>::left_out();
};
template <typename T>
concept HasAdlLeftOut = requires(const T* p) {
  JsonLeftOut(p);
};

template <typename T>
constexpr auto LeftOutOf() {
  if constexpr (HasRecordLeftOut<T>) {
    return Record<T>::left_out();
  } else if constexpr (HasAdlLeftOut<T>) {
    return JsonLeftOut(static_cast<const T*>(nullptr));
  } else {
    return LeftOut<>{""};
  }
}

template <typename T, typename P>
inline constexpr bool kIsMemberOf = false;
template <typename T, typename M>
inline constexpr bool kIsMemberOf<T, M T::*> = true;

template <typename T, typename... M>
constexpr size_t CountLeftOut(const LeftOut<M...>&) {
  static_assert((kIsMemberOf<T, M> && ...),
                "a member named as left out is not a member of the record");
  return sizeof...(M);
}

template <typename C, typename M>
C FieldRecord(const Field<C, M>&);

// The fields of T's table that are members of T itself, not of a base.
template <typename T, typename Fields, size_t... I>
constexpr size_t CountOwnFields(std::index_sequence<I...>) {
  return (size_t{0} + ... +
          (std::is_same_v<decltype(FieldRecord(std::get<I>(std::declval<Fields>()))), T> ? 1 : 0));
}

// Whether the table of T lists every member of T but those it names as left
// out. A base of T is one member here: its fields come from its own table,
// which is checked where the base is encoded. A record that is not an
// aggregate passes only when its table says it leaves members out.
template <typename T>
constexpr bool TableIsWhole() {
  using Fields = decltype(FieldsOf<T>());
  constexpr size_t listed = std::tuple_size_v<Fields>;
  constexpr size_t own = CountOwnFields<T, Fields>(std::make_index_sequence<listed>{});
  constexpr auto left_out = LeftOutOf<T>();
  if constexpr (!std::is_aggregate_v<T>) {
    return HasRecordLeftOut<T> || HasAdlLeftOut<T>;
  } else {
    return own + (own < listed ? 1 : 0) + CountLeftOut<T>(left_out) == MemberCount<T>();
  }
}

// Whether a table that leaves members out gives the reason.
template <typename T>
constexpr bool LeftOutSaysWhy() {
  if constexpr (HasRecordLeftOut<T> || HasAdlLeftOut<T>) {
    return !LeftOutOf<T>().reason.empty();
  } else {
    return true;
  }
}

template <typename T>
constexpr auto KeysOf() {
  constexpr auto fields = FieldsOf<T>();
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      fields);
}

template <typename T>
concept IsRecord = HasRecordSpec<T> || HasAdlFields<T>;

template <typename M>
void EncodeMember(Writer& w, const M& v, unsigned options, std::string_view key) {
  if ((options & kOmitEmpty) && Codec<M>::IsEmpty(v)) return;
  w.Key(key);
  if ((options & kNullWhenEmpty) && Codec<M>::IsEmpty(v)) {
    w.Null();
    return;
  }
  Codec<M>::Encode(w, v);
}

}  // namespace internal

// The number of members of the aggregate T, a base counting as one: what a
// table that lists every member has as many fields as.
template <typename T>
constexpr size_t MemberCount() {
  return internal::MemberCount<T>();
}

template <typename T>
void EncodeValue(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}

template <typename T>
base::Status DecodeValue(const Value& v, T& out, const DecodeOptions& options = {}) {
  return Codec<T>::Decode(v, out, options);
}

// The whole text decoded into out. Syntax errors are the reader's
// (ErrUnexpectedEnd, ErrSyntax); type errors ErrType.
template <typename T>
base::Status Unmarshal(std::string_view text, T& out, const DecodeOptions& options = {}) {
  Document doc = TRY(Parse(text));
  return Codec<T>::Decode(doc.root(), out, options);
}

// v written compact (or as the options say) into a new string.
template <typename T>
base::Result<std::string> Marshal(const T& v, const WriteOptions& options = {}) {
  std::string out;
  Writer w(out, options);
  Codec<T>::Encode(w, v);
  TRY(w.Finish());
  return out;
}

// Two-space indented, no trailing newline (Go MarshalIndent with "" and "  ").
template <typename T>
base::Result<std::string> MarshalIndent(const T& v) {
  return Marshal(v, WriteOptions{.indent = true});
}

// ---- codecs ----

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static base::Status Decode(const Value& v, bool& out, const DecodeOptions&) {
    if (v.IsNull()) return base::Ok();
    auto b = v.AsBool();
    if (!b) return base::Fail(TypeMismatch(v, "bool"));
    out = *b;
    return base::Ok();
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <typename I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void Encode(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static base::Status Decode(const Value& v, I& out, const DecodeOptions&) {
    if (v.IsNull()) return base::Ok();
    if constexpr (std::is_signed_v<I>) {
      auto n = v.AsInt64();
      if (!n || *n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max())
        return base::Fail(TypeMismatch(v, "int"));
      out = static_cast<I>(*n);
    } else {
      auto n = v.AsUint64();
      if (!n || *n > std::numeric_limits<I>::max()) return base::Fail(TypeMismatch(v, "uint"));
      out = static_cast<I>(*n);
    }
    return base::Ok();
  }
  static bool IsEmpty(I v) { return v == 0; }
};

template <typename F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static void Encode(Writer& w, F v) { w.Double(static_cast<double>(v)); }
  static base::Status Decode(const Value& v, F& out, const DecodeOptions&) {
    if (v.IsNull()) return base::Ok();
    auto d = v.AsDouble();
    if (!d) return base::Fail(TypeMismatch(v, "float"));
    if constexpr (std::is_same_v<F, float>) {
      if (*d > std::numeric_limits<float>::max() || *d < -std::numeric_limits<float>::max())
        return base::Fail(TypeMismatch(v, "float32"));
    }
    out = static_cast<F>(*d);
    return base::Ok();
  }
  static bool IsEmpty(F v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static base::Status Decode(const Value& v, std::string& out, const DecodeOptions&) {
    if (v.IsNull()) return base::Ok();
    if (!v.IsString()) return base::Fail(TypeMismatch(v, "string"));
    out.assign(v.String());
    return base::Ok();
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<base::Time> {
  static void Encode(Writer& w, const base::Time& v) { internal::EncodeTime(w, v); }
  static base::Status Decode(const Value& v, base::Time& out, const DecodeOptions&) {
    return internal::DecodeTime(v, out);
  }
  static bool IsEmpty(const base::Time& v) { return v.IsZero(); }
};

template <>
struct Codec<Node> {
  static void Encode(Writer& w, const Node& v) { w.WriteNode(v); }
  static base::Status Decode(const Value& v, Node& out, const DecodeOptions&) {
    out = Node::FromValue(v);
    return base::Ok();
  }
  static bool IsEmpty(const Node& v) { return v.kind() == Kind::kNull && !v.is_raw(); }
};

template <>
struct Codec<Value> {
  static void Encode(Writer& w, const Value& v) { w.WriteValue(v); }
  static base::Status Decode(const Value& v, Value& out, const DecodeOptions&) {
    out = v;
    return base::Ok();
  }
  static bool IsEmpty(const Value& v) { return !v.present(); }
};

template <>
struct Codec<RawJSON> {
  static void Encode(Writer& w, const RawJSON& v) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  }
  static base::Status Decode(const Value& v, RawJSON& out, const DecodeOptions&) {
    out.text.assign(v.RawText());
    return base::Ok();
  }
  static bool IsEmpty(const RawJSON& v) { return v.text.empty(); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
    } else {
      Codec<T>::Encode(w, *v);
    }
  }
  static base::Status Decode(const Value& v, std::optional<T>& out, const DecodeOptions& o) {
    if (v.IsNull()) {
      out.reset();
      return base::Ok();
    }
    T tmp{};
    TRY(Codec<T>::Decode(v, tmp, o));
    out = std::move(tmp);
    return base::Ok();
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static base::Status Decode(const Value& v, std::vector<T>& out, const DecodeOptions& o) {
    out.clear();
    if (v.IsNull()) return base::Ok();
    if (!v.IsArray()) return base::Fail(TypeMismatch(v, "array"));
    out.reserve(v.size());
    for (Value e : v.elements()) {
      out.emplace_back();
      TRY(Codec<T>::Decode(e, out.back(), o));
    }
    return base::Ok();
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static void Encode(Writer& w, const std::map<std::string, T>& v) {
    // std::map orders keys by bytes already.
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Encode(w, e);
    }
    w.EndObject();
  }
  static base::Status Decode(const Value& v, std::map<std::string, T>& out,
                             const DecodeOptions& o) {
    if (v.IsNull()) {
      out.clear();
      return base::Ok();
    }
    if (!v.IsObject()) return base::Fail(TypeMismatch(v, "object"));
    for (Member m : v.members()) {
      T tmp{};
      TRY(Codec<T>::Decode(m.value, tmp, o));
      out.insert_or_assign(std::string(m.key), std::move(tmp));
    }
    return base::Ok();
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <typename T>
requires internal::IsRecord<T>
struct Codec<T> {
  static_assert(internal::TableIsWhole<T>(),
                "a member of the record is missing from its JSON table (list it, or name it "
                "as left out with the reason)");
  static_assert(internal::LeftOutSaysWhy<T>(), "a table that leaves members out says why");

  static void Encode(Writer& w, const T& v) {
    static constexpr auto fields = internal::FieldsOf<T>();
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          (internal::EncodeMember(w, v.*(f.member), f.options, f.key), ...);
        },
        fields);
    w.EndObject();
  }

  static base::Status Decode(const Value& v, T& out, const DecodeOptions& o) {
    static constexpr auto fields = internal::FieldsOf<T>();
    static constexpr auto keys = internal::KeysOf<T>();
    if (v.IsNull()) return base::Ok();
    if (!v.IsObject()) return base::Fail(TypeMismatch(v, "object"));
    for (Member m : v.members()) {
      size_t idx = keys.size();
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == m.key) {
          idx = i;
          break;
        }
      }
      if (idx == keys.size()) {
        for (size_t i = 0; i < keys.size(); ++i) {
          if (internal::EqualFoldKey(keys[i], m.key)) {
            idx = i;
            break;
          }
        }
      }
      if (idx == keys.size()) {
        if (o.strict) return base::Fail(internal::UnknownField(m.value));
        continue;
      }
      base::Status st = base::Ok();
      std::apply(
          [&](const auto&... f) {
            size_t i = 0;
            ((i++ == idx ? (st = DecodeMember(m.value, out.*(f.member), o), true) : false) || ...);
          },
          fields);
      if (!st) return base::Fail(WrapField(st.error(), keys[idx]));
    }
    return base::Ok();
  }

  static bool IsEmpty(const T&) { return false; }

 private:
  template <typename M>
  static base::Status DecodeMember(const Value& v, M& out, const DecodeOptions& o) {
    return Codec<M>::Decode(v, out, o);
  }
};

}  // namespace strovia::json
