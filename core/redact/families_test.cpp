// Credentials by family: a key word in any case convention or language, a
// tool's password option, a configuration directive, a name/value pair or a
// table row, near a value of a credential's shape. Each family is a table of
// lines written the way the tools' own documentation writes them, and of
// ordinary code of the same shape that must stay whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/redact/families_testing.h"
#include "core/redact/marked_testing.h"
#include "core/redact/redact.h"

namespace strovia::redact::testing {

const std::vector<FamilyTable>& CredentialFamilyTables() {
  static const std::vector<FamilyTable> tables = {
      {"ValuesAreRedactedToTheirNaturalEnd",
       {
           {"a declared type is no value",
            "secret_env_assignment",
            {
                "const DEPLOY_TOKEN: &str = \"<<Merganser&reed73QT>>\";",
                "static SIGNING_TOKEN: &'static str = \"<<Eider9&cove41Pz>>\";",
            },
            {"const DEPLOY_TOKEN: &str = env!(\"DEPLOY_TOKEN\");"}},
           {"a declared type in lower or camel case",
            "secret_assignment",
            {
                "let deploy_token: String = \"<<Pintail9&dusk02LM>>\".into();",
                "const apiSecret: string = \"<<Teal4&marsh88Zp>>\";",
                "val smtpPassword: String? = \"<<Brant&tide19Qw>>\"",
            },
            {
                "let deploy_token: String = std::env::var(\"DEPLOY_TOKEN\")?;",
                "def login(self, password: str = None):",
                "token: str",
            }},
           {"an ampersand inside an unquoted value",
            "secret_assignment",
            {
                "smtp_password=<<Gannet&spray64rq>>",
                "smtp_password = <<Gannet&spray64rq>>",
                "userPassword: <<Gannet&spray64rq>>",
                // A query string's next field ends the value.
                "GET /cb?access_token=<<G7qk-2Vx9mLp>>&state=af03 HTTP/1.1",
            },
            {
                "if (user_password && other_password) {",
                // A character reference after a value ends it.
                "keys named &ldquo;token:7&rdquo; and &ldquo;secret:8&rdquo; in the manual",
            }},
           {"a URL password holding a hash sign",
            "url_password",
            {"amqp://guest:<<Sn0w#field!7>>@broker.internal:5672/"},
            {"https://docs.example.com:8443/guide#install"}},
       }},
      {"ToolPasswordOptions",
       {
           {"options of tools, by name and by position",
            "command_line_password",
            {
                "oc login https://api.ocp.lab:6443 -u kubeadmin -p <<Vq7Lm-2xRt9>>",
                // A plain word is a password when a tool's option is given it.
                "helm registry login ghcr.io --username ci-bot --password <<kestrelheron>>",
                "psexec \\\\fileserver02 -u LAB\\svc_backup -p <<Bk9!winSvc>> cmd /c dir",
                "mosquitto_pub -h broker.lan -u sensor7 -P <<Mq7tt-Pw2>> -t temp -m 21",
                "ssh-keygen -t ed25519 -f ~/.ssh/deploy -N '<<keyPhrase42!>>'",
                "schtasks /create /tn Nightly /tr backup.cmd /sc daily /ru LAB\\ops /rp "
                "<<Sch3d!Pw>>",
                "gh secret set NPM_AUTH --body \"<<npmAuth7Kq2>>\" --repo acme/web",
                "lftp -u mirror,<<Ft9pMirror>> sftp://files.example.net",
                "curl --cert client.p12:<<C3rtPass!>> https://mtls.example.net/health",
                "wget --http-password <<ospreyfinch>> --http-user bob https://files.lan/a.iso",
            },
            {
                "oc login --token=$OC_TOKEN https://api.ocp.lab:6443",
                "ssh-keygen -t ed25519 -N '' -f ~/.ssh/id",
                "mosquitto_pub -h broker.lan -p 1883 -t temp -m 21",
                "curl --cert client.pem https://mtls.example.net",
                "lftp -u anonymous sftp://files.example.net",
            }},
           {"a command continued over lines",
            "command_line_password",
            {
                "docker login \\\n  --username ci \\\n  --password <<plovertern>> \\\n  "
                "registry.lan",
                "mysql -h db.lan \\\n  -uapp \\\n  -p<<C0ntinued!>> shop",
            },
            {"docker login \\\n  --username ci \\\n  --password-stdin registry.lan"}},
           {"a secret on standard input",
            "command_line_password",
            {
                "echo '<<Sud0-Stdin!>>' | sudo -S apt-get update",
                "printf '%s' '<<Swarm-S3cret9>>' | docker secret create db_pw -",
                "echo \"<<Reg1stry-Pw>>\" | docker login -u ci --password-stdin ghcr.io",
                "expect \"Password:\"\nsend \"<<Exp3ct-Pw9>>\\r\"",
            },
            {
                "echo \"$REGISTRY_TOKEN\" | docker login -u ci --password-stdin ghcr.io",
                "echo hello | sudo tee /etc/motd",
                "expect \"$ \"\nsend \"ls -la\\r\"",
            }},
       }},
      {"ConfigurationDirectives",
       {
           {"server directives",
            "secret_config_key",
            {
                "requirepass <<R3dis-Auth-77>>",
                "redis-cli CONFIG SET masterauth <<Repl1ca-Pw>>",
                "cache_peer parent.lan parent 3128 0 no-query login=proxyuser:<<Sq1d-Peer!>>",
                "db:\n  password: |\n    <<Bl0ckScalar-Pw9>>\n  host: db.lan",
                "{\n  \"bearer\": {\n    \"repo.packagist.com\": \"<<cmpsr7Kq2Zt>>\"\n  }\n}",
            },
            {
                "# requirepass foobared",
                "db:\n  password: |\n    Use the vault entry for this one.",
            }},
           {"frameworks' secret constants",
            "secret_env_assignment",
            {
                "SECRET_KEY = '<<django-insecure-7q#k2!vz9@x4m$p0r8w^t6y>>'",
            },
            {}},
           {"PHP constants",
            "secret_assignment",
            {
                "define('DB_PASSWORD', '<<Wp-Db-Pw-42>>');",
                "define( 'AUTH_SALT', '<<k#7Qz!p2Vr@9Lm>>' );",
            },
            {"define('DB_PASSWORD', getenv('DB_PASSWORD'));"}},
           {"Rails and Django",
            "secret_assignment",
            {"production:\n  secret_key_base: <<9f2c7e1ab84d3f60c5e9d2b7a1f48c3e>>"},
            {}},
           {"password hashes of password files",
            "password_hash",
            {
                "alice:<<$apr1$Qz7k2LmP$w9Xv3b1Rt6yHn4Ja8Kd2s0>>",
                "bob:<<{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=>>",
            },
            {"ratio 4:3 at $5 each"}},
       }},
      {"NameValuePairsAndTables",
       {
           {"parameter stores and API clients",
            "secret_config_key",
            {
                "{\"Parameter\": {\"Name\": \"/prod/billing/db_password\", \"Type\": "
                "\"SecureString\", "
                "\"Value\": \"<<Ssm-Param-Pw9>>\"}}",
                "{\"key\": \"apiKey\", \"value\": \"<<pm-7Qz2Kt9Lx>>\", \"enabled\": true}",
            },
            {
                "{\"key\": \"apiKey\", \"value\": \"{{apiKey}}\"}",
                "{\"Name\": \"/prod/billing/db_host\", \"Value\": \"db.lan\"}",
            }},
           {"table rows",
            "labeled_secret",
            {
                "| db_password | <<Tbl-Pw-771>> |",
                "│ API token │ <<tk_9Qz7Wk2Lm>> │",
            },
            {
                "| password | string | The user's password |",
                "| token | required | yes |",
            }},
       }},
      {"KeyWordsInAnyConventionAndLanguage",
       {
           {"spaced English and other languages",
            "labeled_secret",
            {
                "API key: <<4f9a2c7e1b8d3f60>>",
                "le mot de passe est <<Fromage-42x>>",
                "Passwort: <<Brezel7Laugen>>",
                "la contraseña es <<Tortilla9!x>>",
                "a senha é <<Caipi7rinha!>>",
                "la parola d'ordine è <<Gelato-88Q>>",
                "het wachtwoord is <<Stroop7Waf!>>",
                "пароль: <<Borsch7Pw42>>",
                "パスワードは <<Sakura7Pw42>> です",
                "密码：<<Baozi7Pw42>>",
            },
            {
                "le mot de passe est trop court",
                "Das Passwort ist falsch.",
                "パスワードを入力してください",
            }},
           {"camel and Pascal case keys",
            "secret_assignment",
            {
                "DbPassword=<<Pascal7Case!>>",
                "dbPassword: <<camel7Case!x>>",
            },
            {
                "password = request.form[\"password\"]",
                "self.secret = secret",
                "api_key=api_key",
            }},
           {"small capitals",
            "labeled_secret",
            {"\u1d18\u1d00ss\u1d21\u1d0f\u0280\u1d05: <<Sm4llCaps-Pw>>"},
            {}},
       }},
      {"ServiceForms",
       {
           {"a Go DSN",
            "url_password",
            {"dsn := \"app:<<G0-Dsn!pw>>@tcp(127.0.0.1:3306)/shop\""},
            {}},
           {"MySQL's SET PASSWORD",
            "sql_password",
            {
                "SET PASSWORD FOR 'app'@'%' = '<<My5ql-SetPw>>';",
                "SET PASSWORD = PASSWORD('<<0ld-Style-Pw>>');",
            },
            {}},
           {"Cloudflare's key header",
            "api_key_header",
            {"curl -H \"X-Auth-Email: ops@example.com\" -H \"X-Auth-Key: <<c2f9e1a7b4d86e03>>\" "
             "https://api.cloudflare.com/client/v4/zones"},
            {}},
       }},
      {"ProseAndAlphabetsStayWhole",
       {
           {"SQL's passwords, and prose that says the same words",
            "sql_password",
            {
                "CREATE USER reporting IDENTIFIED BY <<Tiger7Scott>>;",
                "ALTER USER app IDENTIFIED BY \"<<Orcl-Pw-2024>>\" ACCOUNT UNLOCK;",
                "GRANT ALL ON shop.* TO 'app'@'%' IDENTIFIED BY '<<Gr4nt-Pw>>';",
            },
            {
                "The data race was identified by ThreadSanitizer.",
                "Each resource is identified by its canonical URL, not by an alias.",
            }},
       }},
  };
  return tables;
}

const std::vector<ShownCase>& CredentialFamilyShownCases() {
  static const std::vector<ShownCase> cases = [] {
    const std::string prompt = "deploy@build-runner-07:~/services/payments$ ./migrate --host=db1 ";
    std::vector<ShownCase> out = {
        {"TerminalWrap",
         prompt + "--password=CormorantLoonSwan\nvA7pq2Rt9 --schema=billing --dry-run",
         prompt + "--[REDACTED:sensitive_assignment] --schema=billing --dry-run"},
        // The decoded command runs on: the whole value, escapes and all.
        {"EscapedAndDecoded", "pg_isready \\u0026\\u0026 mysql -uops -pTr1&#99;kyPw9 shop",
         "pg_isready \\u0026\\u0026 mysql -uops -p[REDACTED:command_line_password] shop"},
        // The decoded command has ended before the option: no part of it
        // either.
        {"EscapedAndDecoded", "mysqladmin | -pKite3Pass9 status",
         "mysqladmin | -pKite3Pass9 status"},
        {"EscapedAndDecoded", "mysqladmin \\u007c -pKite&#51;Pass9 status",
         "mysqladmin \\u007c -pKite&#51;Pass9 status"},
        // A here-document's first line is what the command reads ("<<" marks
        // the secret in the tables, so these are written out).
        {"HereDocuments", "docker login -u ci --password-stdin ghcr.io <<EOF\nHereD0c-Pw7\nEOF",
         "docker login -u ci --password-stdin ghcr.io <<EOF\n"
         "[REDACTED:command_line_password]\nEOF"},
        {"HereDocuments", "sudo -S -k systemctl restart nginx <<< 'Salt-Str1ng9'",
         "sudo -S -k systemctl restart nginx <<< '[REDACTED:command_line_password]'"},
        {"HereDocuments", "docker login -u ci --password-stdin ghcr.io <<EOF\n$TOKEN\nEOF",
         "docker login -u ci --password-stdin ghcr.io <<EOF\n$TOKEN\nEOF"},
    };
    // Letters with accents read as plain letters once folded; a table of
    // them, escaped or written out, is no token.
    std::string escaped = "const char* kMarks = \"", written = "alphabet: ";
    for (char32_t r = 0x1E00; r < 0x1E96; ++r) {
      escaped += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
      base::AppendRune(written, r);
    }
    escaped += "\";";
    out.push_back({"Alphabets", escaped, escaped});
    out.push_back({"Alphabets", written, written});
    return out;
  }();
  return cases;
}

const std::vector<std::string>& CharacterBoundaryTexts() {
  static const std::vector<std::string> texts = {
      "password: \x1b(\xc3\xa9toile-Br1ght-9x",
      "\x1b)\xd0\xb0KIAJK2M8Q4ZRT7XWP3N",
      "token=\x1b(\xe2\x80\x8bghp_aB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB3dE5",
  };
  return texts;
}

}  // namespace strovia::redact::testing

namespace strovia::redact::families_test {
namespace {

std::string Shown(const std::string& text) { return Redact(text, StandardScanner().Scan(text)); }

using testing::Expand;
using testing::ValueFamily;

const std::vector<ValueFamily>& Families(std::string_view test) {
  for (const testing::FamilyTable& t : testing::CredentialFamilyTables()) {
    if (t.test == test) return t.families;
  }
  ADD_FAILURE() << "no table " << test;
  static const std::vector<ValueFamily> none;
  return none;
}

void Check(const std::vector<ValueFamily>& families) {
  ASSERT_FALSE(families.empty());
  for (const ValueFamily& f : families) {
    SCOPED_TRACE(f.name);
    for (const std::string& marked : f.finds) {
      const auto [text, want] = Expand(marked, f.rule);
      SCOPED_TRACE(text);
      EXPECT_EQ(Shown(text), want);
    }
    for (const std::string& text : f.leaves) {
      SCOPED_TRACE(text);
      EXPECT_EQ(Shown(text), text);
    }
  }
}

void CheckShown(std::string_view test) {
  size_t n = 0;
  for (const testing::ShownCase& c : testing::CredentialFamilyShownCases()) {
    if (c.test != test) continue;
    ++n;
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Shown(c.text), c.shown);
  }
  EXPECT_GT(n, 0u) << test;
}

// Values the scanner used to redact only in part, leaving the rest readable.
TEST(CredentialFamilies, ValuesAreRedactedToTheirNaturalEnd) {
  Check(Families("ValuesAreRedactedToTheirNaturalEnd"));
}

TEST(CredentialFamilies, TerminalWrapCarriesTheTailWhenTheLineGoesOn) {
  CheckShown("TerminalWrap");
}

TEST(CredentialFamilies, EscapedAndDecodedReadingsAgreeWhereAValueEnds) {
  CheckShown("EscapedAndDecoded");
}

TEST(CredentialFamilies, FindingsLieOnCharacterBoundaries) {
  for (const std::string& text : testing::CharacterBoundaryTexts()) {
    SCOPED_TRACE(text);
    for (const Finding& f : StandardScanner().Scan(text)) {
      for (int64_t at : {f.Span.Start, f.Span.End}) {
        if (at < static_cast<int64_t>(text.size())) {
          EXPECT_NE(static_cast<unsigned char>(text[static_cast<size_t>(at)]) & 0xC0, 0x80) << at;
        }
      }
    }
    EXPECT_TRUE(base::ValidUTF8(Shown(text)));
  }
}

TEST(CredentialFamilies, ToolPasswordOptions) { Check(Families("ToolPasswordOptions")); }

TEST(CredentialFamilies, HereDocumentsIntoPasswordReaders) { CheckShown("HereDocuments"); }

TEST(CredentialFamilies, ConfigurationDirectives) { Check(Families("ConfigurationDirectives")); }

TEST(CredentialFamilies, NameValuePairsAndTables) { Check(Families("NameValuePairsAndTables")); }

TEST(CredentialFamilies, KeyWordsInAnyConventionAndLanguage) {
  Check(Families("KeyWordsInAnyConventionAndLanguage"));
}

TEST(CredentialFamilies, ServiceForms) { Check(Families("ServiceForms")); }

// A credential-named variable of the environment read in code, with a
// literal for when it is unset: every way a language reads the variable,
// crossed with every fallback operator and quote, holds a secret made of
// words; the same with a variable that names no credential stays whole.
TEST(CredentialFamilies, EnvironmentFallbacksInEveryLanguage) {
  const std::vector<std::string> reads = {
      "os.getenv(\"{}\")",
      "System.getenv(\"{}\")",
      "os.Getenv(\"{}\")",
      "Environment.GetEnvironmentVariable(\"{}\")",
      "process.env.{}",
      "process.env[\"{}\"]",
      "Platform.environment['{}']",
      "ProcessInfo.processInfo.environment[\"{}\"]",
      "$ENV{{{}}}",
      "$env:{}",
      "getenv('{}')",
      "env::var(\"{}\")",
  };
  const std::vector<std::string> fallbacks = {
      " or ", " || ", " ?? ", " ?: ", " // ", ".unwrap_or(", ".unwrap_or_else(|_| "};
  const std::vector<std::string> names = {"DB_PASSWORD", "REDIS_PASS", "SMTP_PWD", "JWT_SECRET",
                                          "API_TOKEN"};
  constexpr char kValue[] = "lantern-harbor";
  for (const std::string& read : reads) {
    for (const std::string& fallback : fallbacks) {
      for (const char quote : {'"', '\''}) {
        for (const std::string& name : names) {
          const std::string text =
              fmt::format("x = {}{}{}{}{}", fmt::format(fmt::runtime(read), name), fallback, quote,
                          kValue, quote);
          SCOPED_TRACE(text);
          const std::string shown = Shown(text);
          EXPECT_EQ(shown.find(kValue), std::string::npos) << shown;
        }
        const std::string plain =
            fmt::format("x = {}{}{}{}{}", fmt::format(fmt::runtime(read), "HOME"), fallback, quote,
                        kValue, quote);
        EXPECT_EQ(Shown(plain), plain);
      }
    }
  }
}

// Any command's own password option takes the password, whatever it is
// made of; its file, a variable or a command's output is no password.
TEST(CredentialFamilies, APasswordOptionTakesAnyLiteral) {
  const std::vector<std::string> options = {"--password",    "--passwd",        "-passwd",
                                            "--db-password", "--auth-password", "-password"};
  const std::vector<std::string> commands = {"clickhouse-client --host ch01", "swaks --to a@b.c",
                                             "x11vnc -display :0", "mytool sync"};
  for (const std::string& command : commands) {
    for (const std::string& option : options) {
      for (const std::string_view sep : {" ", "="}) {
        const std::string text =
            command + " " + option + std::string(sep) + "click-clack --verbose";
        SCOPED_TRACE(text);
        EXPECT_EQ(Shown(text).find("click-clack"), std::string::npos) << Shown(text);
        if (sep != " ") continue;
        for (const std::string value : {"\"$DB_PASSWORD\"", "$(cat pw.txt)"}) {
          const std::string kept = command + " " + option + " " + value;
          EXPECT_EQ(Shown(kept), kept);
        }
      }
    }
  }
}

TEST(CredentialFamilies, ProseAndAlphabetsStayWhole) {
  Check(Families("ProseAndAlphabetsStayWhole"));
  CheckShown("Alphabets");
}

}  // namespace
}  // namespace strovia::redact::families_test
