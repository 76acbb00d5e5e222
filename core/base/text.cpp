/*
 * Handles UTF-8 text and numbers as strings: case mapping, trimming, cutting, splitting, quoting,
 * parsing and printing. The functions that work by code point step through the bytes with
 * DecodeRune, which moves on by one byte at invalid input, so damaged text never stops a loop;
 * AppendRune is its encoding counterpart. The float printers share one digit generator and two
 * layouts, and differ in when they switch to an exponent. Results returned as string_view point
 * into the caller's bytes and live only as long as those do.
 */
#include "core/base/text.h"

#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace strovia::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// A genuine U+FFFD in the text is three bytes wide, so only this value together with width 1 marks
// an invalid byte. Testing the value alone would mistake real text for damage.
constexpr char32_t kRuneError = 0xFFFD;

// True for 0x80 to 0xBF, the bytes whose top two bits are 10.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Applies a per-code-point mapping; invalid bytes pass through unchanged.
template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a first guess, since a mapped code point may need more or fewer bytes than the original.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));  // ASCII maps stay ASCII
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.width == 1) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, map(r.value));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

char32_t LowerRune(char32_t r) {
  // ASCII is settled without a table lookup; letters of the two cases lie 32 apart.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // utf8proc maps sharp s to U+1E9E; the simple Unicode mapping keeps it.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Writes exactly the given number of hex digits, highest first. Value 7 with two digits shifts by
// 4 and then 0, giving 07.
void AppendHexEscape(std::string& out, char kind, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

// The shortest round-trip decimal digits of a finite, non-zero |d| and the
// decimal exponent such that the value is 0.<digits> * 10^point.
struct Decimal {
  // Holds digits only, with no sign or decimal point.
  std::string digits;
  int point = 0;
};

// Lets to_chars find the digits and takes its text apart. 1234.5 prints as 1.2345e+03, so digits
// become 12345 and the exponent 3 becomes point 4, for 0.12345 * 10^4. The sign is dropped here
// and added by the layouts.
Decimal ShortestDigits(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  Decimal dec;
  for (char c : text.substr(0, e)) {
    if (c != '.') dec.digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a minus but not a plus, so "+03" would otherwise fail and leave the
  // exponent at 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  dec.point = exp + 1;
  return dec;
}

std::string NonFinite(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// %e with the shortest digits; the exponent has at least two digits.
std::string LayoutExponent(bool negative, const Decimal& dec) {
  std::string out;
  if (negative) out.push_back('-');
  out.push_back(dec.digits[0]);
  if (dec.digits.size() > 1) {
    out.push_back('.');
    out.append(dec.digits, 1);
  }
  // Here the decimal point stands after the first digit rather than before it, hence one less:
  // digits 12345 with point 4 give 1.2345e+03.
  int exp = dec.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

// %f with exactly the shortest digits.
std::string LayoutPositional(bool negative, const Decimal& dec) {
  std::string out;
  if (negative) out.push_back('-');
  const int nd = static_cast<int>(dec.digits.size());
  // The value is below 0.1 or starts right after the decimal point. Digits 125 with point -2 give
  // 0.00125.
  if (dec.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dec.point), '0');
    out += dec.digits;
    return out;
  }
  // All digits lie before the decimal point, so zeros fill the rest: digits 15 with point 4 give
  // 1500.
  if (dec.point >= nd) {
    out += dec.digits;
    out.append(static_cast<size_t>(dec.point - nd), '0');
    return out;
  }
  // The decimal point falls inside the digits: 12345 with point 4 gives 1234.5.
  out.append(dec.digits, 0, static_cast<size_t>(dec.point));
  out.push_back('.');
  out.append(dec.digits, static_cast<size_t>(dec.point));
  return out;
}

// Removes one plus at most; the parsers need this because from_chars does not accept a leading
// plus.
std::string_view StripPlus(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return s;
}

}  // namespace

// Covers the Unicode White_Space code points; the run U+2000 to U+200A is tested in the default
// branch. Zero-width characters such as U+200B do not count as space.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    // An invalid byte is content, so trimming stops there.
    if (r.width == 1 && r.value == kRuneError) break;
    if (!IsSpace(r.value)) break;
    start += static_cast<size_t>(r.width);
  }
  size_t end = s.size();
  // Bounded by start, so a string made up only of spaces ends as an empty view.
  while (end > start) {
    // Step back to the start of the last code point.
    size_t begin = end - 1;
    // Goes back at most three bytes, as no encoding is longer than four. For a trailing U+3000 (E3
    // 80 80) it passes both 80 bytes and stops at E3, and the decoded width 3 then reaches end
    // exactly.
    while (begin > start && end - begin < 4 &&
           IsContinuation(static_cast<unsigned char>(s[begin]))) {
      --begin;
    }
    Rune r = DecodeRune(s, begin);
    if (begin + static_cast<size_t>(r.width) != end) break;  // invalid tail byte
    if (r.width == 1 && r.value == kRuneError) break;
    if (!IsSpace(r.value)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }
// The mapping is one code point to one, so sharp s stays as it is and does not become SS.
std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z and pass through unchanged, so valid UTF-8
    // stays valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each string has its own position because equal characters may differ in width: the Kelvin sign
  // U+212A takes three bytes and matches the one-byte k.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    bool invalid_a = ra.width == 1 && ra.value == kRuneError;
    bool invalid_b = rb.width == 1 && rb.value == kRuneError;
    if (invalid_a || invalid_b) {
      // An invalid byte matches only the same invalid byte on the other side.
      if (!(invalid_a && invalid_b && a[i] == b[j])) return false;
    } else if (ra.value != rb.value && LowerRune(ra.value) != LowerRune(rb.value) &&
               UpperRune(ra.value) != UpperRune(rb.value)) {
      return false;
    }
    i += static_cast<size_t>(ra.width);
    j += static_cast<size_t>(rb.width);
  }
  // Both must be used up, otherwise a string would equal its own prefix.
  return i == a.size() && j == b.size();
}

bool IsPrint(char32_t r) {
  // The only separator accepted; others such as U+00A0 fall to the default branch, as do control,
  // format, private-use and unassigned code points.
  if (r == ' ') return true;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Builds a double-quoted form in which printable characters stay readable and the rest is escaped.
// The order of the tests matters: invalid bytes first, then the quote and backslash, which are
// themselves printable, then printable text, and last the short and hex escapes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune rune = DecodeRune(s, i);
    const char32_t r = rune.value;
    // The raw byte is kept as two hex digits. A real U+FFFD is three bytes wide and goes on as
    // printable text.
    if (rune.width == 1 && r == kRuneError) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += static_cast<size_t>(rune.width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Code points from 0x80 up take the longer forms, so a two-digit escape of 80 or more can
        // only mean an invalid byte. U+0085 becomes u0085, and U+E0001 becomes U000e0001, each
        // after a backslash.
        if (r < ' ' || r == 0x7F) {
          AppendHexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHexEscape(out, 'u', r, 4);
        } else {
          AppendHexEscape(out, 'U', r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Decodes the code point that starts at byte i. The caller must make sure that i < s.size(), since
// the first byte is read unchecked. Whatever fails, the width is 1, so callers can add it and
// always move on.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kRuneError, 1};
  // 80 to BF cannot start a character, C0 and C1 could only begin overlong forms, and anything
  // above F4 would exceed U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return bad;
  if (c0 < 0xE0) {
    if (n < 2 || !IsContinuation(p[1])) return bad;
    // C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  // The second byte's range excludes overlong forms, surrogates and values
  // past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // E0 9F BF, for example, would decode to 0x7FF, which fits in two bytes.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  // F4 90 80 80 would be 0x110000, one past the last code point.
  if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return bad;
  if (c0 < 0xF0) {
    if (n < 3 || !IsContinuation(p[2])) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || !IsContinuation(p[2]) || !IsContinuation(p[3])) return bad;
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range have no valid encoding, so the replacement
  // character is written and the appended bytes stay valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 splits into 3 and 0x29, which gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // ASCII was passed above, so width 1 can only mean an invalid byte here, and a genuine U+FFFD
    // does not fail the test.
    if (r.width == 1) return false;
    i += static_cast<size_t>(r.width);
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // Each invalid byte grows from one byte to three, so the extra 8 has room for four replacements
  // before the string must grow.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.width == 1 && r.value == kRuneError) {
      // Every invalid byte gets its own replacement; neighbouring ones are not merged.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t width = static_cast<size_t>(DecodeRune(s, end).width);
    // A character that would cross the limit is left out whole. With a limit of 2, "a" followed by
    // U+00E9 would reach 3, so only "a" remains.
    if (end + width > max_bytes) break;
    end += width;
  }
  return s.substr(0, end);
}

std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t end = 0;
  for (size_t n = 0; n < max_runes && end < s.size(); ++n) {
    // An invalid byte counts as one code point, the same as in RuneCount.
    end += static_cast<size_t>(DecodeRune(s, end).width);
  }
  return s.substr(0, end);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(DecodeRune(s, i).width);
  return n;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  // An empty separator cuts between code points, and empty input then gives no parts. Searching
  // for it would match at every position without moving on.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t width = static_cast<size_t>(DecodeRune(s, i).width);
      parts.push_back(s.substr(i, width));
      i += width;
    }
    return parts;
  }
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos;) {
    parts.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The rest is added even when empty, so n separators give n + 1 parts: "a,,b" gives "a", "" and
  // "b", and empty input gives one empty part.
  parts.push_back(s.substr(start));
  return parts;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  // npos means that no field is open. Runs of spaces therefore produce no empty fields, unlike
  // Split.
  size_t field_start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    bool space = !(r.width == 1 && r.value == kRuneError) && IsSpace(r.value);
    if (space && field_start != std::string_view::npos) {
      fields.push_back(s.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += static_cast<size_t>(r.width);
  }
  // A field that reaches the end of the text has no space after it to close it.
  if (field_start != std::string_view::npos) fields.push_back(s.substr(field_start));
  return fields;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty match would never move start forward, so the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos;) {
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on after the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // Checked before the plus is removed, or "+-5" would be read as -5.
  if (HasPrefix(s, "+-")) return std::nullopt;
  s = StripPlus(s);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole string, so "12x" and trailing spaces are refused, as are
  // values outside int64_t.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  // Unlike ParseInt, no sign is accepted, not even a plus.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (HasPrefix(s, "+-")) return std::nullopt;
  s = StripPlus(s);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the range error because from_chars sets ptr past the number even when it is out
  // of range.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as (signed) zero, overflow as no value.
    std::string copy(s);
    // from_chars reports both range errors alike and leaves v unset; strtod tells them apart,
    // giving 0 for 1e-400 and infinity for 1e400.
    v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  // from_chars also accepts words such as "inf" and "nan", which the finite test refuses.
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> FloatToInt(double d) {
  // 2^63 is exact as a double; the valid range is [-2^63, 2^63).
  constexpr double kLimit = 9223372036854775808.0;
  // The upper limit is excluded because the largest int64_t is 2^63 - 1, and casting a value
  // outside the range is undefined. The cast cuts toward zero, so -2.9 becomes -2.
  if (!(d >= -kLimit && d < kLimit)) return std::nullopt;  // NaN fails both
  return static_cast<int64_t>(d);
}

std::string FormatFloatG(double d) {
  if (!std::isfinite(d)) return NonFinite(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  Decimal dec = ShortestDigits(d);
  const int exp = dec.point - 1;
  // Exponents from -4 to 5 print in positional form: 0.0001 stays as it is, while 1000000 becomes
  // 1e+06. The limit 6 affects only the layout; no digits are rounded away.
  if (exp < -4 || exp >= 6) return LayoutExponent(std::signbit(d), dec);
  return LayoutPositional(std::signbit(d), dec);
}

std::string FormatFloatPositional(double d) {
  if (!std::isfinite(d)) return NonFinite(d);
  // Zero is handled here because ShortestDigits is meant for non-zero values; signbit keeps the
  // minus of a negative zero.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  return LayoutPositional(std::signbit(d), ShortestDigits(d));
}

std::string FormatFloatJSON(double d) {
  if (!std::isfinite(d)) return NonFinite(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const double abs = std::fabs(d);
  Decimal dec = ShortestDigits(d);
  if (abs >= 1e-6 && abs < 1e21) return LayoutPositional(std::signbit(d), dec);
  std::string out = LayoutExponent(std::signbit(d), dec);
  const size_t n = out.size();
  // Drops the padding zero of a small negative exponent, turning 1e-07 into 1e-7. Positive
  // exponents start at 21 here and have no padding.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

}  // namespace strovia::base
