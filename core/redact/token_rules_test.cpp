// The rules for vendor tokens, URL passwords and values labeled as passwords
// or secrets: what each finds, and the look-alikes none of them may take.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/redact/corpus_testing.h"
#include "core/redact/redact.h"
#include "core/redact/rules.h"
#include "core/redact/token_rules_testing.h"

namespace strovia::redact {
namespace {

// `n` characters cycling through letters and digits, starting at `from`.
std::string Chars(size_t n, size_t from = 0) {
  static const std::string kChars = "aB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[(from + i) % kChars.size()];
  return out;
}

// `n` characters of little entropy, so that the entropy rule stays quiet and
// only the rule under test could take them.
std::string Low(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "ab12"[i % 4];
  return out;
}

using testing::Found;
using testing::FoundCase;
using testing::LabeledCase;
using testing::RedactionCase;

std::vector<Found> FoundIn(const Scanner& scanner, const std::string& text) {
  std::vector<Found> out;
  for (const Finding& f : scanner.Scan(text)) {
    out.push_back({f.RuleID, text.substr(static_cast<size_t>(f.Span.Start),
                                         static_cast<size_t>(f.Span.End - f.Span.Start))});
  }
  return out;
}

Scanner StrictScanner() {
  auto s = NewScannerForLevel("strict");
  EXPECT_TRUE(s.has_value());
  return *s;
}

}  // namespace

namespace testing {

const std::vector<FoundCase>& TokenFormCases() {
  const std::string anthropic = "sk-ant-api03-" + Chars(40) + "-" + Chars(8, 3) + "AA";
  const std::string ghp = "ghp_" + Chars(36);
  const std::string fine_grained = "github_pat_" + Chars(22) + "_" + Chars(59, 5);
  const std::string glpat = "glpat-" + Chars(20);
  const std::string slack_bot = "xoxb-263594206564-2343594206574-" + Chars(24);
  const std::string slack_app = "xapp-1-A0" + Chars(12) + "-" + Chars(30);
  const std::string webhook =
      "https://hooks.slack.com/services/T0" + Chars(8) + "/B0" + Chars(8) + "/" + Chars(24);
  const std::string stripe = "sk_live_" + Chars(24);
  const std::string restricted = "rk_live_" + Chars(30);
  const std::string google = "AIza" + Chars(34) + "-";  // a key may end in "-"
  const std::string npm = "npm_" + Chars(36);
  const std::string hf = "hf_" + Chars(34);
  const std::string sendgrid = "SG." + Chars(22) + "." + Chars(43, 7);
  const std::string pypi = "pypi-AgEIcHlwaS5vcmc" + Chars(60);
  const std::string openai_project = "sk-proj-" + Chars(40);

  static const std::vector<FoundCase> cases = {
      // Anthropic keys have the shape of OpenAI's and keep that rule's id,
      // under which their findings are stored.
      {"ANTHROPIC_API_KEY " + anthropic + "\n", {{"openai_key", anthropic}}},
      {"key " + openai_project + " ok", {{"openai_key", openai_project}}},
      {"use " + ghp, {{"github_token", ghp}}},
      {"gho_" + Chars(36) + " ghu_" + Chars(36) + " ghs_" + Chars(36) + " ghr_" + Chars(36),
       {{"github_token", "gho_" + Chars(36)},
        {"github_token", "ghu_" + Chars(36)},
        {"github_token", "ghs_" + Chars(36)},
        {"github_token", "ghr_" + Chars(36)}}},
      {"fine-grained: " + fine_grained, {{"github_token", fine_grained}}},
      {"(" + glpat + ")", {{"gitlab_token", glpat}}},
      {"SLACK_BOT_TOKEN " + slack_bot + " and " + slack_app,
       {{"slack_token", slack_bot}, {"slack_token", slack_app}}},
      {"curl -X POST " + webhook + " -d @msg.json", {{"slack_webhook", webhook}}},
      {"stripe " + stripe + " / " + restricted,
       {{"stripe_key", stripe}, {"stripe_key", restricted}}},
      {"maps key " + google + " in the page", {{"google_api_key", google}}},
      {"npm token " + npm, {{"npm_token", npm}}},
      {"HF_TOKEN " + hf, {{"huggingface_token", hf}}},
      {"sendgrid " + sendgrid + ".", {{"sendgrid_key", sendgrid}}},
      {"twine upload -p " + pypi, {{"pypi_token", pypi}}},
  };
  return cases;
}

const std::vector<RedactionCase>& URLPasswordCases() {
  static const std::vector<RedactionCase> cases = {
      {"postgres://admin:S3cr3tPassw0rd@db.example.com/app",
       "postgres://admin:[REDACTED:url_password]@db.example.com/app"},
      {"DATABASE_URL=\"mysql://root:hunter2@127.0.0.1:3306/shop\"",
       "DATABASE_URL=\"mysql://root:[REDACTED:url_password]@127.0.0.1:3306/shop\""},
      // Redis puts no user before the password.
      {"redis://:correcthorse@cache:6379/0", "redis://:[REDACTED:url_password]@cache:6379/0"},
      // An "@" written into the password unescaped belongs to it.
      {"amqp://guest:p@ss@rabbit/vhost", "amqp://guest:[REDACTED:url_password]@rabbit/vhost"},
      {"git clone https://bot:x@github.com/o/r and https://u:pw2@h.example",
       "git clone https://bot:[REDACTED:url_password]@github.com/o/r and "
       "https://u:[REDACTED:url_password]@h.example"},
      {"JDBC jdbc:postgresql://app:Zq8!r@db/x",
       "JDBC jdbc:postgresql://app:[REDACTED:url_password]@db/x"},
  };
  return cases;
}

const std::vector<LabeledCase>& LabeledValueCases() {
  static const std::vector<LabeledCase> cases = {
      {"password hunter2hunter2", {{"labeled_secret", "hunter2hunter2"}}, {}},
      {"Password:\tS3cr3tPassw0rd.",
       {{"labeled_secret", "S3cr3tPassw0rd"}},
       {{"strict_sensitive_assignment", "Password:\tS3cr3tPassw0rd."}}},
      {"secret: Zq8rT2vX9kLm",
       {{"labeled_secret", "Zq8rT2vX9kLm"}},
       {{"strict_sensitive_assignment", "secret: Zq8rT2vX9kLm"}}},
      {"{\"password\": \"Tr0ub4dor&3\", \"user\": \"x\"}", {{"labeled_secret", "Tr0ub4dor&3"}}, {}},
      {"DB_PASSWORD: hunter2hunter2", {{"labeled_secret", "hunter2hunter2"}}, {}},
      {"client_secret: abc123def456ghi", {{"labeled_secret", "abc123def456ghi"}}, {}},
      {"aws_secret_access_key w9Jalr+XUtnFEMI/K7MDENG",
       {{"labeled_secret", "w9Jalr+XUtnFEMI/K7MDENG"}},
       {}},
      {"mysql --user root --password P@ssword!", {{"labeled_secret", "P@ssword!"}}, {}},
      {"passphrase 'dolphin-42-river'", {{"labeled_secret", "dolphin-42-river"}}, {}},
  };
  return cases;
}

const std::vector<std::string>& LookAlikes() {
  static const std::vector<std::string> look_alikes = {
      // Hashes, ids and encodings.
      "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "commit 9fceb02d0ae598e95dc970b74767f19372d61af8 (short 9fceb02)",
      "request 123e4567-e89b-12d3-a456-426614174000 failed",
      "base64 of the quick brown fox: VGhlIHF1aWNrIGJyb3du",
      // Prose about passwords and secrets.
      "reset your password in settings",
      "the password field is empty",
      "Password: ********",
      "Enter password: ",
      "forgot your password? click reset-link to continue",
      "password reset-link sent to the user",
      "the secret sauce is patience",
      "password123 is a weak password",
      "passwords: see the vault",
      // Code and placeholders.
      "password: hashedPassword,",
      "password: z.string().min(8),",
      "secret: process.env.S3_SECRET_KEY",
      "password: ${DB_PASSWORD}",
      "password: <your-password>",
      "password: {{ vault.db_password }}",
      "secret: /var/run/secrets/kubernetes.io/serviceaccount",
      "passwd:         files systemd",
      // URLs without a password.
      "see https://example.com:8443/login?next=/a:b@c",
      "git clone ssh://git@github.com/org/repo.git",
      "git@github.com:org/repo.git",
      "mailto:someone@example.com",
      // Prefixes without the rest of a token.
      "ghp_short and gh_pages_branch and ghp_" + Low(35),
      "github_pat_short",
      "sk_test_" + Low(24) + " is a test key",
      "AIza" + Low(34) + " and AIza" + Low(36),
      "npm_config_registry npm_" + Low(35),
      "xoxb is a prefix; glpat-short; hf_hub_download",
      "pypi-token SG.short.value",
      "sk-ant-demo",
      // Names and keys that only start with a secret word, and values that
      // stand for a secret without being one.
      "PASSWORD_MIN_LENGTH=12",
      "TOKEN_TTL=3600",
      "export MAX_TOKENS=4096 SECRET_NAME=prod-db",
      "{\"passwordPolicy\": \"strict\", \"tokenType\": \"Bearer\", \"max_tokens\": 100}",
      "{\"password\": \"\", \"apiKey\": \"${API_KEY}\", \"secret\": \"********\", \"token\": null}",
      "curl -H \"Authorization: Bearer $TOKEN\" https://api.example.com",
      "curl -H 'Authorization: Bearer ${TOKEN}' -H \"Authorization: token $(gh auth token)\"",
      "Authorization: Bearer <token> or Authorization: Basic YOUR_CREDENTIALS",
      "headers: { Authorization: `Bearer ${token}` }",
      "curl -u \"$USER:$PASS\" https://example.com",
      "curl -u admin: https://example.com and docker run -u 1000:1000 -u app:app img",
      "git push -u origin main",
      "DB_PASSWORD=$DB_PASSWORD PGPASSWORD=${PGPASSWORD} GITHUB_TOKEN=\"$(gh auth token)\"",
      "const DB_PASSWORD = process.env.DB_PASSWORD; API_TOKEN = getToken(); SECRET = None",
      "API_KEY: str = Field(...)",
      "TOKEN = token",
  };
  return look_alikes;
}

const std::vector<RedactionCase>& AgentPrintedForms() {
  const std::string basic = "dXNlcjpwYXNzd29yZA==";  // "user:password"
  static const std::vector<RedactionCase> cases = {
      // The scheme stays readable; base64 padding is no secret.
      {"curl -H \"Authorization: Bearer t0k3n-Value_9x\" https://api",
       "curl -H \"Authorization: Bearer [REDACTED:authorization_header]\" https://api"},
      {"Authorization: Basic " + basic + "\r\n",
       "Authorization: Basic [REDACTED:authorization_header]==\r\n"},
      {"-H 'authorization: token 9f8e7d6c5b4a'",
       "-H 'authorization: token [REDACTED:authorization_header]'"},
      {"{\"Authorization\": \"Bearer abc123def456\"}",
       "{\"Authorization\": \"Bearer [REDACTED:authorization_header]\"}"},
      // Upper-case names that end in a secret word, quoted or not.
      {"DB_PASSWORD=hunter2\n", "DB_PASSWORD=[REDACTED:secret_env_assignment]\n"},
      {"PGPASSWORD=s3cret psql -h db", "PGPASSWORD=[REDACTED:secret_env_assignment] psql -h db"},
      {"MY_API_KEY='abc 123 def'", "MY_API_KEY='[REDACTED:secret_env_assignment]'"},
      {"export AWS_SECRET=\"wJalrXUtnFEMI\"",
       "export AWS_SECRET=\"[REDACTED:secret_env_assignment]\""},
      {"SLACK_BOT_TOKEN: changeme1", "SLACK_BOT_TOKEN: [REDACTED:secret_env_assignment]"},
      {"DEPLOY_PRIVATE_KEY = \"k3y-material\", APIKEY:=x9y8z7w6",
       "DEPLOY_PRIVATE_KEY = \"[REDACTED:secret_env_assignment]\", "
       "APIKEY:=[REDACTED:secret_env_assignment]"},
      {"S3_ACCESS_KEY=minio123. MYSQL_ROOT_PASSWD=rootpw",
       "S3_ACCESS_KEY=[REDACTED:secret_env_assignment]. "
       "MYSQL_ROOT_PASSWD=[REDACTED:secret_env_assignment]"},
      {"{\"DB_PASSWORD\": \"pg pass\"}", "{\"DB_PASSWORD\": \"[REDACTED:secret_env_assignment]\"}"},
      // Quoted keys in camel or snake case with a string value.
      {"{\"dbPassword\": \"correct horse\", \"clientSecret\": \"cs-42\", \"apiKey\": \"ak_live\"}",
       "{\"dbPassword\": \"[REDACTED:secret_config_key]\", \"clientSecret\": "
       "\"[REDACTED:secret_config_key]\", "
       "\"apiKey\": \"[REDACTED:secret_config_key]\"}"},
      {"'accessKey': 'AK1 x', \"auth_token\":\"t0k\\nabc\"",
       "'accessKey': '[REDACTED:secret_config_key]', "
       "\"auth_token\":\"[REDACTED:secret_config_key]\""},
      // JSON inside a JSON string.
      {"{\\\"refreshToken\\\": \\\"rt-0a9b8c\\\"}",
       "{\\\"refreshToken\\\": \\\"[REDACTED:secret_config_key]\\\"}"},
      // The password of a user on a command line.
      {"curl -u admin:hunter2 https://h",
       "curl -u admin:[REDACTED:command_line_password] https://h"},
      {"wget --user=bob:pa55 x; http --user \"ci:t0p\" y",
       "wget --user=bob:[REDACTED:command_line_password] x; http --user "
       "\"ci:[REDACTED:command_line_password]\" y"},
  };
  return cases;
}

const std::vector<FoundCase>& OlderRuleCases() {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV";
  const std::string opaque = "Qx7Lk2Pz9Wq4Rt5Yv3Nb8Mc1Jd6Hs0Gf4EaZ";
  const std::string ghp = "ghp_" + Chars(36);
  static const std::vector<FoundCase> cases = {
      {"Authorization: Bearer " + jwt, {{"jwt", jwt}}},
      {"Authorization: Bearer " + opaque, {{"high_entropy_token", opaque}}},
      {"Authorization: token " + ghp, {{"github_token", ghp}}},
      {"export API_KEY=Zq8rT2vX9kLm4Np7", {{"sensitive_assignment", "API_KEY=Zq8rT2vX9kLm4Np7"}}},
      {"DB_PASSWORD: hunter2hunter2", {{"labeled_secret", "hunter2hunter2"}}},
      {"{\"password\": \"Tr0ub4dor&3\"}", {{"labeled_secret", "Tr0ub4dor&3"}}},
      {"GITHUB_TOKEN=\"" + ghp + "\"", {{"github_token", ghp}}},
      // A newer rule that reads on past an older finding widens it; the
      // older id stays.
      {"Authorization: Bearer " + opaque + ".x9", {{"high_entropy_token", opaque + ".x9"}}},
  };
  return cases;
}

}  // namespace testing

namespace {

TEST(TokenRules, FindEachFormUnderItsOwnName) {
  for (const Scanner& scanner : {StandardScanner(), StrictScanner()}) {
    for (const FoundCase& c : testing::TokenFormCases()) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(FoundIn(scanner, c.text), c.want);
    }
  }
}

TEST(TokenRules, PasswordsInURLsLeaveTheRestReadable) {
  for (const RedactionCase& c : testing::URLPasswordCases()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Redact(c.text, StandardScanner().Scan(c.text)), c.want);
  }
}

TEST(TokenRules, ValuesAfterAPasswordOrSecretWord) {
  const Scanner strict = StrictScanner();
  for (const LabeledCase& c : testing::LabeledValueCases()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FoundIn(StandardScanner(), c.text), c.standard);
    EXPECT_EQ(FoundIn(strict, c.text), c.strict.empty() ? c.standard : c.strict);
  }
}

// Text that looks like a token, a URL with credentials or a labeled secret
// and is none: the standard level finds nothing in it, and the strict level
// finds none of these rules in it.
TEST(TokenRules, LookAlikesDoNotMatch) {
  const Scanner strict = StrictScanner();
  const std::vector<std::string> new_rules = {"github_token",
                                              "gitlab_token",
                                              "slack_token",
                                              "slack_webhook",
                                              "stripe_key",
                                              "google_api_key",
                                              "npm_token",
                                              "huggingface_token",
                                              "sendgrid_key",
                                              "pypi_token",
                                              "url_password",
                                              "labeled_secret",
                                              "authorization_header",
                                              "secret_env_assignment",
                                              "secret_config_key",
                                              "command_line_password",
                                              "api_key_header",
                                              "connection_string_password",
                                              "pgpass_password",
                                              "secret_assignment"};
  for (const std::string& text : testing::LookAlikes()) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FoundIn(StandardScanner(), text), std::vector<Found>{});
    for (const Found& f : FoundIn(strict, text)) {
      EXPECT_EQ(std::find(new_rules.begin(), new_rules.end(), f.rule), new_rules.end()) << f;
    }
  }
}

TEST(TokenRules, CredentialFormsAgentsPrint) {
  for (const RedactionCase& c : testing::AgentPrintedForms()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Redact(c.text, StandardScanner().Scan(c.text)), c.want);
  }
}

// Text that an older rule already finds keeps that rule's finding, span and
// id, so that findings stored and acknowledged before these rules existed
// are the same findings after an upgrade.
TEST(TokenRules, OlderRulesKeepTheirFindings) {
  for (const FoundCase& c : testing::OlderRuleCases()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FoundIn(StandardScanner(), c.text), c.want);
  }
}

// A rule runs on a text only when the text holds one of its needles: a
// needle that a match of the rule can lack would hide that match. Every
// match of a rule in the labelled corpus and in the rules' own test texts
// holds one.
TEST(TokenRules, EveryMatchHoldsANeedleOfItsRule) {
  std::vector<std::string> texts;
  for (const testing::CorpusEntry& e : testing::Corpus())
    texts.push_back(testing::Unmark(e.text).text);
  int checked = 0;
  for (const std::string& text : texts) {
    const internal::MatchText read(text);
    const std::string lower = base::ToLower(read.view());
    for (const internal::Rule* r : internal::AllRules()) {
      if (r->needles.empty()) continue;
      for (const auto& [start, end] : internal::FindAll(*r, read.view())) {
        (void)start;
        (void)end;
        ++checked;
        bool held = false;
        for (std::string_view needle : base::Split(r->needles, "|")) {
          held = held || lower.find(needle) != std::string::npos;
        }
        EXPECT_TRUE(held) << r->id << " in " << text;
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// A finding that only bounds a group of its match is still recognised as
// the finding of its rule when the text has not changed.
TEST(TokenRules, GroupSpansHoldTheirRule) {
  const std::string text = "postgres://admin:S3cr3tPassw0rd@db/app password hunter2hunter2";
  std::vector<Finding> found = StandardScanner().Scan(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(SpanHoldsRule(text, found[0].Span, "url_password"));
  EXPECT_TRUE(SpanHoldsRule(text, found[1].Span, "labeled_secret"));
  EXPECT_FALSE(SpanHoldsRule(text, {found[0].Span.Start - 1, found[0].Span.End}, "url_password"));
}

}  // namespace
}  // namespace strovia::redact
