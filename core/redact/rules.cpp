#include "core/redact/rules.h"

#include <array>
#include <cctype>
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

// Tokens whose prefix names the service that issued them. Each is a rule of
// its own, so the marker tells the reader what kind of credential was there.
// A prefix alone is not enough: each also needs the length of the real token,
// which keeps identifiers that merely start the same way out.
//
// Anthropic keys also have the shape of an OpenAI key. This rule runs before
// "openai_key" and ends where that rule ends (the same greedy run and word
// boundary), so the two findings have equal spans and the Anthropic name,
// coming first, is the one kept.
constexpr std::string_view kAnthropic = R"(\bsk-ant-[A-Za-z0-9_-]{16,}\b)";
// Classic personal, OAuth, user-to-server, server-to-server and refresh
// tokens, and fine-grained personal tokens.
constexpr std::string_view kGitHub = R"(\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,}))";
// Personal, deploy, runner and pipeline-trigger tokens.
constexpr std::string_view kGitLab = R"(\bgl(?:pat|dt|rt|ptt)-[A-Za-z0-9_-]{20,})";
// Bot, user, app-level and the other xox tokens.
constexpr std::string_view kSlack = R"(\b(?:xox[abposre]|xapp)-[A-Za-z0-9-]{10,})";
// Whoever holds an incoming-webhook URL can post into the channel.
constexpr std::string_view kSlackWebhook =
    R"(\bhttps://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/+-]{16,})";
// Live secret and restricted keys; test-mode keys reach no real money.
constexpr std::string_view kStripe = R"(\b[rs]k_live_[A-Za-z0-9]{20,})";
// Exactly 35 characters after the prefix, and not a longer run: the last
// character may be "-", so a word boundary cannot end it.
constexpr std::string_view kGoogle = R"(\b(AIza[A-Za-z0-9_-]{35})(?:[^A-Za-z0-9_-]|$))";
constexpr std::string_view kNpm = R"(\bnpm_[A-Za-z0-9]{36}\b)";
constexpr std::string_view kHuggingFace = R"(\bhf_[A-Za-z0-9]{30,}\b)";
constexpr std::string_view kSendGrid =
    R"(\b(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})(?:[^A-Za-z0-9_-]|$))";
// Upload tokens are macaroons whose encoded header names pypi.org.
constexpr std::string_view kPyPI = R"(\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})";

// The password of a URL's user information, as in
// "postgres://admin:S3cret@db.example.com/app": group 1, so that the scheme,
// user and host stay readable. The password runs to the last "@" before the
// host's end, since people write an "@" into it unescaped.
constexpr std::string_view kURLPassword =
    R"((?i)\b[a-z][a-z0-9+.-]*://[^\s/?#@:"'<>`]*:([^\s/?#"'<>`]+)@)";
// A value written after a password or secret word and a blank or a colon, as
// in "password hunter2hunter2", "secret: ..." or a JSON member: group 1 is
// the value, without a trailing period, comma, colon, semicolon or closing
// bracket ("!" and "?" stay: they end passwords as often as sentences).
// Prose puts ordinary words there, and code identifiers and calls;
// LooksLikeLabeledSecret tells them apart. "=" is left to the assignment
// rules.
constexpr std::string_view kLabeledSecret =
    R"((?i)\b(?:[a-z0-9]+[_-])*(?:password|passwd|passphrase|secret(?:[_-]?(?:access[_-]?)?key)?)['"]?)"
    R"((?:[ \t]*:[ \t]*|[ \t]+)['"]?([^\s'"]*[^\s'".,;:)\]}>]))";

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

Rule MakeRule(std::string_view id, std::string_view severity, std::string_view pattern, int group = 0,
              bool (*accept)(std::string_view) = nullptr) {
  return Rule{id, severity, std::make_unique<RE2>(pattern, PatternOptions()), group, accept};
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
  p->rules.push_back(MakeRule("anthropic_key", "critical", kAnthropic));
  p->rules.push_back(MakeRule("openai_key", "critical", kOpenAI));
  p->rules.push_back(MakeRule("aws_access_key", "high", kAWS));
  p->rules.push_back(MakeRule("jwt", "high", kJWT));
  p->rules.push_back(MakeRule("sensitive_assignment", "high", kAssignment));
  if (strict) p->rules.push_back(MakeRule("strict_sensitive_assignment", "high", kStrictAssignment));
  // After the older rules, so that where one of those finds the same span at
  // the same severity its name stays the one a reader sees.
  p->rules.push_back(MakeRule("github_token", "critical", kGitHub));
  p->rules.push_back(MakeRule("gitlab_token", "critical", kGitLab));
  p->rules.push_back(MakeRule("slack_token", "critical", kSlack));
  p->rules.push_back(MakeRule("slack_webhook", "high", kSlackWebhook));
  p->rules.push_back(MakeRule("stripe_key", "critical", kStripe));
  p->rules.push_back(MakeRule("google_api_key", "high", kGoogle, 1));
  p->rules.push_back(MakeRule("npm_token", "critical", kNpm));
  p->rules.push_back(MakeRule("huggingface_token", "critical", kHuggingFace));
  p->rules.push_back(MakeRule("sendgrid_key", "critical", kSendGrid, 1));
  p->rules.push_back(MakeRule("pypi_token", "critical", kPyPI));
  p->rules.push_back(MakeRule("url_password", "high", kURLPassword, 1));
  p->rules.push_back(MakeRule("labeled_secret", "high", kLabeledSecret, 1, LooksLikeLabeledSecret));
  if (strict) {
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

std::vector<std::pair<size_t, size_t>> FindAll(const Rule& rule, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  std::array<re2::StringPiece, 2> m;
  const int groups = rule.group + 1;
  size_t pos = 0;
  while (pos <= text.size() &&
         rule.pattern->Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    const re2::StringPiece secret = m[static_cast<size_t>(rule.group)];
    if (secret.data() != nullptr &&
        (rule.accept == nullptr || rule.accept(std::string_view(secret.data(), secret.size())))) {
      const size_t s = static_cast<size_t>(secret.data() - text.data());
      out.emplace_back(s, s + secret.size());
    }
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

bool LooksLikeLabeledSecret(std::string_view value) {
  if (base::RuneCount(value) < 8) return false;
  // Placeholders and templates: "$DB_PASSWORD", "<your password>", "{{ x }}",
  // "%(pw)s", "********", and what an "=" assignment rule already reads.
  if (std::string_view("$<{%([*=").find(value.front()) != std::string_view::npos) return false;
  // Links ("secret: https://...") and code with calls or indexing.
  if (value.find("://") != std::string_view::npos) return false;
  if (value.find_first_of("(){}[]<>") != std::string_view::npos) return false;

  bool letter = false, digit = false, wordish = true;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalpha(u)) {
      letter = true;
    } else if (std::isdigit(u)) {
      digit = true;
    } else if (std::string_view("_.$/-").find(c) == std::string_view::npos) {
      wordish = false;
    }
  }
  // A value with other symbols is no word of prose.
  if (!wordish) return letter || digit;
  // A word, an identifier, a path or a kebab-case name: prose and code put
  // these after "password" ("password reset-link", "password: hashedPassword",
  // "secret: /etc/secrets/db"); a secret mixes letters and digits.
  if (!letter || !digit) return false;
  // A member path such as "process.env.S3_SECRET" is code, even with digits.
  bool member_path = value.find('.') != std::string_view::npos;
  for (std::string_view part : base::Split(value, ".")) {
    const auto first = part.empty() ? '0' : static_cast<unsigned char>(part.front());
    if (!(std::isalpha(first) || first == '_' || first == '$')) member_path = false;
  }
  return !member_path;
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
