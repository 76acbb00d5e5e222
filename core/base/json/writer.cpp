// The writer: escaping, number layout, and the compact or indented layout.
#include "core/base/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/json/dom_internal.h"
#include "core/base/json/node.h"
#include "core/base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace strovia::json {

// Unsupported and Misuse below wrap these with detail, so callers match the sentinel and not the
// message.
const base::Error ErrUnsupportedValue = base::NewSentinel("unsupported value");
const base::Error ErrWriterMisuse = base::NewSentinel("json writer misuse");

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char buf[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out.append(buf, 6);
}

// Bytes that leave the fast path: control bytes, '"', '\\', '<', '>', '&'
// and every byte >= 0x80.
bool NeedsAttention(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Appends the body of a string (no quotes). With `keep_escapes` the input is
// the body of a JSON string token whose escapes stay as written (a raw value
// copied through); otherwise it is decoded text to escape.
void AppendBody(std::string& out, std::string_view s, bool keep_escapes) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < n) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    // Skips 16 clean bytes at a time. A tail shorter than 16 bytes goes through the scalar code
    // below.
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // The compare is signed, so bytes from 0x80 up count as negative and fall below 0x20
      // together with the control bytes. One test covers both groups.
      __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        // Bit k of the mask stands for byte k, so the trailing zero count is the distance to the
        // first hit: mask 0x0028 moves i forward by 3.
        i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
    // Whole blocks can end exactly at n, and p[i] must not be read then.
    if (i >= n) break;
#endif
    const unsigned char c = p[i];
    if (!NeedsAttention(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const int w = internal::ValidSequence(p + i, n - i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. They are valid in JSON but were line
      // terminators in older JavaScript string literals. Testing w == 3 first guarantees that p[i
      // + 2] is within the input.
      if (w == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + run, i - run);
        AppendUnicodeEscape(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
        run = i;
      } else if (w == 0) {
        out.append(s.data() + run, i - run);
        out.append("\\ufffd");
        ++i;
        run = i;
      } else {
        // A valid sequence stays in the pending run and is copied unchanged later.
        i += static_cast<size_t>(w);
      }
      continue;
    }
    if (keep_escapes && c == '\\') {
      // An escape of the token: keep its bytes (\uXXXX included).
      i += (i + 1 < n && p[i + 1] == 'u') ? 6 : 2;
      if (i > n) i = n;
      continue;
    }
    // Flushes the clean bytes before c; c itself is replaced by its escape, and the run restarts
    // after it.
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
}

// The JSON number grammar over the whole text.
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero ends the integer part, so "01" stops at index 1 and fails the final length
  // check.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

base::Error Unsupported(std::string_view what) {
  return base::WrapMessage(fmt::format("unsupported value: {}", what), ErrUnsupportedValue);
}

base::Error Misuse(std::string_view what) {
  return base::WrapMessage(fmt::format("json writer misuse: {}", what), ErrWriterMisuse);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendBody(out, s, false);
  out.push_back('"');
}

void AppendFloat(std::string& out, double d) { out += base::FormatFloatJSON(d); }

Writer::Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}

void Writer::Fail(base::Error err) {
  // The first error wins. Later calls see ok() false and return, so the status names the original
  // cause.
  if (status_) status_ = base::Fail(std::move(err));
}

void Writer::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Separator and indentation before a value; fails on a value out of place.
void Writer::BeforeValue() {
  if (stack_.empty()) {
    // One writer produces one top-level value; done_ is set when that value is complete.
    if (done_) Fail(Misuse("second top-level value"));
    return;
  }
  // Inside an object, Key has already written the comma and indentation, so the value only uses up
  // the pending key.
  if (stack_.back() == Frame::kObject) {
    if (!key_pending_) Fail(Misuse("object value without a key"));
    key_pending_ = false;
    return;
  }
  if (!first_in_container_) out_.push_back(',');
  if (options_.indent) Newline(stack_.size());
  first_in_container_ = false;
}

// A macro because it must return from the calling method. The second ok() check catches a misuse
// found by BeforeValue, before any byte of the value is written.
#define STROVIA_JSON_VALUE_PROLOGUE \
  if (!ok()) return;                \
  BeforeValue();                    \
  if (!ok()) return
// With containers still open, the value is only a child and the document is not finished.
#define STROVIA_JSON_VALUE_EPILOGUE \
  if (stack_.empty()) done_ = true

void Writer::Null() {
  STROVIA_JSON_VALUE_PROLOGUE;
  out_.append("null");
  STROVIA_JSON_VALUE_EPILOGUE;
}

void Writer::Bool(bool b) {
  STROVIA_JSON_VALUE_PROLOGUE;
  out_.append(b ? "true" : "false");
  STROVIA_JSON_VALUE_EPILOGUE;
}

void Writer::Int(int64_t i) {
  STROVIA_JSON_VALUE_PROLOGUE;
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  STROVIA_JSON_VALUE_EPILOGUE;
}

void Writer::Uint(uint64_t u) {
  STROVIA_JSON_VALUE_PROLOGUE;
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  STROVIA_JSON_VALUE_EPILOGUE;
}

void Writer::Double(double d) {
  if (!ok()) return;
  // Checked ahead of the prologue so that a rejected number leaves no stray comma or indentation
  // in the output.
  if (!std::isfinite(d)) {
    Fail(Unsupported(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    return;
  }
  STROVIA_JSON_VALUE_PROLOGUE;
  AppendFloat(out_, d);
  STROVIA_JSON_VALUE_EPILOGUE;
}

void Writer::NumberText(std::string_view literal) {
  if (!ok()) return;
  if (!IsNumberLiteral(literal)) {
    // These are the spellings Double reports, so both routes give the same unsupported-value
    // error.
    if (literal == "NaN" || literal == "+Inf" || literal == "-Inf") {
      Fail(Unsupported(literal));
    } else {
      Fail(base::NewError("invalid number literal"));
    }
    return;
  }
  STROVIA_JSON_VALUE_PROLOGUE;
  out_.append(literal);
  STROVIA_JSON_VALUE_EPILOGUE;
}

void Writer::String(std::string_view s) {
  STROVIA_JSON_VALUE_PROLOGUE;
  AppendQuoted(out_, s);
  STROVIA_JSON_VALUE_EPILOGUE;
}

void Writer::BeginArray() {
  STROVIA_JSON_VALUE_PROLOGUE;
  out_.push_back('[');
  stack_.push_back(Frame::kArray);
  // A single flag serves all levels. The parent's state need not be saved, because once this
  // container closes the parent has a child and the flag is simply set to false.
  first_in_container_ = true;
}

void Writer::BeginObject() {
  STROVIA_JSON_VALUE_PROLOGUE;
  out_.push_back('{');
  stack_.push_back(Frame::kObject);
  first_in_container_ = true;
}

void Writer::Key(std::string_view key) {
  if (!ok()) return;
  // A pending key means the previous one still waits for its value, so two keys in a row are
  // refused.
  if (stack_.empty() || stack_.back() != Frame::kObject || key_pending_) {
    Fail(Misuse("key outside an object or where a value is due"));
    return;
  }
  if (!first_in_container_) out_.push_back(',');
  if (options_.indent) Newline(stack_.size());
  first_in_container_ = false;
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (options_.indent) out_.push_back(' ');
  key_pending_ = true;
}

void Writer::EndArray() {
  if (!ok()) return;
  if (stack_.empty() || stack_.back() != Frame::kArray) {
    Fail(Misuse("EndArray without an open array"));
    return;
  }
  stack_.pop_back();
  // The frame is popped first, so the bracket lines up with the parent's level. An empty array
  // still has the flag set and stays "[]" on one line.
  if (options_.indent && !first_in_container_) Newline(stack_.size());
  out_.push_back(']');
  first_in_container_ = false;
  STROVIA_JSON_VALUE_EPILOGUE;
}

void Writer::EndObject() {
  if (!ok()) return;
  // A pending key would leave a member without a value, so the object cannot close yet.
  if (stack_.empty() || stack_.back() != Frame::kObject || key_pending_) {
    Fail(Misuse("EndObject without an open object or with a key pending"));
    return;
  }
  stack_.pop_back();
  if (options_.indent && !first_in_container_) Newline(stack_.size());
  out_.push_back('}');
  first_in_container_ = false;
  STROVIA_JSON_VALUE_EPILOGUE;
}

// A parsed raw value written token by token: the layout is ours, string
// tokens keep their escapes.
void Writer::WriteRawValue(const Value& v, size_t depth) {
  if (!ok()) return;
  switch (v.kind()) {
    case Kind::kNull:
      Null();
      return;
    case Kind::kBool:
      Bool(*v.AsBool());
      return;
    case Kind::kNumber:
      NumberText(v.NumberText());
      return;
    case Kind::kString: {
      STROVIA_JSON_VALUE_PROLOGUE;
      const std::string_view raw = v.RawText();
      out_.push_back('"');
      // The raw token includes its quotes: for "a" the size is 3 and substr(1, 1) leaves the body.
      AppendBody(out_, raw.substr(1, raw.size() - 2), true);
      out_.push_back('"');
      STROVIA_JSON_VALUE_EPILOGUE;
      return;
    }
    case Kind::kArray:
      BeginArray();
      for (Value e : v.elements()) WriteRawValue(e, depth + 1);
      EndArray();
      return;
    case Kind::kObject:
      BeginObject();
      // Members keep input order and duplicates, unlike in WriteValue. Key() is not used because
      // it would escape the backslashes of the raw key again, so its separators, indentation and
      // pending flag are repeated here.
      for (Member m : v.members()) {
        if (!ok()) return;
        if (!first_in_container_) out_.push_back(',');
        if (options_.indent) Newline(stack_.size());
        first_in_container_ = false;
        const std::string_view key = internal::ValueAccess::RawKey(m.value);
        out_.push_back('"');
        AppendBody(out_, key.substr(1, key.size() - 2), true);
        out_.push_back('"');
        out_.push_back(':');
        if (options_.indent) out_.push_back(' ');
        key_pending_ = true;
        WriteRawValue(m.value, depth + 1);
      }
      EndObject();
      return;
  }
}

void Writer::Raw(std::string_view json) {
  if (!ok()) return;
  // Small values reuse one Document per thread; large ones get their own so
  // that no thread keeps a large buffer alive.
  thread_local Document scratch;
  Document large;
  Document& d = json.size() <= 64 * 1024 ? scratch : large;
  // The whole text is parsed before anything is written, so invalid JSON adds no bytes and its
  // parse error becomes the writer's status. WriteRawValue never calls Raw, so scratch is not
  // parsed again while its values are being read.
  base::Status st = d.Parse(json);
  if (!st) {
    Fail(st.error());
    return;
  }
  WriteRawValue(d.root(), stack_.size());
}

void Writer::WriteValue(const Value& v, NumberLayout numbers) {
  if (!ok()) return;
  switch (v.kind()) {
    case Kind::kNull:
      Null();
      return;
    case Kind::kBool:
      Bool(*v.AsBool());
      return;
    case Kind::kNumber:
      if (numbers == NumberLayout::kFloat64) {
        // A literal too large for a double, such as 1e400, has no conversion and falls through to
        // be written as its original text.
        if (std::optional<double> d = v.AsDouble()) {
          Double(*d);
          return;
        }
      }
      NumberText(v.NumberText());
      return;
    case Kind::kString:
      String(v.String());
      return;
    case Kind::kArray:
      BeginArray();
      for (Value e : v.elements()) WriteValue(e, numbers);
      EndArray();
      return;
    case Kind::kObject: {
      // Members are sorted in a scratch range shared by all nesting levels:
      // no allocation per object once the writer is warm.
      const size_t base = sort_scratch_.size();
      for (Member m : v.members()) sort_scratch_.push_back(m);
      const auto first = sort_scratch_.begin() + static_cast<std::ptrdiff_t>(base);
      // Stability keeps equal keys in input order, which the duplicate check below relies on:
      // {"a":1,"b":2,"a":3} sorts to a:1, a:3, b:2, and a:1 is skipped.
      std::stable_sort(first, sort_scratch_.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      // Fixed before the recursion, since nested objects push their own members past this point.
      // The loop uses indices because that growth can invalidate iterators.
      const size_t end = sort_scratch_.size();
      BeginObject();
      for (size_t i = base; i < end; ++i) {
        // Of equal keys the last in input order wins.
        if (i + 1 < end && sort_scratch_[i + 1].key == sort_scratch_[i].key) continue;
        // A copy and not a reference, because the nested WriteValue may reallocate the scratch
        // vector.
        const Member m = sort_scratch_[i];
        Key(m.key);
        WriteValue(m.value, numbers);
      }
      EndObject();
      // Drops this object's range so that the enclosing object finds the scratch as it left it.
      sort_scratch_.resize(base);
      return;
    }
  }
}

void Writer::WriteNode(const Node& n) {
  if (!ok()) return;
  // Tested before the kind, because raw text has to be parsed and laid out again by Raw.
  if (n.is_raw()) {
    Raw(n.text());
    return;
  }
  switch (n.kind()) {
    case Kind::kNull:
      Null();
      return;
    case Kind::kBool:
      Bool(*n.AsBool());
      return;
    case Kind::kNumber:
      NumberText(n.text());
      return;
    case Kind::kString:
      String(n.text());
      return;
    case Kind::kArray:
      BeginArray();
      for (const Node& e : n.elements()) WriteNode(e);
      EndArray();
      return;
    case Kind::kObject: {
      const auto& members = n.members();
      BeginObject();
      if (!n.sorted()) {
        for (const auto& [k, e] : members) {
          Key(k);
          WriteNode(e);
        }
      } else {
        // Sorts pointers so that neither keys nor subtrees are copied and the node itself stays
        // unchanged.
        std::vector<const std::pair<std::string, Node>*> order;
        order.reserve(members.size());
        for (const auto& m : members) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* m : order) {
          Key(m->first);
          WriteNode(m->second);
        }
      }
      EndObject();
      return;
    }
  }
}

base::Status Writer::Finish() {
  if (!ok()) return status_;
  // Catches both an open container and a writer that was never given a value.
  if (!stack_.empty() || !done_) {
    Fail(Misuse("incomplete value at Finish"));
    return status_;
  }
  if (options_.trailing_newline) out_.push_back('\n');
  return status_;
}

base::Result<std::string> Compact(std::string_view json) {
  std::string out;
  Writer w(out);
  w.Raw(json);
  // Returns the error early, so a caller never receives partial output.
  TRY(w.Finish());
  return out;
}

base::Result<std::string> Indent(std::string_view json) {
  std::string out;
  // Differs from Compact only in layout; member order, number text and string escapes are handled
  // the same way.
  Writer w(out, WriteOptions{.indent = true});
  w.Raw(json);
  TRY(w.Finish());
  return out;
}

}  // namespace strovia::json
