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

      // Password options of common tools.
      {"labeled_secret", "mongodump --username=backup --password <<Tk4-hollow-9>> --db=shop"},
      {"command_line_password", "mongosh \"mongodb://db1:27017/admin\" -u ops -p <<Wq7!ravel22>>"},
      {"command_line_password",
       "sqlcmd -S tcp:sql01,1433 -U sa -P <<Rv8#mint-Lake>> -Q \"SELECT 1\""},
      {"command_line_password",
       "az login --service-principal -u http://ci-app -p <<cQ9~Hh2xV.aa8Lp>> --tenant t1"},
      {"command_line_password",
       "keytool -importkeystore -srckeystore in.p12 -srcstorepass <<pk12Secret9>> -destkeystore "
       "a.jks"},
      {"command_line_password", "zip -r -P <<Arch1ve!Key>> backup.zip data/"},
      {"command_line_password", "7z a -p<<Sev3nZip#x>> -mhe=on vault.7z notes/"},
      {"command_line_password",
       "openssl enc -aes-256-cbc -salt -in notes.txt -out notes.enc -k <<Xor4-Blade-11>>"},
      {"command_line_password", "smbclient //fs01/public -U 'CORP\\jdoe%<<Winter!2025x>>' -c ls"},
      {"command_line_password",
       "xfreerdp /v:10.0.4.12 /u:Administrator /p:<<Gh7$lowMoon>> /cert:ignore"},
      {"command_line_password", "net use Z: \\\\files\\eng <<Pl4net-Omega>> /user:CORP\\builder"},
      {"command_line_password", "cmdkey /generic:TERMSRV/jump01 /user:ops /pass:<<Nx5!quarry>>"},
      {"command_line_password", "rabbitmqctl add_user telemetry <<Brk9-vapor-3>>"},
      {"command_line_password", "127.0.0.1:6379> AUTH svc-worker <<Mv3@otter77>>"},
      {"command_line_password", "redis-cli -a firstPw9 -n 1 -a <<SecondPw7x>> info"},
      {"command_line_password",
       "$cred = ConvertTo-SecureString '<<Sp4rk-Ledger!>>' -AsPlainText -Force"},
      {"command_line_password", "./deploy.sh --db-pass <<Dpl9!pass-x>> --env prod"},
      {"sql_password", "CREATE USER 'reporting'@'%' IDENTIFIED BY '<<Rp0rt!ng#41>>';"},
      {"labeled_secret", "ALTER ROLE analytics WITH LOGIN PASSWORD '<<An4lytics-77>>';"},
      {"sql_password", "CREATE LOGIN etl WITH PASSWORD = N'<<Etl-L0gin#5>>';"},
      // Names in lower, kebab and Pascal case, XML and HCL.
      {"secret_assignment", "mqtt_pass: <<Br0ker#Pass>>"},
      {"command_line_password",
       "kubectl create secret generic app --from-literal=db-pass=<<kube9Pass>>"},
      {"secret_assignment", "wpa_psk=\"<<gr33n-Fields>>\""},
      {"secret_assignment", "AdminPassword=<<Adm1n-Pwd-44>>"},
      {"secret_config_key", "<server><id>nexus</id><password><<mvnR3po#Key>></password></server>"},
      {"secret_config_key", "<add key=\"SmtpPassword\" value=\"<<M41l-Relay!>>\" />"},
      {"secret_config_key",
       "variable \"db_root_password\" {\n  type    = string\n  default = \"<<Hcl-Def4ult!>>\"\n}"},
      // Credentials passed by position.
      {"credential_argument", "r = requests.get(url, auth=(\"deploy\", \"<<Dpl0y-Key-88>>\"))"},
      {"credential_argument", "smtp.login(\"alerts@example.com\", \"<<Sm7p-App-Pass>>\")"},
      {"credential_argument",
       "conn = DriverManager.getConnection(\"jdbc:mysql://db/app\", \"svc\", "
       "\"<<Jdbc#Pw-301>>\");"},
      // Vendor tokens with a hexadecimal body.
      {"digitalocean_token",
       "doctl auth init -t "
       "<<dop_v1_7c1f9e04b2d85a63f0e19c7b4d2a8e56c3b07f91d4e2a6580b9c3f17e6d2a4c8>>"},
      {"shopify_token", "X-Shopify-Access-Token: <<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>>"},
      {"rubygems_token",
       ":rubygems_api_key: <<rubygems_9e4c1a7f03b2d6e8c5a1f09d7b3e2c64a8f1d0e9b7c53a2d>>"},
      {"mailgun_key", "mailgun <<5d3b2a19c8e7f6041a2b3c4d5e6f7a8b-1a2b3c4d-5e6f7a8b>>"},
      {"mailchimp_key", "mc key <<e4a1c9b7d3f20586a1c3e5f7092b4d6e-us14>>"},
      {"api_key_header", "Ocp-Apim-Subscription-Key: <<c07e9d1a5b3f48e2a6c1d9b0f7e3a5c2>>"},
      {"azure_sas_signature",
       "https://acct.blob.core.windows.net/c/"
       "f.csv?sv=2022-11-02&ss=b&srt=o&sp=r&se=2026-01-01T00:00:00Z&spr=https&sig=<<"
       "q8Lm3vR2tXz9Kc1WbN4yH7pJ0sDfGa6Ee5UoIiY2%2BkQ%3D>>"},
      // Prose.
      {"labeled_secret", "fyi the wifi password is now <<Cobalt-Heron-42>>"},
      {"user_password_pair", "creds for staging: deploy / <<Maple#Orbit-55>>"},
      // Look-alikes and encodings.
      {"aws_access_key", "key id \u0391\u039a\u0399\u0391<<QX7RT2MZ9LP4VN3B>>"},
      {"sensitive_assignment",
       "p\u0332a\u0332s\u0332s\u0332w\u0332o\u0332r\u0332d\u0332 = <<Und3rline-Pw>>"},
      {"sensitive_assignment",
       "\U0001d429\U0001d41a\U0001d42c\U0001d42c\U0001d430\U0001d428\U0001d42b\U0001d41d = "
       "\"<<B0ld-Letters!>>\""},
      {"labeled_secret", "password\u3164<<Hx9-filler-Pw>>"},
      {"secret_env_assignment", "\x1b[32mDB_PASSWORD\x1b[0m=\x1b[33m<<Ans1-Colour-Pw>>\x1b[0m"},
      {"secret_assignment", "db_password&#61;&quot;<<Html-Ent1ty-9>>&quot;"},
      {"secret_assignment", "GET /login?user=ci&db_password%3D<<Url-Enc0ded-7>> HTTP/1.1"},
      {"labeled_secret", "\"{\\\\\\\"db_password\\\\\\\": \\\\\\\"<<Dbl-Esc4ped>>\\\\\\\"}\""},
      {"labeled_secret", "{\"note\": \"ssh root@bastion, password:\\n<<Nl-Break-77x>>\"}"},
      // Whole credentials: grouped, wrapped, beside another.
      {"secret_assignment", "mail.smtp.password=<<wqmz trbe hkfa ydol>>"},
      {"high_entropy_token",
       "export "
       "SIGNING_SECRET=<<"
       "Qm9vZ2xlLXNpZ25pbmctc2VjcmV0LXZhbHVlLTEyMzQ1Njc4OTBhYmNkZWZn\naGlqa2xtbm9wcXJzdHV2d3h5ejA>>"
       "\n"},
      {"secret_assignment", "datadog_app_key = \"<<a7c3e9f1b5d20486c1e3f5a7b9d0e2c4f6a8b0d1>>\""},
      // Found by fuzzing.
      {"connection_string_password", "Server=db;Pwd='';Password=<<Sq1Conn8>>;"},
      {"aws_access_key", "\u0410\u041a\u0406\uff21<<JK2M8Q4ZRT7XWP3N>>"},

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
      {kOrdinary, "fingerprint: \"9c:4f:aa:01:7e:33:d2:8b\""},
      {kOrdinary, "bssid: '3c:22:fb:10:aa:0e'"},
      {kOrdinary, "String: '#a6e22e', Token: '#f92672'"},
      {kOrdinary, "https://example.com/docs?Token=Value&v=2"},
      {kOrdinary, "db_password = cfg.db_pw; smtp_pass: mailPass"},
      {kOrdinary, "primary_key = \"id\"; sort_key = \"created_at\""},
      {kOrdinary, "r = requests.get(url, auth=(user, password))"},
      {kOrdinary, "server.login(user, password)"},
      {kOrdinary, "conn = DriverManager.getConnection(url, user, pass);"},
      {kOrdinary, "sqlcmd -S . -E -Q \"SELECT name FROM sys.databases\""},
      {kOrdinary, "zip -r out.zip dir && net use Z: \\\\srv\\share /persistent:yes"},
      {kOrdinary, "the password is required and the token is expired"},
      {kOrdinary, "mongosh -u admin -p --authenticationDatabase admin"},
      {kOrdinary, "<xs:element name=\"password\" type=\"xs:string\"/>"},
      {kOrdinary, "AUTH required"},
      {kOrdinary, "ratio = width / height2"},
      {kOrdinary, "the password: must have more than eight characters"},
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
  // Found whole, found only in part (a finding overlaps the secret but does
  // not cover it), and missed.
  int secrets = 0, found = 0, partial = 0, missed = 0, false_alarms = 0;
};

// Per rule: the corpus's secrets labelled with it, how many the scanner's
// findings cover whole or in part, and the findings it made in ordinary
// text.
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
    bool covered = false, touched = false;
    for (const Finding& f : found) {
      if (f.Span.Start <= static_cast<int64_t>(u.start) &&
          f.Span.End >= static_cast<int64_t>(u.end)) {
        covered = true;
      }
      if (f.Span.Start < static_cast<int64_t>(u.end) &&
          f.Span.End > static_cast<int64_t>(u.start)) {
        touched = true;
      }
    }
    ++(covered ? s.found : touched ? s.partial : s.missed);
  }
  return scores;
}

}  // namespace strovia::redact::testing
