// A labelled corpus of what the scanner meets: secrets in every form the
// rules know (each marked "<<...>>" and labelled with the rule that must find
// it), and ordinary text that looks like them (labelled "ordinary"). The
// corpus test holds the scanner to it; bench/secret_corpus_bench prints the
// figures per rule and writes the corpus out for other detectors.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact/redact.h"

namespace strovia::redact::testing {

struct CorpusEntry {
  std::string_view label;  // the rule id that must find it, or "ordinary"
  std::string text;        // a secret is marked "<<...>>"
};

inline constexpr std::string_view kOrdinary = "ordinary";

inline const std::vector<CorpusEntry>& Corpus() {
  static const std::vector<CorpusEntry> corpus = {
      // The older rules.
      {"pem_private_key",
       "<<-----BEGIN RSA PRIVATE "
       "KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
       "-----END RSA PRIVATE KEY----->>\n"},
      {"openai_key", "export OPENAI_API_KEY=<<sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z>>"},
      {"openai_key",
       "ANTHROPIC_API_KEY <<sk-ant-api03-Zq8rT2vX9kLm4Np7Qx7Lk2Pz9Wq4Rt5Yv3Nb8Mc1Jd6Hs0Gf4EaZ>>"},
      {"aws_access_key", "aws_access_key_id = <<AKIAIOSFODNN7EXAMPLE>>"},
      {"jwt",
       "Authorization: Bearer <<eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
       "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c>>"},
      {"sensitive_assignment", "<<password = 'correct-horse-battery-staple>>'"},
      {"high_entropy_token", "token: <<9f8e7d6c5b4a39281706f5e4d3c2b1a0ZxYwVuTsRqPo>>"},
      // Vendor tokens.
      {"github_token",
       "git remote set-url origin "
       "https://<<ghp_aB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB3dE5>>@github.com/o/r"},
      {"gitlab_token", "GITLAB <<glpat-aB3dE5gH7jK9mN1pQ2sT>>"},
      {"slack_token", "SLACK_BOT <<xoxb-263594206564-2343594206574-aB3dE5gH7jK9mN1pQ2sT4vW6>>"},
      {"slack_webhook",
       "curl -X POST "
       "<<https://hooks.slack.com/services/T0aB3dE5gH/B0aB3dE5gH/aB3dE5gH7jK9mN1pQ2sT4vW6>>"},
      {"stripe_key", "stripe <<sk_live_aB3dE5gH7jK9mN1pQ2sT4vW6>>"},
      {"google_api_key", "maps <<AIzaaB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB3d->> key"},
      {"npm_token",
       "//registry.npmjs.org/:_authToken=<<npm_aB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB3dE5>>"},
      {"huggingface_token", "HF <<hf_aB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB>>"},
      {"sendgrid_key",
       "sendgrid <<SG.aB3dE5gH7jK9mN1pQ2sT4v.aB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB3dE5gH7jK9m>>."},
      {"pypi_token",
       "twine upload -p "
       "<<pypi-AgEIcHlwaS5vcmcaB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB3dE5gH7jK9mN1pQ2sT4vW6yZ8c>>"},
      // Credentials in URLs, labels, headers, assignments and commands.
      {"url_password", "postgres://admin:<<S3cr3tPassw0rd>>@db.example.com/app"},
      {"labeled_secret", "password <<hunter2hunter2>>"},
      {"labeled_secret", "client_secret: <<abc123def456ghi>>"},
      {"authorization_header", "curl -H \"Authorization: Bearer <<t0k3n-Value_9x>>\" https://api"},
      {"authorization_header", "Authorization: Basic <<dXNlcjpwYXNzd29yZA>>=="},
      {"secret_env_assignment", "DB_PASSWORD=<<hunter2>>"},
      {"secret_env_assignment", "SLACK_BOT_TOKEN: <<changeme1>>"},
      {"secret_config_key", "{\"dbPassword\": \"<<correct horse>>\"}"},
      {"command_line_password", "curl -u admin:<<hunter2>> https://h"},
      // The forms people paste from terminals and configuration files.
      {"command_line_password", "mysql -uroot -p<<S3cretPw>> shop"},
      {"command_line_password", "mysql -u root -p'<<S3cret Pw>>' shop"},
      {"command_line_password", "sshpass -p <<hunter2>> ssh deploy@host"},
      {"command_line_password", "docker login -u bot -p <<dckr4bc9>> registry.example.com"},
      {"command_line_password", "redis-cli -h cache -a <<r3disPw>> ping"},
      {"command_line_password", "ldapsearch -x -D cn=admin,dc=ex -w <<ld4pPw>> -b dc=ex"},
      {"command_line_password", "openssl rsa -in key.pem -passin pass:<<k3yPass>> -out plain.pem"},
      {"command_line_password", "htpasswd -b /etc/nginx/.htpasswd admin <<adm1nPw>>"},
      {"command_line_password", "curl -uadmin:<<hunter2>> https://h"},
      {"command_line_password", "psql --password=<<short1>> -h db"},
      {"secret_assignment", "db_password = \"<<hunter22>>\""},
      {"secret_assignment", "client_secret = \"<<cs-99ab>>\""},
      {"secret_assignment", "DbPassword=<<Pa55word>>"},
      {"secret_env_assignment", "DB_PASS=<<hunter22>>"},
      {"secret_env_assignment", "export MYSQL_PWD=<<s3cr3t!>>"},
      {"secret_env_assignment", "ENCRYPTION_KEY=<<0f9e8d7c6b5a>>"},
      {"api_key_header", "curl -H \"X-Api-Key: <<9f8e7d6c5b4a>>\" https://api"},
      {"api_key_header", "{\"x-api-key\": \"<<Ab12Cd34Ef56>>\"}"},
      {"secret_config_key", "{\"privateKey\": \"<<k3y-abc-123>>\"}"},
      {"secret_config_key", "{\"pwd\": \"<<hunter22>>\"}"},
      {"secret_config_key", "{\"auths\": {\"ghcr.io\": {\"auth\": \"<<Ym90OnMzY3JldA==>>\"}}}"},
      {"connection_string_password", "Server=db;Database=app;User Id=sa;Password=<<Pa55 w0rd>>;"},
      {"connection_string_password", "Driver={ODBC};Server=h;Uid=app;Pwd=<<s3cr3t>>;"},
      {"pgpass_password", "localhost:5432:app:postgres:<<pgPa55>>"},
      // Through look-alike characters.
      {"authorization_header", "Authorization: Bearer\u00a0<<t0k3n-Value_9x>>"},
      {"command_line_password", "curl\u00a0-u admin:<<hunter2>> https://h"},
      {"secret_config_key", "{\"apiKey\":\u00a0\"<<ak_live_42>>\"}"},
      {"labeled_secret", "password\u00a0<<hunter2hunter2>>"},
      {"labeled_secret", "password\uff1a<<S3cr3tPassw0rd>>"},
      {"github_token", "token <<ghp_aB3dE5gH7jK9mN1pQ2\u200bsT4vW6yZ8cF0aB3dE5>> end"},
      {"github_token", "key <<ghp_aB3dE5\u0430H7jK9mN1pQ2sT4vW6yZ8cF0aB3dE5>>."},

      // Ordinary text the rules must leave.
      {kOrdinary, "MAX_TOKEN=4096"},
      {kOrdinary, "{\"pad_token\": \"[PAD]\", \"unk_token\": \"[UNK]\"}"},
      {kOrdinary, "{\"max_token\": \"8192\"}"},
      {kOrdinary, "{\"apiKey\": \"YOUR_API_KEY_HERE\"}"},
      {kOrdinary, "password: 'required|min:8|confirmed'"},
      {kOrdinary, "password: /etc/app/secret2.txt"},
      {kOrdinary, "The secret ingredient2 is caching"},
      {kOrdinary, "{\"eos_token\": \"<|endoftext|>\", \"bos_token\": \"<s>\"}"},
      {kOrdinary, "reset your password in settings"},
      {kOrdinary, "Password: ********"},
      {kOrdinary, "password: ${DB_PASSWORD}"},
      {kOrdinary, "curl -H \"Authorization: Bearer $TOKEN\" https://api.example.com"},
      {kOrdinary, "curl -H \"X-Api-Key: $API_KEY\" https://api.example.com"},
      {kOrdinary, "mysql -u root -p shop"},
      {kOrdinary, "docker login --password-stdin -u bot registry"},
      {kOrdinary, "docker run -u 1000:1000 img; curl -u1000:1000 h"},
      {kOrdinary, "git push -u origin main"},
      {kOrdinary, "connect(user=user, password=password)"},
      {kOrdinary, "db_password = os.environ[\"DB_PASSWORD\"]"},
      {kOrdinary, "pwd = getpass.getpass();"},
      {kOrdinary, "const accessToken = authToken;"},
      {kOrdinary, "PWD=/home/dev/project OLDPWD=/tmp"},
      {kOrdinary, "Server=db;Database=app;Trusted_Connection=True;"},
      {kOrdinary, "10:30:45:12:00"},
      {kOrdinary, "{\"auth\": \"required\", \"pwd\": \"/home/dev\"}"},
      {kOrdinary, "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kOrdinary, "commit 9fceb02d0ae598e95dc970b74767f19372d61af8"},
      {kOrdinary, "request 123e4567-e89b-12d3-a456-426614174000 failed"},
      {kOrdinary, "git clone ssh://git@github.com/org/repo.git"},
      {kOrdinary, "PASSWORD_MIN_LENGTH=12 TOKEN_TTL=3600"},
      {kOrdinary, "Пароль сохранён в менеджере, секрет не раскрыт."},
      {kOrdinary, "Die\u00a0Konfiguration\u00a0ist\u00a0geprüft."},
  };
  return corpus;
}

// The corpus entry's text without the marks, and the secret's byte span in
// it (empty for ordinary text).
struct Unmarked {
  std::string text;
  size_t start = 0, end = 0;
};

inline Unmarked Unmark(std::string_view marked) {
  const size_t open = marked.find("<<");
  const size_t close = open == std::string_view::npos ? open : marked.find(">>", open);
  if (close == std::string_view::npos) return {std::string(marked)};
  Unmarked u;
  u.text = std::string(marked.substr(0, open));
  u.start = u.text.size();
  u.text += marked.substr(open + 2, close - open - 2);
  u.end = u.text.size();
  u.text += marked.substr(close + 2);
  return u;
}

struct RuleScore {
  int secrets = 0, found = 0, missed = 0, false_alarms = 0;
};

// Per rule: the corpus's secrets labelled with it, how many the scanner's
// findings cover whole, and the findings it made in ordinary text.
inline std::map<std::string, RuleScore> ScoreCorpus(const Scanner& scanner) {
  std::map<std::string, RuleScore> scores;
  for (const CorpusEntry& e : Corpus()) {
    const Unmarked u = Unmark(e.text);
    const std::vector<Finding> found = scanner.Scan(u.text);
    if (e.label == kOrdinary) {
      for (const Finding& f : found) ++scores[f.RuleID].false_alarms;
      continue;
    }
    RuleScore& s = scores[std::string(e.label)];
    ++s.secrets;
    bool covered = false;
    for (const Finding& f : found) {
      if (f.Span.Start <= static_cast<int64_t>(u.start) &&
          f.Span.End >= static_cast<int64_t>(u.end)) {
        covered = true;
      }
    }
    ++(covered ? s.found : s.missed);
  }
  return scores;
}

}  // namespace strovia::redact::testing
