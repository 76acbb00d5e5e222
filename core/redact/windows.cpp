// Where the rules that hold no literal of their own can match, found in one
// pass over the bytes: on real code most texts hold no such stretch at all,
// and the patterns, each a large automaton of counted repetitions, are then
// not run.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/text.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

using Class = std::array<bool, 256>;

Class ClassOf(std::string_view ranges) {
  Class c{};
  // Pairs of the first and last byte of each range.
  for (size_t k = 0; k + 1 < ranges.size(); k += 2) {
    for (int b = static_cast<unsigned char>(ranges[k]);
         b <= static_cast<unsigned char>(ranges[k + 1]); ++b) {
      c[static_cast<size_t>(b)] = true;
    }
  }
  return c;
}

// A class of bytes, as ranges of bytes (pairs of the first and the last),
// read a byte at a time; and two wider ranges that hold it, read sixteen
// bytes at a time.
struct RunClass {
  RunClass(std::string_view r, std::string_view wider) : table(ClassOf(r)) {
#if defined(__SSE2__)
    for (size_t k = 0; k < 2; ++k) {
      const auto first = static_cast<unsigned char>(wider[2 * k]);
      const auto last = static_cast<unsigned char>(wider[2 * k + 1]);
      lo[k] = _mm_set1_epi8(static_cast<char>(first));
      limit[k] = _mm_set1_epi8(static_cast<char>((last - first) ^ 0x80));
    }
#else
    (void)wider;
#endif
  }
  Class table;
#if defined(__SSE2__)
  __m128i lo[2], limit[2];
#endif
};

// Whether the sixteen bytes at `p` all lie in the wider ranges of the
// class.
bool BlockIn(const RunClass& c, const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  // x - lo <= last - lo as unsigned bytes: with the top bits flipped, as
  // signed ones. A byte is out when it is above both.
  const __m128i above0 = _mm_cmpgt_epi8(_mm_xor_si128(_mm_sub_epi8(x, c.lo[0]), flip), c.limit[0]);
  const __m128i above1 = _mm_cmpgt_epi8(_mm_xor_si128(_mm_sub_epi8(x, c.lo[1]), flip), c.limit[1]);
  return _mm_movemask_epi8(_mm_and_si128(above0, above1)) == 0;
#else
  (void)c;
  (void)p;
  return true;
#endif
}

// Calls each(from, to) for every maximal run of the class at least `min`
// long, in order. A run of 31 bytes or more holds whole blocks of sixteen
// that start at a multiple of sixteen, (min - 15) / 16 of them in a row at
// least, so for such a `min` only every so many blocks are looked at, those
// made all of the class and the run around each; for a shorter one, any
// `min` bytes in a row hold one at min - 1 + k * min.
template <typename Each>
void ForEachRun(std::string_view text, const RunClass& c, size_t min, Each each) {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto in = [&](size_t k) { return c.table[t[k]]; };
  auto around = [&](size_t from, size_t to) {
    while (from > 0 && in(from - 1)) --from;
    while (to < n && in(to)) ++to;
    if (to - from >= min) each(from, to);
    return to;
  };
  if (min >= 31) {
    // Every `stride`-th block: of the blocks a run holds in a row, one is.
    const size_t stride = (min - 15) / 16;
    for (size_t block = stride - 1; (block + 1) * 16 <= n; block += stride) {
      const size_t b = block * 16;
      if (!BlockIn(c, t + b)) continue;
      bool all = true;
      for (size_t k = b; k < b + 16; ++k) all = all && in(k);
      if (!all) continue;
      const size_t to = around(b, b + 16);
      // The next run starts after t[to], which is none of the class: on
      // from the first looked-at block that starts there or later.
      size_t next = (to + 15) / 16;
      if (stride > 1) next += (stride - 1 + stride - next % stride) % stride;
      block = next - stride;
    }
    return;
  }
  for (size_t i = min - 1; i < n; i += min) {
    if (in(i)) i = around(i, i + 1);
  }
}

// The maximal runs of `c` at least `min` long that hold `count` or more of
// the bytes of `counted`. A match made only of the class's characters lies
// inside one of them.
Stretches RunsOf(std::string_view text, const RunClass& c, size_t min, const Class& counted,
                 size_t count) {
  Stretches out;
  ForEachRun(text, c, min, [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t k = from; k < to && n < count; ++k) {
      n += counted[static_cast<unsigned char>(text[k])];
    }
    if (n >= count) out.emplace_back(from, to);
  });
  return out;
}

// Adds [from, to) to `out`, joining it to the last stretch when they meet.
void Append(Stretches& out, size_t from, size_t to) {
  if (!out.empty() && from <= out.back().second) {
    out.back().second = std::max(out.back().second, to);
  } else {
    out.emplace_back(from, to);
  }
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_.@+-").find(c) != std::string_view::npos;
}

}  // namespace

Stretches TokenDotRuns(std::string_view text) {
  // Three parts of twenty characters at least and the two dots between.
  // A run of hyphens or of one long name is none.
  static const RunClass c("AZaz09__--..", "-9Az");
  static const Class dot = ClassOf("..");
  return RunsOf(text, c, 62, dot, 2);
}

Stretches HexHyphenRuns(std::string_view text) {
  // 32 digits, a hyphen, 8 digits, a hyphen and 8 digits.
  // A line of hyphens is none.
  static const RunClass c("09af--", "-9af");
  static const Class digit = ClassOf("09af");
  return RunsOf(text, c, 50, digit, 48);
}

Stretches TokenRuns(std::string_view text, size_t min) {
  static const RunClass c("AZaz09__//++==--", "+9=z");
  Stretches out;
  ForEachRun(text, c, min, [&](size_t from, size_t to) { out.emplace_back(from, to); });
  return out;
}

Stretches LinesWithColonFields(std::string_view text) {
  // Four colons, each between two characters that are none (the scopes of
  // C++, "std::chrono::", do not count), with no blank, line end or quote
  // between the first and the last: the fields before the password are
  // runs without them. Only the colons are looked at.
  Stretches out;
  size_t joined = 0, last = 0;
  for (size_t at = text.find(':'); at != std::string_view::npos; at = text.find(':', at + 1)) {
    if ((at > 0 && text[at - 1] == ':') || (at + 1 < text.size() && text[at + 1] == ':')) {
      joined = 0;
      continue;
    }
    if (joined > 0 && text.substr(last + 1, at - last - 1).find_first_of(" \t\r\n'\"") !=
                          std::string_view::npos) {
      joined = 0;
    }
    last = at;
    if (++joined < 4) continue;
    const size_t nl = text.rfind('\n', at);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    Append(out, start, end);
    joined = 0;
    at = end - 1;
  }
  return out;
}

Stretches LinesWithSpacedSlash(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  Stretches out;
  for (size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    if (at == 0 || at + 1 >= text.size() || !blank(text[at - 1]) || !blank(text[at + 1])) continue;
    if (!out.empty() && at < out.back().second) continue;
    // A name's last character before the blanks, and after them a run of
    // eight characters that may be a password ("a / b" in a comment is
    // none).
    size_t before = at;
    while (before > 0 && blank(text[before - 1])) --before;
    if (before == 0 || !NameChar(text[before - 1])) continue;
    size_t value = at + 1;
    while (value < text.size() && blank(text[value])) ++value;
    size_t value_end = value;
    while (value_end < text.size() && value_end - value < 8 &&
           std::string_view("\t\n\f\r /'\"").find(text[value_end]) == std::string_view::npos) {
      ++value_end;
    }
    if (value_end - value < 8) continue;
    const size_t nl = text.rfind('\n', at);
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    // The blank the pattern reads before the user's name may be the line
    // feed that ends the line before.
    Append(out, line_start > 0 ? line_start - 1 : 0, end);
  }
  return out;
}

namespace {

// One letter for all the letters that are the same but for case: the lower
// case of the upper case, so that the long s reads as "s" and the Kelvin
// sign as "k", as a pattern read without regard to case reads them.
char32_t FoldCase(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(
      utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
}

// Feeds the bytes of the character beyond ASCII at `text[at]` read with
// FoldCase to `feed`; returns its width. A byte that is no part of a
// character is fed as it stands, and most characters are their own folded
// form.
template <typename Feed>
size_t FeedFoldedCharacter(std::string_view text, size_t at, Feed feed) {
  const base::Rune r = base::DecodeRune(text, at);
  const char32_t folded = r.value == 0xFFFD && r.width == 1 ? r.value : FoldCase(r.value);
  if (folded == r.value) {
    for (size_t k = 0; k < static_cast<size_t>(r.width); ++k) {
      feed(static_cast<unsigned char>(text[at + k]));
    }
  } else {
    std::string bytes;
    base::AppendRune(bytes, folded);
    for (char c : bytes) feed(static_cast<unsigned char>(c));
  }
  return static_cast<size_t>(r.width);
}

// Feeds the bytes of `text` read with FoldCase to `feed`.
template <typename Feed>
void ForEachFoldedByte(std::string_view text, Feed feed) {
  for (size_t at = 0; at < text.size();) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      feed(static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++at;
      continue;
    }
    at += FeedFoldedCharacter(text, at, feed);
  }
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Whether some character of `text` reads differently folded (FoldCase),
// other than an ASCII letter, which the finder reads without regard to
// case as it stands.
bool FoldingChangesBeyondASCII(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    // ASCII eight bytes at a time.
    uint64_t word = 0;
    if (at + 8 <= text.size() && (std::memcpy(&word, text.data() + at, 8), word & kHighBits) == 0) {
      at += 8;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    // Without a look-up, the characters that have no case and that text
    // beyond ASCII mostly holds: the lower-case letters of Latin-1
    // (U+00E0 to U+00FF) and the kana and ideographs of U+3000 to U+9FFF.
    auto follows = [&](size_t k) {
      return at + k < text.size() && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
    };
    if (lead == 0xC3 && follows(1) && static_cast<unsigned char>(text[at + 1]) >= 0xA0) {
      at += 2;
      continue;
    }
    if (lead >= 0xE3 && lead <= 0xE9 && follows(1) && follows(2)) {
      at += 3;
      continue;
    }
    const base::Rune r = base::DecodeRune(text, at);
    if (!(r.value == 0xFFFD && r.width == 1) && FoldCase(r.value) != r.value) return true;
    at += static_cast<size_t>(r.width);
  }
  return false;
}

}  // namespace

LiteralFinder::LiteralFinder(const std::vector<std::string>& literals) {
  // The literals as the text is read: folded.
  std::vector<std::string> folded(literals.size());
  size_t bytes = 0;
  for (size_t i = 0; i < literals.size(); ++i) {
    ForEachFoldedByte(literals[i], [&](unsigned char c) { folded[i] += static_cast<char>(c); });
    bytes += folded[i].size();
    longest_ = std::max(longest_, folded[i].size());
    length_.push_back(static_cast<uint32_t>(folded[i].size()));
  }
  // Bytes that no literal holds all step back to the root, and an
  // upper-case ASCII letter steps as its lower case does: each is read
  // through one class of its own, so that the table stays small enough to
  // be read from the nearest caches.
  std::array<bool, 256> held{};
  for (const std::string& f : folded) {
    for (char c : f) held[static_cast<unsigned char>(c)] = true;
  }
  size_t classes = 1;
  for (size_t c = 0; c < 256; ++c) {
    if (held[c] && !(c >= 'A' && c <= 'Z')) class_[c] = static_cast<uint8_t>(classes++);
  }
  for (size_t c = 'A'; c <= 'Z'; ++c) class_[c] = class_[c + ('a' - 'A')];
  classes_ = classes;

  // The trie of the folded literals by class; 0 is the root, and no edge
  // leads back to it.
  std::vector<int32_t> trie(classes, 0);
  trie.reserve((bytes + 1) * classes);
  std::vector<std::vector<int32_t>> ends(1);
  for (size_t i = 0; i < folded.size(); ++i) {
    size_t s = 0;
    for (char c : folded[i]) {
      const size_t edge = s * classes + class_[static_cast<unsigned char>(c)];
      if (trie[edge] == 0) {
        trie[edge] = static_cast<int32_t>(ends.size());
        trie.resize(trie.size() + classes, 0);
        ends.emplace_back();
      }
      s = static_cast<size_t>(trie[edge]);
    }
    ends[s].push_back(static_cast<int32_t>(i));
  }
  // Breadth first, so that the state a failed step falls back to is
  // complete before it is read. Each step holds the row of the state it
  // leads to, so that reading a byte is one load after the last.
  const size_t n = ends.size();
  std::vector<int32_t> next(n * classes, 0);
  link_.assign(n, -1);
  std::vector<int32_t> fail(n, 0);
  std::deque<int32_t> queue;
  for (size_t c = 1; c < classes; ++c) {
    next[c] = trie[c];
    if (trie[c] != 0) queue.push_back(trie[c]);
  }
  while (!queue.empty()) {
    const auto u = static_cast<size_t>(queue.front());
    queue.pop_front();
    const auto f = static_cast<size_t>(fail[u]);
    for (size_t c = 1; c < classes; ++c) {
      const int32_t v = trie[u * classes + c];
      if (v == 0) {
        next[u * classes + c] = next[f * classes + c];
        continue;
      }
      next[u * classes + c] = v;
      const int32_t back = next[f * classes + c];
      fail[static_cast<size_t>(v)] = back;
      link_[static_cast<size_t>(v)] =
          ends[static_cast<size_t>(back)].empty() ? link_[static_cast<size_t>(back)] : back;
      queue.push_back(v);
    }
  }
  out_from_.reserve(n + 1);
  for (size_t s = 0; s < n; ++s) {
    out_from_.push_back(static_cast<int32_t>(out_.size()));
    out_.insert(out_.end(), ends[s].begin(), ends[s].end());
  }
  out_from_.push_back(static_cast<int32_t>(out_.size()));
  steps_.resize(n * classes);
  for (size_t i = 0; i < steps_.size(); ++i) {
    const auto to = static_cast<size_t>(next[i]);
    steps_[i] = static_cast<uint32_t>(to * classes);
    if (!ends[to].empty() || link_[to] >= 0) steps_[i] |= kEnds;
  }
}

void LiteralFinder::Emit(uint32_t row, size_t end,
                         std::vector<std::pair<size_t, uint32_t>>& out) const {
  for (auto t = static_cast<int32_t>(row / classes_); t > 0; t = link_[static_cast<size_t>(t)]) {
    const auto u = static_cast<size_t>(t);
    for (int32_t k = out_from_[u]; k < out_from_[u + 1]; ++k) {
      out.emplace_back(end, static_cast<uint32_t>(out_[static_cast<size_t>(k)]));
    }
  }
}

void LiteralFinder::Matches(std::string_view text,
                            std::vector<std::pair<size_t, uint32_t>>& out) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const uint32_t* steps = steps_.data();
  const uint8_t* cls = class_.data();
  // Each step of the automaton waits on the one before, so walks over
  // parts of the text go on side by side. Each after the first starts far
  // enough before its part to meet every literal that ends in it, and
  // names only those.
  const size_t walks = n >= kWalks * kWalkLength ? kWalks : 1;
  static thread_local std::array<std::vector<std::pair<size_t, uint32_t>>, kWalks> found;
  std::array<size_t, kWalks> at{}, to{}, part{};
  std::array<uint32_t, kWalks> row{};
  const size_t warm = longest_ > 0 ? longest_ - 1 : 0;
  for (size_t w = 0; w < walks; ++w) {
    part[w] = n * w / walks;  // where the literals it names end after
    at[w] = part[w] - std::min(part[w], warm);
    to[w] = n * (w + 1) / walks;
    found[w].clear();
  }
  auto step = [&](size_t w) {
    const uint32_t v = steps[row[w] + cls[t[at[w]]]];
    row[w] = v & ~kEnds;
    ++at[w];
    if ((v & kEnds) != 0 && at[w] > part[w]) Emit(row[w], at[w], w == 0 ? out : found[w]);
  };
  if (walks == kWalks) {
    size_t common = to[0] - at[0];
    for (size_t w = 1; w < kWalks; ++w) common = std::min(common, to[w] - at[w]);
    for (size_t k = 0; k < common; ++k) {
      for (size_t w = 0; w < kWalks; ++w) step(w);
    }
  }
  for (size_t w = 0; w < walks; ++w) {
    while (at[w] < to[w]) step(w);
    if (w > 0) out.insert(out.end(), found[w].begin(), found[w].end());
  }
}

std::vector<LiteralFinder::Hit> LiteralFinder::Find(std::string_view text) const {
  // Kept by the thread from one text to the next, as texts come by the
  // million.
  static thread_local std::vector<std::pair<size_t, uint32_t>> ends;
  static thread_local std::string folded;
  static thread_local std::vector<size_t> last;
  ends.clear();
  // Most texts are read as they stand: their characters beyond ASCII (if
  // any) are their own folded form. Otherwise the folded text is read, and
  // its lines are the text's, one for one.
  std::string_view read = text;
  if (FoldingChangesBeyondASCII(text)) {
    folded.clear();
    ForEachFoldedByte(text, [&](unsigned char c) { folded += static_cast<char>(c); });
    read = folded;
  }
  Matches(read, ends);
  // By where they end, the longer first where two end together, as a
  // reader left to right names them.
  auto before = [&](const std::pair<size_t, uint32_t>& x, const std::pair<size_t, uint32_t>& y) {
    if (x.first != y.first) return x.first < y.first;
    const size_t lx = length_[x.second], ly = length_[y.second];
    return lx != ly ? lx > ly : x.second < y.second;
  };
  if (!std::is_sorted(ends.begin(), ends.end(), before)) {
    std::sort(ends.begin(), ends.end(), before);
  }
  std::vector<Hit> hits;
  // The line each literal was last named in, in this call (its `named`
  // mark is this call's): a line is named once for it. Marking the calls
  // spares clearing the table for every text.
  static thread_local std::vector<uint32_t> named;
  static thread_local uint32_t call = 0;
  if (last.size() != length_.size() || ++call == 0) {
    last.assign(length_.size(), 0);
    named.assign(length_.size(), 0);
    call = 1;
  }
  const bool in_place = read.data() == text.data();
  size_t line = 0, line_in_text = 0;  // in `read` and in `text`
  size_t nl = read.find('\n');
  for (const auto& [end, literal] : ends) {
    // The line of the literal's last byte.
    while (nl != std::string_view::npos && nl + 1 < end) {
      line = nl + 1;
      if (!in_place) line_in_text = text.find('\n', line_in_text) + 1;
      nl = read.find('\n', line);
    }
    if (named[literal] == call && last[literal] == line) continue;
    named[literal] = call;
    last[literal] = line;
    hits.push_back({static_cast<int>(literal), in_place ? line : line_in_text});
  }
  return hits;
}

Stretches LinesOf(std::string_view text, const std::vector<size_t>& line_starts) {
  Stretches out;
  for (const size_t line : line_starts) {
    size_t end = text.find('\n', line);
    end = end == std::string_view::npos ? text.size() : end + 1;
    Append(out, line > 0 ? line - 1 : 0, end);
  }
  return out;
}

}  // namespace strovia::redact::internal
