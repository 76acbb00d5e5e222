#include "core/redact/rules.h"

#include <array>
#include <cmath>
#include <string>

#include "core/base/text.h"

namespace strovia::redact::internal {
namespace {

// A PEM block holding a private key: an RFC 7468 boundary line "-----BEGIN "
// whose label is any run of capitals and blanks ending in "PRIVATE KEY",
// through the nearest END boundary of the same shape.
constexpr std::string_view kPEM =
    R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)";
// OpenAI secret keys, including project keys.
constexpr std::string_view kOpenAI = R"(\bsk-(?:proj-)?[A-Za-z0-9_-]{20,}\b)";
// AWS access key ids: long-term (AKIA) and temporary session (ASIA) keys.
constexpr std::string_view kAWS = R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)";
constexpr std::string_view kJWT =
    R"(\b[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\b)";
constexpr std::string_view kAssignment =
    R"((?i)\b(?:api[_-]?key|token|secret|password)\s*=\s*['"]?[^'"\s]{12,})";
constexpr std::string_view kStrictAssignment =
    R"((?i)\b(?:api[_-]?key|access[_-]?token|token|secret|password|credential)\s*[:=]\s*['"]?[^'"\s]{8,})";
constexpr std::string_view kEntropyStandard = R"(\b[A-Za-z0-9_/\+=-]{32,}\b)";
constexpr std::string_view kEntropyStrict = R"(\b[A-Za-z0-9_/\+=-]{24,}\b)";

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // Room for the lazily built automata of long texts, so that matching stays
  // on the fast path instead of falling back.
  o.set_max_mem(64 << 20);
  return o;
}

Rule MakeRule(std::string_view id, std::string_view severity, std::string_view pattern) {
  return Rule{id, severity, std::make_unique<RE2>(pattern, PatternOptions())};
}

std::unique_ptr<RE2::Set> MakePrefilter(const Profile& p) {
  auto set = std::make_unique<RE2::Set>(PatternOptions(), RE2::UNANCHORED);
  for (const Rule& r : p.rules) {
    if (set->Add(r.pattern->pattern(), nullptr) < 0) return nullptr;
  }
  if (set->Add(p.entropy.pattern->pattern(), nullptr) < 0) return nullptr;
  if (!set->Compile()) return nullptr;
  return set;
}

Profile* BuildProfile(bool strict) {
  auto* p = new Profile();
  p->rules.push_back(MakeRule("pem_private_key", "critical", kPEM));
  p->rules.push_back(MakeRule("openai_key", "critical", kOpenAI));
  p->rules.push_back(MakeRule("aws_access_key", "high", kAWS));
  p->rules.push_back(MakeRule("jwt", "high", kJWT));
  p->rules.push_back(MakeRule("sensitive_assignment", "high", kAssignment));
  if (strict) {
    p->rules.push_back(MakeRule("strict_sensitive_assignment", "high", kStrictAssignment));
    p->entropy = MakeRule("high_entropy_token", "medium", kEntropyStrict);
    p->entropy_threshold = 3.7;
  } else {
    p->entropy = MakeRule("high_entropy_token", "medium", kEntropyStandard);
    p->entropy_threshold = 4.2;
  }
  p->prefilter = MakePrefilter(*p);
  return p;
}

}  // namespace

const Profile& StandardProfile() {
  static const Profile* p = BuildProfile(false);
  return *p;
}

const Profile& StrictProfile() {
  static const Profile* p = BuildProfile(true);
  return *p;
}

std::vector<std::pair<size_t, size_t>> FindAll(const RE2& pattern, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() &&
         pattern.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    out.emplace_back(start, end);
    if (end > pos) {
      pos = end;
    } else {
      // An empty match: step over one character so the search moves on.
      pos += pos < text.size() ? static_cast<size_t>(base::DecodeRune(text, pos).width) : 1;
    }
  }
  return out;
}

double ShannonEntropy(std::string_view text) {
  if (text.empty()) return 0;
  std::array<int64_t, 128> ascii{};
  std::vector<std::pair<char32_t, int64_t>> other;
  int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    i += static_cast<size_t>(r.width);
    ++n;
    if (r.value < 128) {
      ++ascii[r.value];
      continue;
    }
    bool seen = false;
    for (auto& [v, c] : other) {
      if (v == r.value) {
        ++c;
        seen = true;
        break;
      }
    }
    if (!seen) other.emplace_back(r.value, 1);
  }
  double h = 0;
  const double total = static_cast<double>(n);
  auto add = [&](int64_t c) {
    if (c == 0) return;
    const double p = static_cast<double>(c) / total;
    h -= p * std::log2(p);
  };
  for (int64_t c : ascii) add(c);
  for (const auto& [v, c] : other) add(c);
  return h;
}

bool RepairForMatching(std::string_view text, std::string& out) {
  if (base::ValidUTF8(text)) return false;
  out.assign(text);
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    if (r.value == 0xFFFD && r.width == 1) out[i] = '\x01';
    i += static_cast<size_t>(r.width);
  }
  return true;
}

}  // namespace strovia::redact::internal
