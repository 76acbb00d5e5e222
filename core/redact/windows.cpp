// Where the rules that hold no literal of their own can match, found in one
// pass over the bytes: on real code most texts hold no such stretch at all,
// and the patterns, each a large automaton of counted repetitions, are then
// not run.
#include <array>
#include <string>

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

// The maximal runs of `c` at least `min` long that hold `count` or more of
// the bytes of `counted`. A match made only of the class's characters lies
// inside one of them. Any `min` bytes in a row hold one at min - 1 + k *
// min, so only those are looked at, and the run around each.
Stretches RunsOf(std::string_view text, const Class& c, size_t min, const Class& counted,
                 size_t count) {
  Stretches out;
  auto in = [&](size_t k) { return c[static_cast<unsigned char>(text[k])]; };
  for (size_t i = min - 1; i < text.size(); i += min) {
    if (!in(i)) continue;
    size_t from = i, to = i + 1;
    while (from > 0 && in(from - 1)) --from;
    while (to < text.size() && in(to)) ++to;
    if (to - from >= min) {
      size_t n = 0;
      for (size_t k = from; k < to && n < count; ++k)
        n += counted[static_cast<unsigned char>(text[k])];
      if (n >= count) out.emplace_back(from, to);
    }
    // The next run starts after text[to], which is none of the class.
    i = to;
  }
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

// The lines that `holds` accepts, each through its line feed.
template <typename Holds>
Stretches LinesWhere(std::string_view text, Holds holds) {
  Stretches out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (holds(text.substr(start, end - start))) {
      Append(out, start, end);
    }
    start = end;
  }
  return out;
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_.@+-").find(c) != std::string_view::npos;
}

}  // namespace

Stretches TokenDotRuns(std::string_view text) {
  // Three parts of twenty characters at least and the two dots between.
  // A run of hyphens or of one long name is none.
  static const Class c = ClassOf("AZaz09__--..");
  static const Class dot = ClassOf("..");
  return RunsOf(text, c, 62, dot, 2);
}

Stretches HexHyphenRuns(std::string_view text) {
  // 32 digits, a hyphen, 8 digits, a hyphen and 8 digits.
  // A line of hyphens is none.
  static const Class c = ClassOf("09af--");
  static const Class digit = ClassOf("09af");
  return RunsOf(text, c, 50, digit, 48);
}

Stretches LinesWithFourColons(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return {};
  // The four colons between the fields stand each between two characters
  // that are none, so the scopes of C++ ("std::chrono::") do not count.
  return LinesWhere(text, [](std::string_view line) {
    size_t colons = 0;
    for (size_t at = line.find(':'); at != std::string_view::npos && colons < 4;
         at = line.find(':', at + 1)) {
      if ((at == 0 || line[at - 1] != ':') && (at + 1 == line.size() || line[at + 1] != ':')) {
        ++colons;
      }
    }
    return colons >= 4;
  });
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

Stretches LinesHolding(std::string_view text, const RE2& literals) {
  Stretches out;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() && literals.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const auto at = static_cast<size_t>(m.data() - text.data());
    const size_t nl = text.rfind('\n', at);
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    Append(out, nl == std::string_view::npos ? 0 : nl + 1, end);
    // The rest of the line is in already.
    pos = end;
  }
  return out;
}

}  // namespace strovia::redact::internal
