#include "core/redact/rules.h"

#include <algorithm>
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
// Anthropic keys ("sk-ant-...") have the shape of an OpenAI key and are that
// rule's findings: findings are stored and acknowledged under "openai_key",
// and a rule of their own would make every one of them new again.
// Classic personal, OAuth, user-to-server, server-to-server and refresh
// tokens, and fine-grained personal tokens.
constexpr std::string_view kGitHub =
    R"(\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,}))";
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

// The credential of an Authorization header, as agents print it in curl -H
// and in request dumps: group 1, so that the header and its scheme stay
// readable. RFC 7235's token68 characters; base64 padding stays outside.
// A variable ("$TOKEN", "${TOKEN}") is no token68 and does not match.
constexpr std::string_view kAuthorizationHeader =
    R"re((?i)\bauthorization["']?[ \t]*:[ \t]*["']?(?:bearer|basic|token)[ \t]+([A-Za-z0-9._~+/-]*[A-Za-z0-9_~+/-]))re";
// An assignment to an upper-case name that ends in a secret word, as in .env
// files, shell exports, YAML and code: "DB_PASSWORD=...", "PGPASSWORD=...",
// "export AWS_SECRET=...", "GITHUB_TOKEN: ...". The name must end there, so
// "PASSWORD_MIN_LENGTH" and "TOKEN_TTL" are no such names. The value is the
// quoted text (groups 1 and 2) or the unquoted word (group 3).
constexpr std::string_view kSecretEnvAssignment =
    R"re(\b[A-Z0-9_]*(?:PASSWORD|PASSWD|SECRET|TOKEN|API_?KEY|PRIVATE_KEY|ACCESS_KEY)["']?[ \t]*(?::=|[:=])[ \t]*)re"
    R"re((?:"([^"\r\n]+)"|'([^'\r\n]+)'|["']?([^\s'"`]*[^\s'"`.,;:)\]}>])))re";
// A quoted JSON or YAML key in camel or snake case that ends in a secret word,
// with a string value: "dbPassword": "...", "client_secret": '...'. The key
// must end there ("passwordPolicy", "tokenType" are no such keys). Quotes may
// be escaped, as in JSON held in a JSON string.
constexpr std::string_view kSecretConfigKey =
    R"re(\\?["'][A-Za-z0-9_-]*(?:[Pp]assword|[Ss]ecret|[Tt]oken|[Aa]pi_?[Kk]ey|[Aa]ccess_?[Kk]ey)\\?["'][ \t]*:[ \t]*)re"
    R"re((?:\\?"((?:[^"\\\r\n]|\\[^"\r\n])+)\\?"|'([^'\r\n]+)'))re";
// The password of "-u name:password" or "--user name:password" (curl, wget,
// httpie and others): group 1.
constexpr std::string_view kCommandLinePassword =
    R"re((?:^|[ \t\r\n])(?:-u|--user)(?:[ \t]+|=)["']?[^\s:'"]+:([^\s'"]+))re";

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

Rule MakeRule(std::string_view id, std::string_view severity, std::string_view pattern,
              int group = 0, Accept accept = nullptr) {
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
  p->rules.push_back(MakeRule("openai_key", "critical", kOpenAI));
  p->rules.push_back(MakeRule("aws_access_key", "high", kAWS));
  p->rules.push_back(MakeRule("jwt", "high", kJWT));
  p->rules.push_back(MakeRule("sensitive_assignment", "high", kAssignment));
  if (strict)
    p->rules.push_back(MakeRule("strict_sensitive_assignment", "high", kStrictAssignment));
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
  p->rules.push_back(MakeDeferredRule("authorization_header", "high", kAuthorizationHeader,
                                      LooksLikeHeaderCredential));
  p->rules.push_back(MakeDeferredRule("secret_env_assignment", "high", kSecretEnvAssignment,
                                      LooksLikeAssignedSecret));
  p->rules.push_back(
      MakeDeferredRule("secret_config_key", "high", kSecretConfigKey, LooksLikeAssignedSecret));
  p->rules.push_back(MakeDeferredRule("command_line_password", "high", kCommandLinePassword,
                                      LooksLikeCommandLinePassword));
  AddCredentialFormRules(*p);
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

// Values that stand for a secret without being one: a variable or template
// ("$DB_PASSWORD", "${TOKEN}", "{{ vault.x }}", "%(pw)s", "<your-key>"), a
// masked value ("********"), or a word that code and configuration write
// where a value is optional.
bool IsPlaceholderValue(std::string_view value) {
  if (value.empty()) return true;
  if (std::string_view("$<{%*").find(value.front()) != std::string_view::npos) return true;
  const std::string lower = base::ToLower(value);
  for (std::string_view word :
       {"true", "false", "yes", "no", "null", "none", "nil", "undefined", "on", "off"}) {
    if (lower == word) return true;
  }
  return false;
}

bool HasLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// A word or a constant's name ("undefined", "YOUR_TOKEN", "your-token-here"):
// letters of one case, with underscores or hyphens at most.
bool IsWordOrConstant(std::string_view s) {
  bool lower = false, upper = false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::islower(u)) {
      lower = true;
    } else if (std::isupper(u)) {
      upper = true;
    } else if (c != '_' && c != '-') {
      return false;
    }
  }
  return lower != upper;
}

// A token68 credential: long enough, and neither a placeholder word nor a
// constant's name. Real tokens mix cases or hold digits; base64 of
// "user:pass" does too.
bool LooksLikeHeaderCredential(std::string_view value, std::string_view, std::string_view) {
  return value.size() >= 8 && (HasLetter(value) || HasDigit(value)) && !IsWordOrConstant(value) &&
         !IsOrdinaryValue(value, "");
}

// The value of an assignment to a secret's name. A quoted value is taken as
// written; an unquoted one may also be code: a call, an index, a member path
// ("process.env.API_KEY"), or, after a blank, a plain name without digits
// ("API_KEY = apiKey", "TOKEN: str"), where .env files and shell exports
// write no blank.
bool LooksLikeAssignedSecret(std::string_view value, std::string_view match, std::string_view) {
  if (base::RuneCount(value) < 4 || IsPlaceholderValue(value)) return false;
  if (IsOrdinaryValue(value, AssignedName(value, match))) return false;
  const size_t at = static_cast<size_t>(value.data() - match.data());
  const char before = at > 0 ? match[at - 1] : '\0';
  if (before == '"' || before == '\'') return true;
  if (value.find_first_of("(){}[]<>") != std::string_view::npos) return false;
  bool member_path = value.find('.') != std::string_view::npos;
  for (std::string_view part : base::Split(value, ".")) {
    const auto first = part.empty() ? '0' : static_cast<unsigned char>(part.front());
    if (!(std::isalpha(first) || first == '_')) member_path = false;
  }
  if (member_path) return false;
  const bool identifier = !HasDigit(value) && std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
  return !(identifier && (before == ' ' || before == '\t'));
}

// The password of "-u name:password", unless the pair is a user and group
// ("-u 1000:1000", "-u app:app", as docker and chown take them) or a
// variable.
bool LooksLikeCommandLinePassword(std::string_view value, std::string_view match,
                                  std::string_view) {
  if (IsPlaceholderValue(value) || IsOrdinaryValue(value, "password")) return false;
  std::string_view name = match.substr(0, static_cast<size_t>(value.data() - match.data()) - 1);
  name = name.substr(name.find_last_of(" \t=\"'") + 1);
  auto numeric = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
  };
  return name != value && !(numeric(name) && numeric(value));
}

Rule MakeDeferredRule(std::string_view id, std::string_view severity, std::string_view pattern,
                      Accept accept) {
  Rule r = MakeRule(id, severity, pattern, 1, accept);
  r.deferred = true;
  return r;
}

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
  const int groups = std::max(rule.group, rule.pattern->NumberOfCapturingGroups()) + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
  size_t pos = 0;
  while (pos <= text.size() &&
         rule.pattern->Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    re2::StringPiece secret;
    for (size_t g = static_cast<size_t>(rule.group); g < m.size() && secret.data() == nullptr;
         ++g) {
      secret = m[g];
    }
    if (secret.data() != nullptr &&
        (rule.accept == nullptr || rule.accept(std::string_view(secret.data(), secret.size()),
                                               std::string_view(m[0].data(), m[0].size()), text))) {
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

namespace {

// "The secret ingredient2 is caching": a word after an article or a
// possessive is the noun the label describes, not a value it is given; with
// a colon or a quote it would be one.
bool IsProseNoun(std::string_view value, std::string_view match, std::string_view text) {
  const size_t at = static_cast<size_t>(value.data() - match.data());
  if (match.substr(0, at).find_first_of(":'\"") != std::string_view::npos) return false;
  size_t letters = 0;
  while (letters < value.size() && std::islower(static_cast<unsigned char>(value[letters])))
    ++letters;
  const std::string_view tail = value.substr(letters);
  if (letters < 3 || tail.size() > 2 || !std::all_of(tail.begin(), tail.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return false;
  }
  const size_t begin = static_cast<size_t>(match.data() - text.data());
  std::string_view before = base::TrimSpace(text.substr(0, begin));
  const size_t word = before.find_last_of(" \t\r\n");
  before = word == std::string_view::npos ? before : before.substr(word + 1);
  const std::string lower = base::ToLower(before);
  for (std::string_view determiner :
       {"the", "a", "an", "my", "your", "our", "their", "his", "her", "its", "this", "that"}) {
    if (lower == determiner) return true;
  }
  return false;
}

}  // namespace

bool LooksLikeLabeledSecret(std::string_view value, std::string_view match, std::string_view text) {
  if (base::RuneCount(value) < 8) return false;
  if (IsOrdinaryValue(value, "password") || IsProseNoun(value, match, text)) return false;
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

}  // namespace strovia::redact::internal
