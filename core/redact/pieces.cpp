#include "core/redact/pieces.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/redact/excerpt.h"

namespace strovia::redact {
namespace {

std::vector<size_t> Occurrences(std::string_view text, std::string_view part) {
  std::vector<size_t> out;
  if (part.empty()) return out;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    out.push_back(at);
  }
  return out;
}

// `findings` moved by `shift` and clipped to [0, len).
void AddShifted(std::span<const Finding> findings, int64_t shift, int64_t lo, int64_t hi,
                std::vector<Finding>& out) {
  for (const Finding& f : findings) {
    const int64_t s = std::max(f.Span.Start + shift, lo);
    const int64_t e = std::min(f.Span.End + shift, hi);
    if (s < e) out.push_back(Finding{f.RuleID, f.Severity, schema::TextSpan{s, e}});
  }
}

// The shortest end of a secret that counts when a piece begins or ends
// with it: fewer characters say too little to be told from chance.
constexpr size_t kLeastSecretEnd = 4;

// For a source the piece does not lie in, nor hold (the two have drifted
// apart): each of its secrets wherever the piece holds it whole, and the
// longest end of it that the piece begins or ends with.
void AddSecretsFound(std::string_view piece, const PieceSource& src, std::vector<Finding>& out) {
  const auto len = static_cast<int64_t>(piece.size());
  for (const Finding& f : src.findings) {
    if (f.Span.Start < 0 || f.Span.End > static_cast<int64_t>(src.text.size()) ||
        f.Span.Start >= f.Span.End) {
      continue;
    }
    const std::string_view secret = src.text.substr(static_cast<size_t>(f.Span.Start),
                                                    static_cast<size_t>(f.Span.End - f.Span.Start));
    auto add = [&](int64_t s, int64_t e) { out.push_back(Finding{f.RuleID, f.Severity, {s, e}}); };
    for (const size_t at : Occurrences(piece, secret)) {
      add(static_cast<int64_t>(at), static_cast<int64_t>(at + secret.size()));
    }
    for (size_t k = std::min(secret.size() - 1, piece.size()); k >= kLeastSecretEnd; --k) {
      if (piece.starts_with(secret.substr(secret.size() - k))) {
        add(0, static_cast<int64_t>(k));
        break;
      }
    }
    for (size_t k = std::min(secret.size() - 1, piece.size()); k >= kLeastSecretEnd; --k) {
      if (piece.ends_with(secret.substr(0, k))) {
        add(len - static_cast<int64_t>(k), len);
        break;
      }
    }
  }
}

}  // namespace

std::optional<std::vector<Finding>> PieceFindings(std::string_view piece,
                                                  std::span<const PieceSource> sources) {
  const auto len = static_cast<int64_t>(piece.size());
  std::vector<Finding> out;
  bool any_placed = false;
  for (const PieceSource& src : sources) {
    bool placed = false;
    // The piece cut from inside the source.
    const size_t hinted = src.from && !piece.empty() && *src.from <= src.text.size()
                              ? src.text.find(piece, *src.from)
                              : std::string_view::npos;
    if (hinted != std::string_view::npos) {
      placed = true;
      AddShifted(src.findings, -static_cast<int64_t>(hinted), 0, len, out);
    } else if (!piece.empty() && piece.size() <= src.text.size()) {
      for (const size_t b : Occurrences(src.text, piece)) {
        placed = true;
        AddShifted(src.findings, -static_cast<int64_t>(b), 0, len, out);
      }
    }
    // The source, trimmed, inside the piece.
    if (!placed) {
      const std::string_view core = base::TrimSpace(src.text);
      const auto core_at = static_cast<int64_t>(core.data() - src.text.data());
      const auto core_len = static_cast<int64_t>(core.size());
      if (!core.empty() && core.size() <= piece.size()) {
        for (const size_t p : Occurrences(piece, core)) {
          placed = true;
          const auto at = static_cast<int64_t>(p);
          AddShifted(src.findings, at - core_at, at, at + core_len, out);
        }
      }
    }
    any_placed = any_placed || placed;
    if (!placed) AddSecretsFound(piece, src, out);
  }
  if (!any_placed && out.empty()) return std::nullopt;
  return MergeFindings(std::move(out));
}

void PieceSecrets::Add(int64_t seq, std::string text) {
  if (texts_.contains(seq)) return;
  auto it = texts_.emplace(seq, Text{}).first;
  it->second.owned = std::move(text);
  it->second.text = it->second.owned;
  it->second.findings = StandardScanner().Scan(it->second.text);
}

void PieceSecrets::AddView(int64_t seq, std::string_view text) {
  if (texts_.contains(seq)) return;
  AddScanned(seq, text, StandardScanner().Scan(text));
}

void PieceSecrets::AddScanned(int64_t seq, std::string_view text, std::vector<Finding> findings) {
  if (texts_.contains(seq)) return;
  auto it = texts_.emplace(seq, Text{}).first;
  it->second.text = text;
  it->second.findings = std::move(findings);
}

std::vector<Finding> PieceSecrets::Of(std::string_view piece, int64_t first, int64_t last) {
  return Of(piece, first, last, StandardScanner().Scan(piece));
}

std::vector<Finding> PieceSecrets::Of(std::string_view piece, int64_t first, int64_t last,
                                      std::vector<Finding> own) {
  std::vector<Text*> covered;
  std::vector<PieceSource> sources;
  for (auto it = texts_.lower_bound(first); it != texts_.end() && it->first <= last; ++it) {
    covered.push_back(&it->second);
    std::optional<size_t> from;
    if (in_order_) from = it->second.next_at;
    sources.push_back({it->second.text, it->second.findings, from});
  }
  std::optional<std::vector<Finding>> found = PieceFindings(piece, sources);
  if (in_order_ && covered.size() == 1) {
    Text& t = *covered.front();
    const size_t at = t.text.find(piece, t.next_at);
    if (at != std::string::npos) t.next_at = at + 1;
  }
  if (!found || found->empty()) return own;
  found->insert(found->end(), own.begin(), own.end());
  return MergeFindings(std::move(*found));
}

bool PartTouchesFinding(std::string_view piece, std::span<const Finding> findings,
                        std::string_view part) {
  const std::vector<size_t> at = Occurrences(piece, part);
  // Not taken from this piece: it is all there is to decide on.
  if (at.empty()) return !StandardScanner().Scan(part).empty();
  for (const size_t b : at) {
    const auto s = static_cast<int64_t>(b), e = static_cast<int64_t>(b + part.size());
    for (const Finding& f : findings) {
      if (f.Span.Start < e && s < f.Span.End) return true;
    }
  }
  return false;
}

std::string RedactPart(std::string_view piece, const std::vector<Finding>& findings,
                       std::string_view part) {
  const std::vector<size_t> at = Occurrences(piece, part);
  if (at.empty()) return RedactStandard(part);
  if (findings.empty()) return std::string(part);
  return RedactedExcerpt(piece, findings, part, at, {}, {});
}

std::string EncodeFindings(std::span<const Finding> findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += std::to_string(f.Span.Start);
    out += ' ';
    out += std::to_string(f.Span.End);
    out += ' ';
    out += f.Severity;
    out += ' ';
    out += f.RuleID;
    out += '\n';
  }
  return out;
}

std::optional<std::vector<Finding>> DecodeFindings(std::string_view text) {
  std::vector<Finding> out;
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() != 4) return std::nullopt;
    const std::optional<int64_t> start = base::ParseInt(f[0]), end = base::ParseInt(f[1]);
    if (!start || !end) return std::nullopt;
    out.push_back(Finding{std::string(f[3]), std::string(f[2]), schema::TextSpan{*start, *end}});
  }
  return out;
}

}  // namespace strovia::redact
