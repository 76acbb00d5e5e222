// The text as the patterns read it (see MatchText in rules.h): layers of
// decoding and folding, each with the map from its output back to its
// input.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/text.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

using Layer = MatchText::Layer;
using Piece = MatchText::Piece;

// Writes a layer's output: the input as it is, except where Replace says.
// Nothing is copied until the first replacement.
class LayerWriter {
 public:
  explicit LayerWriter(std::string_view in) : in_(in) {}

  void Replace(size_t at, size_t length, std::string_view with) {
    if (!started_) {
      layer_.out.reserve(in_.size());
      started_ = true;
    }
    layer_.out.append(in_.substr(copied_, at - copied_));
    layer_.pieces.push_back(Piece{layer_.out.size(), with.size(), at, length});
    layer_.out.append(with);
    copied_ = at + length;
  }
  bool changed() const { return started_; }
  Layer Finish() {
    layer_.out.append(in_.substr(copied_));
    return std::move(layer_);
  }

 private:
  std::string_view in_;
  Layer layer_;
  size_t copied_ = 0;
  bool started_ = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `n` hex digits at s[i], or -1.
long HexAt(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < n; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool Scalar(long r) { return r > 0 && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

std::string Encode(char32_t r) {
  std::string out;
  base::AppendRune(out, r);
  return out;
}

// A JSON string escape at s[i] (a backslash): its length and what it
// stands for, or 0.
size_t JSONEscape(std::string_view s, size_t i, std::string& out) {
  if (i + 1 >= s.size()) return 0;
  const char c = s[i + 1];
  switch (c) {
    case '"': {
      // An escaped quote inside a value ("Ab3\"xK9") stays as written: it
      // is a character of the value, not the edge of a string that JSON
      // held in a string opens or closes, which stands beside a blank, a
      // bracket, a colon, a comma or an equals sign.
      const char before = i > 0 ? s[i - 1] : ' ';
      const char after = i + 2 < s.size() ? s[i + 2] : ' ';
      auto edge = [](char e) {
        return std::string_view(" \t\r\n{}[]():,=\\\"'").find(e) != std::string_view::npos;
      };
      if (!edge(before) && !edge(after)) return 0;
      out.assign(1, c);
      return 2;
    }
    case '\\':
    case '/':
      out.assign(1, c);
      return 2;
    // Escaped blanks and line ends stay as written: a value that runs over
    // "\n" in a JSON string is read as the string holds it, as one line,
    // the way it reads before and after decoding alike.
    case 'u': {
      const long r = HexAt(s, i + 2, 4);
      if (r < 0) return 0;
      if (r >= 0xD800 && r <= 0xDBFF && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
        const long low = HexAt(s, i + 8, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out = Encode(static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00)));
          return 12;
        }
      }
      if (!Scalar(r)) return 0;
      out = Encode(static_cast<char32_t>(r));
      return 6;
    }
    default:
      return 0;
  }
}

// An HTML character reference at s[i] (an ampersand).
size_t HTMLEntity(std::string_view s, size_t i, std::string& out) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNamed = {{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&apos;", "'"},
      {"&nbsp;", "\u00a0"},
      {"&equals;", "="},
  }};
  const std::string_view rest = s.substr(i);
  for (const auto& [name, value] : kNamed) {
    if (rest.size() >= name.size() &&
        std::equal(name.begin(), name.end(), rest.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      out = value;
      return name.size();
    }
  }
  if (rest.size() < 4 || rest[1] != '#') return 0;
  const bool hex = rest[2] == 'x' || rest[2] == 'X';
  size_t k = hex ? 3 : 2;
  long r = 0;
  const size_t digits_at = k;
  while (k < rest.size() && k - digits_at < 7) {
    const int d =
        hex ? HexValue(rest[k])
            : (std::isdigit(static_cast<unsigned char>(rest[k])) != 0 ? rest[k] - '0' : -1);
    if (d < 0) break;
    r = r * (hex ? 16 : 10) + d;
    ++k;
  }
  if (k == digits_at || k >= rest.size() || rest[k] != ';' || !Scalar(r)) return 0;
  out = Encode(static_cast<char32_t>(r));
  return k + 1;
}

// An ANSI escape sequence at s[i] (ESC): a control sequence (colours,
// cursor moves), an operating-system command (window titles, links) or a
// two-byte escape. Its length, or 0.
size_t ANSIEscape(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 0;
  const char kind = s[i + 1];
  if (kind == '[') {
    size_t k = i + 2;
    while (k < s.size() && s[k] >= 0x30 && s[k] <= 0x3F) ++k;
    while (k < s.size() && s[k] >= 0x20 && s[k] <= 0x2F) ++k;
    if (k < s.size() && s[k] >= 0x40 && s[k] <= 0x7E) return k + 1 - i;
    return 0;
  }
  if (kind == ']') {
    for (size_t k = i + 2; k < s.size() && k < i + 4096; ++k) {
      if (s[k] == '\x07') return k + 1 - i;
      if (s[k] == '\x1b' && k + 1 < s.size() && s[k + 1] == '\\') return k + 2 - i;
    }
    return 0;
  }
  // A character-set designation names its set with one ASCII byte; what
  // follows otherwise is text, and may be the lead byte of a character.
  if (kind == '(' || kind == ')') {
    return i + 2 < s.size() && s[i + 2] >= 0x20 && s[i + 2] <= 0x7E ? 3 : 0;
  }
  // The two-byte escapes a terminal acts on (index, next line, tab set,
  // reverse index, the string introducers and terminator); a letter that
  // goes on into a word is text, not the end of an escape.
  if (std::string_view("DEHMNOPVWXZ\\^_78=>c").find(kind) != std::string_view::npos) {
    const bool word_goes_on = i + 2 < s.size() &&
                              std::isalnum(static_cast<unsigned char>(s[i + 2])) != 0 &&
                              std::isalpha(static_cast<unsigned char>(kind)) != 0;
    return word_goes_on ? 0 : 2;
  }
  return 0;
}

bool Introduces(char c) { return c == '\\' || c == '%' || c == '&' || c == '\x1b'; }

// Where the next byte that may introduce an escape is, at `from` or after;
// the text's size when there is none. Sixteen bytes at a time where the
// machine can: most of a text holds none.
size_t NextIntroducer(std::string_view s, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\'), percent = _mm_set1_epi8('%'),
                ampersand = _mm_set1_epi8('&'), escape = _mm_set1_epi8('\x1b');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, percent)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, ampersand), _mm_cmpeq_epi8(v, escape)));
    const int mask = _mm_movemask_epi8(any);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < s.size() && !Introduces(s[i])) ++i;
  return i;
}

// Whether a redaction marker ("[REDACTED:", "[PURGED:") begins inside
// in[from, to). A control sequence never reads a marker's bytes as its
// own: an escape character left just before a secret would otherwise take
// the marker's "[R" for one once the secret is redacted, and what is left
// of the marker would read as a value of its own.
bool HoldsMarker(std::string_view in, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) {
    if (in[k] != '[') continue;
    const std::string_view rest = in.substr(k);
    if (rest.starts_with("[REDACTED:") || rest.starts_with("[PURGED:")) return true;
  }
  return false;
}

// One pass of decoding: JSON escapes, URL escapes of printable ASCII, HTML
// character references, and ANSI escapes dropped.
bool Decode(std::string_view in, Layer& layer) {
  LayerWriter w(in);
  std::string with;
  for (size_t i = NextIntroducer(in, 0); i < in.size(); i = NextIntroducer(in, i)) {
    const char c = in[i];
    size_t n = 0;
    if (c == '\\') {
      n = JSONEscape(in, i, with);
    } else if (c == '%') {
      const long v = HexAt(in, i + 1, 2);
      if (v >= 0x20 && v < 0x7F) {
        with.assign(1, static_cast<char>(v));
        n = 3;
      }
    } else if (c == '&') {
      n = HTMLEntity(in, i, with);
    } else {
      n = ANSIEscape(in, i);
      // An operating-system command is dropped whole, markers and all.
      if (n != 0 && in[i + 1] != ']' && HoldsMarker(in, i + 1, i + n)) n = 0;
      with.clear();
      // An escape character that starts no sequence reads as a blank: it
      // is no character of a value.
      if (n == 0) {
        n = 1;
        with = " ";
      }
    }
    if (n == 0) {
      ++i;
      continue;
    }
    w.Replace(i, n, with);
    i += n;
  }
  if (!w.changed()) return false;
  layer = w.Finish();
  return true;
}

// Where the run of ASCII bytes that starts at `from` ends, eight at a time.
size_t EndOfASCII(std::string_view text, size_t from) {
  const char* p = text.data();
  size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && (static_cast<unsigned char>(p[i]) & 0x80) == 0) ++i;
  return i;
}

// Characters that render as nothing and can sit unseen inside a token or a
// key word: zero-width spaces and joiners, direction marks, the soft hyphen,
// the byte-order mark, variation selectors and tags, and every other format
// character.
bool Ignorable(char32_t r) {
  if (r == 0x00AD || r == 0x034F || r == 0x061C || (r >= 0x180B && r <= 0x180F) ||
      (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFE00 && r <= 0xFE0F) || r == 0xFEFF ||
      (r >= 0xE0000 && r <= 0xE0FFF)) {
    return true;
  }
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
}

bool Mark(char32_t r) {
  const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME;
}

// The blank or line end that a Unicode space stands for, or 0. The Hangul
// fillers render as blanks and are pasted as such.
char SpaceFor(char32_t r) {
  if (r == 0x0085 || r == 0x2028 || r == 0x2029) return '\n';
  if (r == 0x115F || r == 0x1160 || r == 0x3164 || r == 0xFFA0) return ' ';
  if (utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ZS) return ' ';
  return 0;
}

// Quotes and dashes that editors put in for ASCII ones.
char TypographicFor(char32_t r) {
  if (r == 0x2018 || r == 0x2019 || r == 0x201A || r == 0x201B || r == 0x2032) return '\'';
  if (r == 0x201C || r == 0x201D || r == 0x201E || r == 0x201F || r == 0x2033) return '"';
  if ((r >= 0x2010 && r <= 0x2015) || r == 0x2212) return '-';
  return 0;
}

// The Latin letter a Cyrillic or Greek letter cannot be told from, or 0.
char LatinLookAlike(char32_t r) {
  static constexpr std::array<std::pair<char32_t, char>, 82> kLookAlikes = {{
      // Small capitals.
      {0x0299, 'b'}, {0x1D04, 'c'}, {0x1D05, 'd'}, {0x1D07, 'e'}, {0xA730, 'f'}, {0x0262, 'g'},
      {0x029C, 'h'}, {0x026A, 'i'}, {0x1D0A, 'j'}, {0x1D0B, 'k'}, {0x029F, 'l'}, {0x1D0D, 'm'},
      {0x0274, 'n'}, {0x1D0F, 'o'}, {0x1D18, 'p'}, {0xA7AF, 'q'}, {0x0280, 'r'}, {0xA731, 's'},
      {0x1D1B, 't'}, {0x1D1C, 'u'}, {0x1D20, 'v'}, {0x1D21, 'w'}, {0x028F, 'y'}, {0x1D22, 'z'},
      {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'},
      {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'}, {0x03A4, 'T'},
      {0x03A5, 'Y'}, {0x03A7, 'X'}, {0x03B1, 'a'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'},
      {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C5, 'u'}, {0x03C7, 'x'}, {0x0405, 'S'}, {0x0406, 'I'},
      {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'},
      {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'},
      {0x0425, 'X'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'},
      {0x0443, 'y'}, {0x0445, 'x'}, {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x04BB, 'h'},
      {0x04C0, 'I'}, {0x04CF, 'l'}, {0x0501, 'd'}, {0x051B, 'q'}, {0x051D, 'w'}, {0x0261, 'g'},
      {0x0251, 'a'}, {0x0269, 'i'}, {0x1D00, 'A'}, {0x0131, 'i'},
  }};
  for (const auto& [from, to] : kLookAlikes) {
    if (from == r) return to;
  }
  return 0;
}

bool ASCIIWord(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && (std::isalnum(u) || c == '_');
}

// How one non-ASCII character reads.
struct Folded {
  enum Kind { kKeep, kDrop, kASCII, kLookAlike, kInvalid } kind = kKeep;
  std::string ascii;    // kASCII: what it reads as; kLookAlike: the Latin letter
  bool letter = false;  // a letter or digit of some script (a part of a word)
};

Folded Fold(base::Rune r) {
  Folded f;
  if (r.value == 0xFFFD && r.width == 1) {
    f.kind = Folded::kInvalid;
    return f;
  }
  if (Ignorable(r.value) || Mark(r.value)) {
    f.kind = Folded::kDrop;
    return f;
  }
  if (const char space = SpaceFor(r.value); space != 0) {
    f.kind = Folded::kASCII;
    f.ascii.assign(1, space);
    return f;
  }
  if (const char typographic = TypographicFor(r.value); typographic != 0) {
    f.kind = Folded::kASCII;
    f.ascii.assign(1, typographic);
    return f;
  }
  // The compatibility decomposition without marks: fullwidth, mathematical
  // and circled letters, ligatures and accented letters read as ASCII.
  std::array<utf8proc_int32_t, 8> buf{};
  int boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(r.value), buf.data(), static_cast<utf8proc_ssize_t>(buf.size()),
      static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK),
      &boundclass);
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r.value));
  f.letter = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
  f.letter = f.letter || (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
  if (n > 0 && n <= static_cast<utf8proc_ssize_t>(buf.size())) {
    bool ascii = true;
    for (utf8proc_ssize_t k = 0; k < n; ++k) ascii = ascii && buf[k] > 0 && buf[k] < 0x80;
    if (ascii) {
      f.kind = Folded::kASCII;
      for (utf8proc_ssize_t k = 0; k < n; ++k) f.ascii.push_back(static_cast<char>(buf[k]));
      return f;
    }
    if (n == 1) {
      if (const char latin = LatinLookAlike(static_cast<char32_t>(buf[0])); latin != 0) {
        f.kind = Folded::kLookAlike;
        f.ascii.assign(1, latin);
        return f;
      }
    }
  }
  return f;
}

// The characters a word is made of, for deciding whether it is Latin: an
// ASCII one, a letter of another script that looks Latin, one that does
// not, or none of these (the word ends).
enum class WordPart { kASCII, kLookAlike, kOther, kTransparent, kNone };

WordPart PartOf(std::string_view in, size_t i, size_t* width) {
  const auto u = static_cast<unsigned char>(in[i]);
  if (u < 0x80) {
    *width = 1;
    return ASCIIWord(in[i]) ? WordPart::kASCII : WordPart::kNone;
  }
  const base::Rune r = base::DecodeRune(in, i);
  *width = static_cast<size_t>(r.width);
  const Folded f = Fold(r);
  switch (f.kind) {
    case Folded::kDrop:
      return WordPart::kTransparent;
    case Folded::kASCII:
      return std::all_of(f.ascii.begin(), f.ascii.end(), ASCIIWord) ? WordPart::kASCII
                                                                    : WordPart::kNone;
    case Folded::kLookAlike:
      return WordPart::kLookAlike;
    case Folded::kKeep:
      return f.letter ? WordPart::kOther : WordPart::kNone;
    default:
      return WordPart::kNone;
  }
}

// The start of the character that ends just before `i`.
size_t PreviousCharacter(std::string_view in, size_t i) {
  size_t k = i - 1;
  while (k > 0 && i - k < 4 && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80) --k;
  return k;
}

// Whether the word around in[from, to) is Latin: it holds an ASCII word
// character (after folding), or only letters that look Latin.
bool LatinWord(std::string_view in, size_t from, size_t* to) {
  bool ascii = false, other = false;
  size_t k = from;
  while (k < in.size()) {
    size_t n = 1;
    const WordPart part = PartOf(in, k, &n);
    if (part == WordPart::kNone) break;
    ascii = ascii || part == WordPart::kASCII;
    other = other || part == WordPart::kOther;
    k += n;
  }
  *to = k;
  for (size_t b = from; b > 0 && !ascii;) {
    const size_t prev = PreviousCharacter(in, b);
    size_t n = 1;
    const WordPart part = PartOf(in, prev, &n);
    if (part == WordPart::kNone) break;
    ascii = ascii || part == WordPart::kASCII;
    other = other || part == WordPart::kOther;
    b = prev;
  }
  return ascii || !other;
}

// Characters of the scripts that fill most non-Latin text, which folding
// leaves as they are (no space, mark, format character, compatibility form
// or look-alike among them), without asking the Unicode tables.
bool KeptAsIs(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3041 && r <= 0x3096) ||
         (r >= 0x30A1 && r <= 0x30FA) || (r >= 0xAC00 && r <= 0xD7A3);
}

// One pass of folding (see MatchText). `changed` tells whether anything but
// invalid bytes reads differently.
bool FoldCharacters(std::string_view in, bool normalize, Layer& layer, bool& changed) {
  changed = false;
  if (EndOfASCII(in, 0) == in.size()) return false;
  LayerWriter w(in);
  bool normalized = false;
  // The end of the word whose look-alikes were last decided, and the
  // decision.
  size_t decided_until = 0;
  bool decided_latin = false;
  for (size_t i = 0; i < in.size();) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      i = EndOfASCII(in, i);
      continue;
    }
    const base::Rune r = base::DecodeRune(in, i);
    const auto width = static_cast<size_t>(r.width);
    if (r.value == 0xFFFD && width == 1) {
      w.Replace(i, 1, "\x01");
      ++i;
      continue;
    }
    if (!normalize || KeptAsIs(r.value)) {
      i += width;
      continue;
    }
    const Folded f = Fold(r);
    if (f.kind == Folded::kDrop || f.kind == Folded::kASCII) {
      w.Replace(i, width, f.ascii);
      normalized = true;
    } else if (f.kind == Folded::kLookAlike) {
      if (i >= decided_until) decided_latin = LatinWord(in, i, &decided_until);
      if (decided_latin) {
        w.Replace(i, width, f.ascii);
        normalized = true;
      }
    }
    i += width;
  }
  if (!w.changed()) return false;
  layer = w.Finish();
  changed = normalized;
  return true;
}

// Where the view offset `p` came from in a layer's input: a start steps
// over dropped characters just before it, to the first byte of what the
// character at `p` was read from.
size_t StartIn(const Layer& layer, size_t p) {
  const auto& pieces = layer.pieces;
  auto it = std::upper_bound(pieces.begin(), pieces.end(), p,
                             [](size_t q, const Piece& piece) { return q < piece.at; });
  if (it == pieces.begin()) return p;
  const Piece& q = *(it - 1);
  if (p < q.at + q.length) return q.original_at;
  return q.original_at + q.original_length + (p - q.at - q.length);
}

// Where the byte before the view offset `p` ends in the layer's input.
size_t EndIn(const Layer& layer, size_t p) {
  if (p == 0) return 0;
  const auto& pieces = layer.pieces;
  auto it = std::upper_bound(pieces.begin(), pieces.end(), p - 1,
                             [](size_t q, const Piece& piece) { return q < piece.at; });
  if (it == pieces.begin()) return p;
  const Piece& q = *(it - 1);
  if (p - 1 < q.at + q.length) return q.original_at + q.original_length;
  return q.original_at + q.original_length + (p - q.at - q.length);
}

// A letter that decomposes into an ASCII letter and marks.
bool AccentedLetter(char32_t r) {
  if (r < 0x80) return false;
  std::array<utf8proc_int32_t, 8> buf{};
  int boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(r), buf.data(), static_cast<utf8proc_ssize_t>(buf.size()),
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE), &boundclass);
  return n >= 2 && n <= static_cast<utf8proc_ssize_t>(buf.size()) && buf[0] > 0 && buf[0] < 0x80 &&
         std::isalpha(static_cast<int>(buf[0])) != 0 && Mark(static_cast<char32_t>(buf[1]));
}

}  // namespace

size_t AccentedLetters(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      const long r = HexAt(text, i + 2, 4);
      if (r >= 0 && AccentedLetter(static_cast<char32_t>(r))) {
        ++n;
        i += 6;
        continue;
      }
    }
    if (u == '&') {
      std::string decoded;
      const size_t len = HTMLEntity(text, i, decoded);
      if (len > 0) {
        const base::Rune r = base::DecodeRune(decoded, 0);
        if (AccentedLetter(r.value)) ++n;
        i += len;
        continue;
      }
    }
    if (u < 0x80) {
      ++i;
      continue;
    }
    const base::Rune r = base::DecodeRune(text, i);
    if (AccentedLetter(r.value)) ++n;
    i += static_cast<size_t>(r.width);
  }
  return n;
}

MatchText::MatchText(std::string_view text, bool normalize) : text_(text), view_(text) {
  std::string_view in = text;
  if (normalize) {
    // JSON held in a JSON string, a URL escaped twice: up to three rounds.
    for (int round = 0; round < 3; ++round) {
      if (NextIntroducer(in, 0) == in.size()) break;
      Layer layer;
      if (!Decode(in, layer)) break;
      layers_.push_back(std::move(layer));
      in = layers_.back().out;
      normalized_ = true;
    }
  }
  Layer layer;
  bool changed = false;
  if (FoldCharacters(in, normalize, layer, changed)) {
    layers_.push_back(std::move(layer));
    in = layers_.back().out;
    normalized_ = normalized_ || changed;
  }
  view_ = in;
}

std::pair<size_t, size_t> MatchText::Original(size_t start, size_t end) const {
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
    const size_t s = StartIn(*layer, start);
    const size_t e = end > start ? EndIn(*layer, end) : s;
    start = s;
    end = std::max(s, e);
  }
  auto continuation = [&](size_t at) {
    return at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80;
  };
  // A span never starts or ends inside a character: a marker written there
  // would leave a lone byte that is not UTF-8.
  for (int k = 0; k < 3 && start > 0 && continuation(start); ++k) --start;
  for (int k = 0; k < 3 && continuation(end); ++k) ++end;
  return {start, std::max(start, end)};
}

}  // namespace strovia::redact::internal
