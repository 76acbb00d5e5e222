// The credential forms people paste from terminals and configuration files,
// rule by rule: what each must find, and the look-alikes it must leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/redact/forms_testing.h"
#include "core/redact/marked_testing.h"
#include "core/redact/redact.h"

namespace strovia::redact {
namespace {

// The text with every finding of the standard scanner replaced by its marker.
std::string Shown(const std::string& text) { return Redact(text, StandardScanner().Scan(text)); }

using testing::Expand;

}  // namespace

const std::vector<FormRule>& FormRules() {
  static const std::vector<FormRule> rules = {
      {"command_line_password",
       {
           "mysql -uroot -p<<S3cretPw>> shop",
           "mysql -u root -p'<<pa ss!>>' -h db",
           "mysqldump --single-transaction -uapp -p\"<<x9!kd>>\" app > dump.sql",
           "sshpass -p <<hunter2>> ssh deploy@host",
           "sshpass -p<<hunter2>> scp a b",
           "sshpass -e -P assword: -p <<Zx81qq>> ssh h",
           "docker login -u bot -p <<dckr_pat_4bc>> registry.example.com",
           "docker login registry.io --password=<<s3cret9>>",
           "redis-cli -h cache -p 6379 -a <<r3disPw>> ping",
           "ldapsearch -x -D cn=admin,dc=ex,dc=org -w <<ld4pPw>> -b dc=ex",
           "openssl pkcs12 -export -in a.pem -passout pass:<<exp0rtPw>> -out a.p12",
           "openssl rsa -in key.pem -passin 'pass:<<k3yPass>>'",
           "htpasswd -b /etc/nginx/.htpasswd admin <<adm1nPw>>",
           "htpasswd -nb admin <<adm1nPw>>",
           "htpasswd -bc .htpasswd bob <<b0bPw>>",
           "curl -uadmin:<<hunter2>> https://h",
           "psql --password=<<short1>> -h db",
           "mysql --password='<<s h>>' db",
           // A word given to a password option is the password.
           "sshpass -p <<hunter>> ssh deploy@host",
       },
       {
           "mysql -u root -p shop",
           "mysql -uroot -p$MYSQL_PASSWORD",
           "mysql -P3306 -h db",
           "sshpass -f ~/.pw ssh host",
           "sshpass -e ssh host",
           "docker login --password-stdin -u bot registry",
           "docker login -u bot -p $REGISTRY_TOKEN registry",
           "redis-cli -a \"$REDIS_PASSWORD\" ping",
           "ldapsearch -x -W -D cn=admin",
           "openssl rsa -in key.pem -passin env:KEY_PASS",
           "openssl rsa -in key.pem -passin file:/run/secrets/key",
           "htpasswd -c .htpasswd admin",
           "curl -u1000:1000 h; docker run -uapp:app img",
           "git push -u origin main",
           "psql --password -h db",
           "mysql --password=${DB_PW} db",
           "mysql -p[PASSWORD] -u root",
       }},
      {"secret_env_assignment",
       {
           "DB_PASS=<<hunter22>>",
           "export MYSQL_PWD=<<s3cr3t!>>",
           "APP_ENCRYPTION_KEY=\"<<base64:4mW8Zq>>\"",
           "ENCRYPTION_KEY: <<0f9e8d7c6b5a>>",
           "GPG_PASSPHRASE='<<long walk home>>'",
       },
       {
           "PWD=/home/dev/project",
           "OLDPWD=/tmp",
           "BYPASS=true",
           "DB_PASS=$DB_PASS",
           "MAX_TOKEN=4096",
           "MAX_TOKENS=8192 TOKEN_LIMIT=100",
           "ENCRYPTION_KEY=YOUR_ENCRYPTION_KEY_HERE",
           "DB_PASS=<db-password>",
           "SECRET_KEY_FILE=/run/app",
       }},
      {"secret_assignment",
       {
           "db_password = \"<<hunter22>>\"",
           "client_secret = '<<cs-99ab>>'",
           "DbPassword=<<Pa55word>>",
           "authToken := \"<<tok3n-value>>\"",
           "smtp-password=<<mail2024!>>",
           "private_key = \"<<k3y-material>>\"",
           "self.api_key = \"<<ak-88x>>\"",
           "password = <<hunter2>>",
       },
       {
           "connect(user=user, password=password)",
           "db_password = os.environ[\"DB_PASSWORD\"]",
           "client_secret = settings.CLIENT_SECRET",
           "if password == \"\": return",
           "password = getpass()",
           "token: string;",
           "apiKey: apiKeyFromEnv,",
           "const accessToken = authToken;",
           "max_token = 4096",
           "pad_token = \"[PAD]\"",
           "client_api_key = \"YOUR_KEY_HERE\"",
           "password: 'required|min:8|confirmed'",
           "password_file = \"/run/secrets/db\"",
           "bypass = true",
           // Colours of style tables and examples in links.
           "Token: '#dcdccc', Keyword: '#f0dfaf'",
           "see https://example.com/api?Token=Value&v=2",
           "sort_key = \"created_at_desc\"",
       }},
      {"api_key_header",
       {
           "curl -H \"X-Api-Key: <<9f8e7d6c5b4a>>\" https://api",
           "x-api-key:<<Ab12Cd34Ef>>",
           "{\"x-api-key\": \"<<Ab12Cd34Ef56>>\"}",
           "-H 'api-key: <<az-0a9b8c7d>>'",
           // Letters between digits are no placeholder word.
           "X-Api-Key: <<aB3here7XyQ9>>",
       },
       {
           "curl -H \"X-Api-Key: $API_KEY\" https://api",
           "X-Api-Key: <your-key>",
           "{\"x-api-key\": \"YOUR_API_KEY_HERE\"}",
           "the X-Api-Key header is required",
           "X-Api-Key: ${{ secrets.KEY }}",
       }},
      {"secret_config_key",
       {
           "{\"privateKey\": \"<<k3y-abc-123>>\"}",
           "{\"private_key\": \"<<-----BEGIN KEY\\nMIIabc\\n-----END KEY>>\"}",
           "{\"pwd\": \"<<hunter22>>\"}",
           "{'db_pwd': '<<pw-42x>>'}",
           "{\"auths\": {\"ghcr.io\": {\"auth\": \"<<Ym90OnMzY3JldA==>>\"}}}",
       },
       {
           "{\"privateKey\": \"\"}",
           "{\"privateKey\": \"${PRIVATE_KEY}\"}",
           "{\"pwd\": \"/home/dev\"}",
           "{\"auth\": \"required\"}",
           "{\"auth\": \"bearer\", \"authMode\": \"oauth2\"}",
           "{\"pad_token\": \"[PAD]\", \"unk_token\": \"[UNK]\"}",
           "{\"max_token\": \"8192\"}",
           "{\"apiKey\": \"YOUR_API_KEY_HERE\"}",
           "{\"eos_token\": \"<|endoftext|>\", \"bos_token\": \"<s>\"}",
       }},
      {"connection_string_password",
       {
           "Server=db;Database=app;User Id=sa;Password=<<Pa55 w0rd>>;",
           "Driver={ODBC};Server=h;Uid=app;Pwd=<<s3cr3t>>;",
           "Data Source=x;password = '<<q;uoted>>';",
           "Host=h;Username=u;Password=<<tail-pw>>",
       },
       {
           "Server=db;Database=app;Trusted_Connection=True;",
           "Server=db;User Id=sa;Password=;",
           "Server=db;Password=${PW};",
           "Server=db;Password=<password>;",
           "pwd = process.cwd();",
           "pwd = getpass.getpass();",
           "password = hashed;",
       }},
      {"pgpass_password",
       {
           "localhost:5432:app:postgres:<<pgPa55>>",
           "db.example.com:*:*:replicator:<<r3pl\\:ica>>\n",
           "echo '*:5432:shop:app:<<sh0pPw>>' >> ~/.pgpass",
       },
       {
           "10:30:45:12:00",
           "fe80:0:0:0:1",
           "localhost:5432:app:postgres:$PGPASSWORD",
           "src/main.rs:10:5: warning: unused",
           "a:1:b:c:d",
           // Hardware addresses and fingerprints have the same shape.
           "mac: '01:02:03:0a:0b:0c'",
           "fingerprint \"AB:CD:EF:01:23:45:67:89\"",
       }},
      // Not a rule of these forms: prose around the older rules' words.
      {"labeled_secret",
       {
           "password <<hunter2hunter2>>",
           "Password:\t<<S3cr3tPassw0rd>>.",
       },
       {
           "The secret ingredient2 is caching",
           "password: /etc/app/secret2.txt",
           "password: ~/.config/app/pw",
           "password: 'required|min:8|confirmed'",
           "secret: [REDACTED]",
           "password: 12345",
       }},
  };
  return rules;
}

namespace {

TEST(CredentialForms, EachRuleFindsItsFormsAndLeavesTheLookAlikes) {
  for (const FormRule& r : FormRules()) {
    for (const std::string& marked : r.finds) {
      const auto [text, want] = Expand(marked, r.rule);
      SCOPED_TRACE(r.rule + " finds: " + text);
      EXPECT_EQ(Shown(text), want);
    }
    for (const std::string& text : r.leaves) {
      SCOPED_TRACE(r.rule + " leaves: " + text);
      EXPECT_EQ(Shown(text), text);
    }
  }
}

// Characters a reader cannot see, or cannot tell from the ones the rules
// read, do not hide a secret, and the marker covers exactly the secret's
// original bytes.
TEST(CredentialForms, LookAlikeCharactersHideNoSecret) {
  const std::string nbsp = "\u00a0", zwsp = "\u200b", fullwidth_colon = "\uff1a";
  const std::string ghp = "ghp_aB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB3dE5";
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer" + nbsp + "t0k3n-Value_9x",
       "Authorization: Bearer" + nbsp + "[REDACTED:authorization_header]"},
      {"curl" + nbsp + "-u admin:hunter2 https://h",
       "curl" + nbsp + "-u admin:[REDACTED:command_line_password] https://h"},
      {"{\"apiKey\":" + nbsp + "\"ak_live_42\"}",
       "{\"apiKey\":" + nbsp + "\"[REDACTED:secret_config_key]\"}"},
      {"password" + nbsp + "hunter2hunter2", "password" + nbsp + "[REDACTED:labeled_secret]"},
      {"password" + fullwidth_colon + "S3cr3tPassw0rd",
       "password" + fullwidth_colon + "[REDACTED:labeled_secret]"},
      // Inside a token, the zero-width space is part of the secret.
      {"token " + ghp.substr(0, 20) + zwsp + ghp.substr(20) + " end",
       "token [REDACTED:github_token] end"},
      // A Cyrillic "а" (U+0430) in place of a Latin one.
      {"key " + ghp.substr(0, 10) + "\u0430" + ghp.substr(11) + ".",
       "key [REDACTED:github_token]."},
      // An invisible character next to a value is no part of it: the text
      // is read once, folded, and the marker covers what was read.
      {"password:" + zwsp + "S3cr3tPassw0rd", "password:" + zwsp + "[REDACTED:labeled_secret]"},
      // One the rules do not reach as written stays outside.
      {"X-Api-Key:" + zwsp + " k3yV4lue9x8y", "X-Api-Key:" + zwsp + " [REDACTED:api_key_header]"},
      {"DB_PASSWORD\u3000=\u3000hunter22",
       "DB_PASSWORD\u3000=\u3000[REDACTED:secret_env_assignment]"},
      {"mysql" + nbsp + "-uroot" + nbsp + "-pS3cretPw db",
       "mysql" + nbsp + "-uroot" + nbsp + "-p[REDACTED:command_line_password] db"},
      {"password hunter2hunter2" + zwsp + " end",
       "password [REDACTED:labeled_secret]" + zwsp + " end"},
      {"curl -H 'X-Api-Key: k3yV4lue9x8y" + zwsp + "' h",
       "curl -H 'X-Api-Key: [REDACTED:api_key_header]" + zwsp + "' h"},
      // Escapes of terminals, HTML, URLs and JSON are read decoded; the
      // marker covers the secret as written, escapes around it stay.
      {"\x1b[32mDB_PASSWORD\x1b[0m=\x1b[33mAns1-Colour-Pw\x1b[0m",
       "\x1b[32mDB_PASSWORD\x1b[0m=\x1b[33m[REDACTED:secret_env_assignment]\x1b[0m"},
      {"db_password&#61;&quot;Html-Ent1ty-9&quot;",
       "db_password&#61;&quot;[REDACTED:secret_assignment]&quot;"},
      {"GET /a?db_password%3DUrl-Enc0ded%217 HTTP/1.1",
       "GET /a?db_password%3D[REDACTED:secret_assignment] HTTP/1.1"},
      {"{\\\"smtp_pass\\\": \\\"M41l-Relay\\\"}",
       "{\\\"smtp_pass\\\": \\\"[REDACTED:secret_assignment]\\\"}"},
      // A Cyrillic run, then a fullwidth letter: the word is Latin.
      {"\u0410\u041a\u0406\uff21JK2M8Q4ZRT7XWP3N", "[REDACTED:aws_access_key]"},
      // Greek capitals, mathematical letters, a combining mark, the Hangul
      // filler as a blank.
      {"\u0391\u039a\u0399\u0391QX7RT2MZ9LP4VN3B", "[REDACTED:aws_access_key]"},
      {"\U0001d429\U0001d41a\U0001d42c\U0001d42c = Xq9\u0301-r7",
       "\U0001d429\U0001d41a\U0001d42c\U0001d42c = [REDACTED:secret_assignment]"},
      {"password\u3164Hx9-filler-Pw", "password\u3164[REDACTED:labeled_secret]"},
      // An invalid byte before a no-break space.
      {"\xff" + nbsp + "password" + nbsp + "hunter2hunter2",
       "\xff" + nbsp + "password" + nbsp + "[REDACTED:labeled_secret]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Shown(c.text), c.want);
    // A stored finding of such a text is still recognised as its rule's.
    for (const Finding& f : StandardScanner().Scan(c.text)) {
      EXPECT_TRUE(SpanHoldsRule(c.text, f.Span, f.RuleID)) << f.RuleID;
    }
  }
}

// Text in other scripts and with other spaces keeps reading as it did: the
// look-alike mapping holds only inside Latin tokens.
TEST(CredentialForms, OtherScriptsStayOrdinaryText) {
  const std::vector<std::string> texts = {
      "Пароль сохранён в менеджере, секрет не раскрыт.",     "это рос и сор, а не токен",
      "これはテストです。設定ファイルを確認してください。",  "Ｐａｓｓｗｏｒｄ：ｒｅｓｅｔ",
      "Die\u00a0Konfiguration\u00a0ist\u00a0geprüft\u200b.",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Shown(text), text);
  }
}

// Findings the older rules make keep their ids, spans and severities where
// the new forms read the same text.
TEST(CredentialForms, OlderFindingsKeepTheirIds) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"password = \"hunter2hunter2x\"", "[REDACTED:sensitive_assignment]\""},
      {"mysql --password=correcthorse99 db", "mysql --[REDACTED:sensitive_assignment] db"},
      {"X-Api-Key: sk-proj-aB3dE5gH7jK9mN1pQ2sT4vW6", "X-Api-Key: [REDACTED:openai_key]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Shown(c.text), c.want);
  }
}

}  // namespace
}  // namespace strovia::redact
