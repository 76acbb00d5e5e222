// The reader: one pass over the input into a flat vector of slots. Strings
// that need no decoding (no escapes, valid UTF-8) are views into the input
// copy; the others are decoded once into Storage::strings.
#include <cstring>
#include <limits>

#include "core/base/encoding.h"
#include "core/base/json/dom_internal.h"
#include "core/base/json/value.h"
#include "core/base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace strovia::json {

const base::Error ErrUnexpectedEnd = base::NewSentinel("unexpected end of JSON input");
const base::Error ErrSyntax = base::NewSentinel("syntax error");
// Wrapping ErrSyntax makes a depth error match both sentinels. It has to be defined after
// ErrSyntax, since globals in one source file are initialized from top to bottom.
const base::Error ErrTooDeep = base::WrapMessage("exceeded max nesting depth", ErrSyntax);

namespace internal {

int ValidSequence(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  // Checks the bound before reading, so a sequence cut off by the end of the input counts as
  // invalid.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Rejects stray continuation bytes (0x80 to 0xBF) and the leads 0xC0 and 0xC1, which could only
  // start overlong forms of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char c1 = p[1];
    // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F would
    // encode a surrogate: ED A0 80 would be U+D800.
    if (c == 0xE0) return c1 >= 0xA0 ? 3 : 0;
    if (c == 0xED) return c1 <= 0x9F ? 3 : 0;
    return 3;
  }
  if (c > 0xF4 || !cont(1) || !cont(2) || !cont(3)) return 0;
  const unsigned char c1 = p[1];
  // The same idea for four bytes: below 0x90 after 0xF0 is overlong, and above 0x8F after 0xF4
  // lies past U+10FFFF.
  if (c == 0xF0) return c1 >= 0x90 ? 4 : 0;
  if (c == 0xF4) return c1 <= 0x8F ? 4 : 0;
  return 4;
}

}  // namespace internal

namespace {

using internal::Slot;
using internal::Storage;
using Unexpected = std::unexpected<base::Error>;

// These four are the JSON white space; isspace would also let vertical tab and form feed through.
bool IsSpaceByte(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Fills the slots of a Storage in preorder from a single forward scan. It holds a raw pointer into
// st.input, so that string must not change while a Parser is in use.
class Parser {
 public:
  Parser(Storage& st, const ParseOptions& opts)
      : st_(st),
        p_(reinterpret_cast<const unsigned char*>(st.input.data())),
        n_(st.input.size()),
        max_depth_(opts.max_depth) {}

  base::Status Run() {
    SkipSpace();
    if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
    TRY(ParseAll());
    SkipSpace();
    // Anything but white space after the first value is an error, which is also how the second
    // digit of a top-level "01" is caught.
    if (pos_ < n_) return Syntax(pos_, "invalid character after top-level value");
    return base::Ok();
  }

 private:
  // Offsets count the bytes read up to and including the offending one.
  Unexpected Syntax(size_t at, std::string_view what) {
    // Turns a zero-based index into a count that starts at 1: in "01" the stray digit is at index
    // 1, so the offset is 2.
    const int64_t offset = static_cast<int64_t>(at) + 1;
    return base::Fail(base::WithPayload(fmt::format("syntax error at byte {}: {}", offset, what),
                                        SyntaxError{offset}, ErrSyntax));
  }
  Unexpected TooDeep(size_t at) {
    const int64_t offset = static_cast<int64_t>(at) + 1;
    return base::Fail(base::WithPayload(
        fmt::format("syntax error at byte {}: exceeded max nesting depth", offset),
        SyntaxError{offset}, ErrTooDeep));
  }

  void SkipSpace() {
    while (pos_ < n_ && IsSpaceByte(p_[pos_])) ++pos_;
  }

  // Returns an index and not a reference, because a later push_back may move the slots. The caller
  // fills in end, a and b once they are known.
  uint32_t NewSlot(Kind kind, size_t begin) {
    st_.slots.push_back(Slot{kind, 0, static_cast<uint32_t>(begin), 0, 0, 0});
    return static_cast<uint32_t>(st_.slots.size() - 1);
  }

  // Parses every value; open containers live on Storage::stack so that deep
  // nesting costs heap, not machine stack.
  base::Status ParseAll() {
    auto& stack = st_.stack;
    // A parse that failed earlier can leave open containers here, so the stack is emptied before
    // use.
    stack.clear();
    for (;;) {
      // A value is due at pos_ (white space skipped).
      if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
      const unsigned char c = p_[pos_];
      if (c == '{' || c == '[') {
        const uint32_t idx = NewSlot(c == '{' ? Kind::kObject : Kind::kArray, pos_);
        stack.push_back(idx);
        // Tested after the push, so the new container counts itself. With max_depth 2,
        // {"a":{"b":[1]}} fails at the '[' and reports byte 11.
        if (static_cast<int64_t>(stack.size()) > max_depth_) return TooDeep(pos_);
        ++pos_;
        SkipSpace();
        if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
        // An empty container closes here with a still 0. The loop below adds one for each comma
        // and one at the closing bracket, so [1,2] ends with a = 2.
        if (p_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          Close();
        } else if (c == '{') {
          TRY(ParseKey());
          continue;
        } else {
          // The first element is handled by the next turn of the outer loop, with pos_ already on
          // it.
          continue;
        }
      } else {
        TRY(ParseScalar());
      }
      // After a value: close containers or move on to the next member.
      for (;;) {
        // No open container means the top-level value is complete; Run then looks at what follows
        // it.
        if (stack.empty()) return base::Ok();
        SkipSpace();
        if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
        Slot& top = st_.slots[stack.back()];
        const unsigned char d = p_[pos_];
        if (d == ',') {
          ++pos_;
          // Must happen before ParseKey, which adds a slot and may leave top dangling.
          ++top.a;
          SkipSpace();
          if (top.kind == Kind::kObject) TRY(ParseKey());
          // Goes back to where a value is due, so a trailing comma is refused: in "[1,]" the ']'
          // reaches ParseScalar and gives offset 4.
          break;
        }
        if (d == (top.kind == Kind::kObject ? '}' : ']')) {
          ++top.a;
          ++pos_;
          Close();
          continue;
        }
        return Syntax(pos_, top.kind == Kind::kObject
                                ? "invalid character after object key:value pair"
                                : "invalid character after array element");
      }
    }
  }

  // Closes the innermost container; pos_ is past its closing bracket.
  void Close() {
    const uint32_t idx = st_.stack.back();
    st_.stack.pop_back();
    Slot& s = st_.slots[idx];
    s.end = static_cast<uint32_t>(pos_);
    // The slots added since idx are its subtree, so the current size is the index just past it.
    // For [[2],5] the inner array is slot 1 and gets b = 3, which is the slot of the 5.
    s.b = static_cast<uint32_t>(st_.slots.size());
  }

  // A key, the colon and the white space after it.
  base::Status ParseKey() {
    if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
    if (p_[pos_] != '"')
      return Syntax(pos_, "invalid character looking for beginning of object key string");
    // Adds the key as a string slot. Nothing else is added before the value's own slot, and
    // ValueAccess::RawKey relies on that when it steps back by one.
    TRY(ParseString());
    SkipSpace();
    if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
    if (p_[pos_] != ':') return Syntax(pos_, "invalid character after object key");
    ++pos_;
    SkipSpace();
    return base::Ok();
  }

  base::Status ParseScalar() {
    const unsigned char c = p_[pos_];
    switch (c) {
      case '"':
        return ParseString();
      case 't':
        return ParseLiteral("true", Kind::kBool, 1);
      case 'f':
        return ParseLiteral("false", Kind::kBool, 0);
      case 'n':
        return ParseLiteral("null", Kind::kNull, 0);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return Syntax(pos_, "invalid character looking for beginning of value");
    }
  }

  base::Status ParseLiteral(std::string_view word, Kind kind, uint32_t value) {
    const size_t begin = pos_;
    // The end of input is tested before the mismatch, so "tru" is incomplete while "trux" is a
    // syntax error at byte 4. The slot is added after the whole word has matched.
    for (char w : word) {
      if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
      if (p_[pos_] != static_cast<unsigned char>(w))
        return Syntax(pos_, "invalid character in literal");
      ++pos_;
    }
    const uint32_t idx = NewSlot(kind, begin);
    st_.slots[idx].end = static_cast<uint32_t>(pos_);
    st_.slots[idx].a = value;
    return base::Ok();
  }

  // A number that the end of input cuts short of its grammar ("-", "1.",
  // "1e") is incomplete input; a whole top-level number ends at the end.
  base::Status ParseNumber() {
    const size_t begin = pos_;
    uint8_t flags = 0;
    auto digit = [&](size_t i) { return i < n_ && p_[i] >= '0' && p_[i] <= '9'; };
    if (p_[pos_] == '-') {
      flags |= internal::kNegative;
      ++pos_;
      if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
      if (!digit(pos_)) return Syntax(pos_, "invalid character in numeric literal");
    }
    // A leading zero stands alone. In "[01]" the number ends after the 0, and ParseAll then
    // refuses the 1 at byte 3.
    if (p_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < n_ && p_[pos_] == '.') {
      flags |= internal::kFraction;
      ++pos_;
      if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
      if (!digit(pos_))
        return Syntax(pos_, "invalid character after decimal point in numeric literal");
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
      // An exponent sets the same flag as a point, so the flag describes the spelling: "1e3" has
      // it although its value is whole.
      flags |= internal::kFraction;
      ++pos_;
      if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
      if (pos_ >= n_) return base::Fail(ErrUnexpectedEnd);
      if (!digit(pos_)) return Syntax(pos_, "invalid character in exponent of numeric literal");
      while (digit(pos_)) ++pos_;
    }
    const uint32_t idx = NewSlot(Kind::kNumber, begin);
    Slot& s = st_.slots[idx];
    s.flags = flags;
    s.end = static_cast<uint32_t>(pos_);
    return base::Ok();
  }

  // pos_ is at the opening quote. One pass: a clean string stays a view
  // into the input; from the first escape or invalid byte on, the text is
  // decoded into Storage::strings run by run.
  base::Status ParseString() {
    // begin is the opening quote, as the raw range of a string includes both quotes. pos_ itself
    // stays put until the string is complete.
    const size_t begin = pos_;
    size_t i = pos_ + 1;
    bool decoding = false;
    size_t offset = 0;  // start of this string in Storage::strings
    // Starts right after the quote, so the first flush also copies the clean text that came before
    // the first escape or bad byte.
    size_t run = i;     // start of the bytes not yet copied while decoding
    std::string& out = st_.strings;
    for (;;) {
#if defined(__SSE2__)
      // 16 bytes at a time: stop at a quote, a backslash, a control byte or a
      // byte >= 0x80 (the signed compare catches both of the last two).
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      // The bound keeps the 16-byte load inside the input. A shorter tail is left to the byte
      // tests below, which give the same result without SSE2.
      while (i + 16 <= n_) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
          // Bit k of the mask stands for byte k, so the trailing zero count is the distance to the
          // first hit.
          i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
        i += 16;
      }
#endif
      if (i >= n_) return base::Fail(ErrUnexpectedEnd);
      const unsigned char c = p_[i];
      if (c == '"') break;
      if (c >= 0x80) {
        const int w = internal::ValidSequence(p_ + i, n_ - i);
        if (w != 0) {
          i += static_cast<size_t>(w);
          continue;
        }
        StartDecoding(decoding, offset);
        // Copies the pending clean bytes before the replacement, so the output keeps the input's
        // order.
        out.append(reinterpret_cast<const char*>(p_ + run), i - run);
        out.append(kReplacement);
        // Steps over one byte only, and the next is judged afresh. C0 80 therefore becomes two
        // replacement characters.
        run = ++i;
        continue;
      }
      if (c != '\\') {
        // Raw control characters are not allowed inside a string; they have to be written as
        // escapes.
        if (c < 0x20) return Syntax(i, "invalid character in string literal");
        ++i;
        continue;
      }
      // An escape.
      if (i + 1 >= n_) return base::Fail(ErrUnexpectedEnd);
      const unsigned char e = p_[i + 1];
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return Syntax(i + 1, "invalid character in string escape code");
      }
      // Has to come before the first append, since it records the current size of strings as the
      // start of this text.
      StartDecoding(decoding, offset);
      out.append(reinterpret_cast<const char*>(p_ + run), i - run);
      if (simple != 0) {
        out.push_back(simple);
        i += 2;
        run = i;
        continue;
      }
      // Hex4 does no checking of its own, so the digits must pass here first.
      TRY(CheckHex4(i + 2));
      const char32_t r = Hex4(i + 2);
      i += 6;
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate pairs only with a low surrogate escape right after.
        if (i + 1 < n_ && p_[i] == '\\' && p_[i + 1] == 'u') {
          TRY(CheckHex4(i + 2));
          const char32_t low = Hex4(i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
            i += 6;
            run = i;
            continue;
          }
        }
        out.append(kReplacement);
      } else if (r >= 0xDC00 && r < 0xE000) {
        out.append(kReplacement);
      } else {
        base::AppendRune(out, r);
      }
      run = i;
    }
    // i is at the closing quote.
    const uint32_t idx = NewSlot(Kind::kString, begin);
    Slot& s = st_.slots[idx];
    pos_ = i + 1;
    s.end = static_cast<uint32_t>(pos_);
    if (!decoding) {
      // Text position without the quotes: for "hello" at the start of the input, begin is 0, end
      // is 7, a is 1 and b is 5.
      s.a = static_cast<uint32_t>(begin + 1);
      s.b = static_cast<uint32_t>(i - begin - 1);
      return base::Ok();
    }
    // Copies the clean bytes between the last escape or bad byte and the closing quote.
    out.append(reinterpret_cast<const char*>(p_ + run), i - run);
    s.flags = internal::kDecoded;
    // Kept as an offset, not a pointer, because strings may be reallocated by later strings.
    s.a = static_cast<uint32_t>(offset);
    s.b = static_cast<uint32_t>(out.size() - offset);
    return base::Ok();
  }

  // Takes effect on the first call for a string; later calls must not move offset, or the text
  // decoded so far would be lost.
  void StartDecoding(bool& decoding, size_t& offset) {
    if (decoding) return;
    decoding = true;
    offset = st_.strings.size();
  }

  // Four hex digits at p_[at..at+4).
  base::Status CheckHex4(size_t at) {
    for (size_t k = 0; k < 4; ++k) {
      if (at + k >= n_) return base::Fail(ErrUnexpectedEnd);
      if (base::HexDigitValue(p_[at + k]) < 0)
        return Syntax(at + k, "invalid character in \\u hexadecimal character escape");
    }
    return base::Ok();
  }

  char32_t Hex4(size_t at) const {
    char32_t r = 0;
    // Four bits for each digit, highest first: "00e9" gives 0xE9.
    for (size_t k = 0; k < 4; ++k)
      r = (r << 4) | static_cast<char32_t>(base::HexDigitValue(p_[at + k]));
    return r;
  }

  Storage& st_;
  const unsigned char* p_;
  size_t n_;
  int64_t max_depth_;
  size_t pos_ = 0;
};

}  // namespace

Document::Document() : storage_(std::make_unique<internal::Storage>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

base::Status Document::Parse(std::string_view text, const ParseOptions& options) {
  // A Document that was moved from has no storage, and this makes it usable again.
  if (!storage_) storage_ = std::make_unique<internal::Storage>();
  internal::Storage& st = *storage_;
  st.parsed = false;
  // Clearing lets a reused Document keep its slot capacity. Values and views taken from the
  // previous parse are no longer valid after this.
  st.slots.clear();
  st.strings.clear();
  // Positions are stored in 32 bits. A slot takes up at least one byte of input, so this bound
  // covers slot indexes too.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    st.input.clear();
    return base::Fail(base::NewError("JSON input too large"));
  }
  st.input.assign(text);
  // Built after the assign, because the constructor takes the data pointer and size from st.input.
  Parser parser(st, options);
  base::Status status = parser.Run();
  if (!status) {
    // Drops the half-built tree but leaves st.input alone, so input() still returns the text that
    // failed.
    st.slots.clear();
    return status;
  }
  st.parsed = true;
  return base::Ok();
}

Value Document::root() const {
  if (!storage_ || !storage_->parsed || storage_->slots.empty()) return Value();
  // Slots are in preorder, so the top-level value is slot 0.
  return Value(storage_.get(), 0);
}

std::string_view Document::input() const {
  if (!storage_) return {};
  return storage_->input;
}

base::Result<Document> Parse(std::string_view text, const ParseOptions& options) {
  Document doc;
  TRY(doc.Parse(text, options));
  return doc;
}

base::Status Validate(std::string_view text, const ParseOptions& options) {
  // Small texts reuse one Document per thread; large ones get their own so
  // that no thread keeps a large buffer alive.
  if (text.size() > 64 * 1024) return Document().Parse(text, options);
  // Nothing refers into scratch after the call, so overwriting it next time is harmless. It holds
  // on to the last text until then.
  thread_local Document scratch;
  return scratch.Parse(text, options);
}

}  // namespace strovia::json
