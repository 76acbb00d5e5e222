#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/base/text.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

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
// the byte-order mark, variation selectors and tags.
bool Ignorable(char32_t r) {
  return r == 0x00AD || r == 0x034F || r == 0x061C || (r >= 0x180B && r <= 0x180F) ||
         (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || (r >= 0xFE00 && r <= 0xFE0F) || r == 0xFEFF ||
         (r >= 0xE0000 && r <= 0xE0FFF);
}

// The blank or line end that a Unicode space stands for, or 0.
char SpaceFor(char32_t r) {
  if (r == 0x00A0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000) {
    return ' ';
  }
  if (r == 0x0085 || r == 0x2028 || r == 0x2029) return '\n';
  return 0;
}

// The Latin letter a Cyrillic letter cannot be told from, or 0.
char LatinLookAlike(char32_t r) {
  switch (r) {
    case 0x0430:
      return 'a';
    case 0x0435:
      return 'e';
    case 0x043E:
      return 'o';
    case 0x0440:
      return 'p';
    case 0x0441:
      return 'c';
    case 0x0443:
      return 'y';
    case 0x0445:
      return 'x';
    case 0x0455:
      return 's';
    case 0x0456:
      return 'i';
    case 0x0458:
      return 'j';
    case 0x0501:
      return 'd';
    case 0x0405:
      return 'S';
    case 0x0406:
      return 'I';
    case 0x0408:
      return 'J';
    case 0x0410:
      return 'A';
    case 0x0412:
      return 'B';
    case 0x0415:
      return 'E';
    case 0x041A:
      return 'K';
    case 0x041C:
      return 'M';
    case 0x041D:
      return 'H';
    case 0x041E:
      return 'O';
    case 0x0420:
      return 'P';
    case 0x0421:
      return 'C';
    case 0x0422:
      return 'T';
    case 0x0423:
      return 'Y';
    case 0x0425:
      return 'X';
    default:
      return 0;
  }
}

bool ASCIIWord(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && (std::isalnum(u) || c == '_');
}

}  // namespace

MatchText::MatchText(std::string_view text, bool normalize) : view_(text), size_(text.size()) {
  if (EndOfASCII(text, 0) == text.size()) return;
  // The copy starts only at the first character that reads differently.
  bool copying = false;
  auto start_copy = [&](size_t upto) {
    if (copying) return;
    copy_.reserve(text.size());
    copy_.assign(text.substr(0, upto));
    copying = true;
  };
  auto last_out = [&](size_t i) {
    if (copying) return copy_.empty() ? '\0' : copy_.back();
    return i > 0 ? text[i - 1] : '\0';
  };
  for (size_t i = 0; i < text.size();) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) == 0) {
      const size_t end = EndOfASCII(text, i);
      if (copying) copy_.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const base::Rune r = base::DecodeRune(text, i);
    const auto width = static_cast<size_t>(r.width);
    char ascii = 0;
    bool drop = false;
    if (r.value == 0xFFFD && width == 1) {
      // An invalid byte: one character that is no word character, no white
      // space, no quote and in no pattern's class. RE2 refuses to match such
      // bytes at all, which would end a secret early.
      start_copy(i);
      copy_.push_back('\x01');
      ++i;
      continue;
    } else if (!normalize) {
      // Read as written.
    } else if (Ignorable(r.value)) {
      drop = true;
    } else if (const char space = SpaceFor(r.value); space != 0) {
      ascii = space;
    } else if (r.value >= 0xFF01 && r.value <= 0xFF5E) {
      ascii = static_cast<char>(r.value - 0xFEE0);
    } else if (const char latin = LatinLookAlike(r.value); latin != 0) {
      // Only inside a token: a run of such letters next to an ASCII letter,
      // digit or underscore. Cyrillic words elsewhere stay what they are.
      bool inside = ASCIIWord(last_out(i));
      for (size_t j = i + width; !inside && j < text.size();) {
        const base::Rune next = base::DecodeRune(text, j);
        if (next.value < 0x80) {
          inside = ASCIIWord(static_cast<char>(next.value));
          break;
        }
        if (!Ignorable(next.value) && LatinLookAlike(next.value) == 0) break;
        j += static_cast<size_t>(next.width);
      }
      if (inside) ascii = latin;
    }
    if (!drop && ascii == 0) {
      if (copying) copy_.append(text.substr(i, width));
      i += width;
      continue;
    }
    start_copy(i);
    if (!drop) copy_.push_back(ascii);
    edits_.push_back(Edit{copy_.size() - (drop ? 0 : 1), drop ? 0u : 1u, width});
    i += width;
  }
  if (!copying) return;
  view_ = copy_;
  shift_.reserve(edits_.size());
  size_t shift = 0;
  for (const Edit& e : edits_) {
    shift += e.original_length - e.length;
    shift_.push_back(shift);
  }
}

std::pair<size_t, size_t> MatchText::Original(size_t start, size_t end) const {
  if (edits_.empty()) return {start, end};
  // The edits wholly before `p`, in order; their output ends never decrease.
  auto before = [&](size_t p) {
    return static_cast<size_t>(
        std::upper_bound(edits_.begin(), edits_.end(), p,
                         [](size_t q, const Edit& e) { return q < e.at + e.length; }) -
        edits_.begin());
  };
  auto shift_of = [&](size_t k) { return k == 0 ? 0 : shift_[k - 1]; };
  // A start steps over dropped characters just before it; an end stops
  // before those just after it, so a span never takes in what it does not
  // show.
  const size_t s = before(start);
  size_t e = before(end);
  while (e > 0 && edits_[e - 1].length == 0 && edits_[e - 1].at == end && end > start) --e;
  const size_t original_start = std::min(start + shift_of(s), size_);
  const size_t original_end = std::min(end + shift_of(e), size_);
  return {original_start, std::max(original_start, original_end)};
}

}  // namespace strovia::redact::internal
