// Credentials by family: a key word in any case convention or language, a
// tool's password option, a configuration directive, a name/value pair or a
// table row, near a value of a credential's shape. Each family is a table of
// lines written the way the tools' own documentation writes them, and of
// ordinary code of the same shape that must stay whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/redact/redact.h"

namespace strovia::redact::families_test {
namespace {

std::string Shown(const std::string& text) { return Redact(text, StandardScanner().Scan(text)); }

// "a <<b>> c" as the text "a b c", and as the reader must see it.
std::pair<std::string, std::string> Expand(const std::string& marked, const std::string& rule) {
  const size_t open = marked.find("<<");
  const size_t close = marked.find(">>", open);
  if (open == std::string::npos || close == std::string::npos) return {marked, marked};
  const std::string before = marked.substr(0, open);
  const std::string secret = marked.substr(open + 2, close - open - 2);
  const std::string after = marked.substr(close + 2);
  return {before + secret + after, before + RedactionMarker(rule) + after};
}

struct Family {
  std::string name;
  std::string rule;
  // One secret each, marked "<<...>>": exactly it is replaced.
  std::vector<std::string> finds;
  // Ordinary text of the same shape: nothing is replaced.
  std::vector<std::string> leaves;
};

void Check(const std::vector<Family>& families) {
  for (const Family& f : families) {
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

// Values the scanner used to redact only in part, leaving the rest readable.
TEST(CredentialFamilies, ValuesAreRedactedToTheirNaturalEnd) {
  Check({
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
       {"if (user_password && other_password) {"}},
      {"a URL password holding a hash sign",
       "url_password",
       {"amqp://guest:<<Sn0w#field!7>>@broker.internal:5672/"},
       {"https://docs.example.com:8443/guide#install"}},
  });
}

TEST(CredentialFamilies, TerminalWrapCarriesTheTailWhenTheLineGoesOn) {
  const std::string prompt = "deploy@build-runner-07:~/services/payments$ ./migrate --host=db1 ";
  const std::string text =
      prompt + "--password=CormorantLoonSwan\nvA7pq2Rt9 --schema=billing --dry-run";
  EXPECT_EQ(Shown(text), prompt + "--[REDACTED:sensitive_assignment] --schema=billing --dry-run");
}

TEST(CredentialFamilies, EscapedAndDecodedReadingsAgreeWhereAValueEnds) {
  // The decoded command runs on: the whole value, escapes and all.
  EXPECT_EQ(Shown("pg_isready \\u0026\\u0026 mysql -uops -pTr1&#99;kyPw9 shop"),
            "pg_isready \\u0026\\u0026 mysql -uops -p[REDACTED:command_line_password] shop");
  // The decoded command has ended before the option: no part of it either.
  EXPECT_EQ(Shown("mysqladmin | -pKite3Pass9 status"), "mysqladmin | -pKite3Pass9 status");
  EXPECT_EQ(Shown("mysqladmin \\u007c -pKite&#51;Pass9 status"),
            "mysqladmin \\u007c -pKite&#51;Pass9 status");
}

TEST(CredentialFamilies, FindingsLieOnCharacterBoundaries) {
  const std::vector<std::string> texts = {
      "password: \x1b(\xc3\xa9toile-Br1ght-9x",
      "\x1b)\xd0\xb0KIAJK2M8Q4ZRT7XWP3N",
      "token=\x1b(\xe2\x80\x8bghp_aB3dE5gH7jK9mN1pQ2sT4vW6yZ8cF0aB3dE5",
  };
  for (const std::string& text : texts) {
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

}  // namespace
}  // namespace strovia::redact::families_test
