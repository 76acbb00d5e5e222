#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/redact/redact.h"
#include "core/redact/rules.h"
#include "core/redact/scanner_testing.h"

namespace strovia::redact {
namespace {

using testing::LevelCase;
using testing::RedactedCase;
using testing::RuleCase;
using testing::Want;

std::vector<Want> Flatten(const std::vector<Finding>& fs) {
  std::vector<Want> out;
  for (const Finding& f : fs) out.push_back({f.RuleID, f.Span.Start, f.Span.End});
  return out;
}

Scanner Level(std::string_view level) {
  auto s = NewScannerForLevel(level);
  EXPECT_TRUE(s.has_value()) << level;
  return *s;
}

// A span covering `secret` inside `text`.
Want At(const std::string& text, const std::string& secret, const std::string& rule) {
  const size_t pos = text.find(secret);
  EXPECT_NE(pos, std::string::npos) << secret;
  return {rule, static_cast<int64_t>(pos), static_cast<int64_t>(pos + secret.size())};
}

const std::string kPEMBody = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo\nJq8Zz0dpMw7vLqd0Qz4kq9cZ\n";

}  // namespace

namespace testing {

std::vector<RuleCase> PrivateKeyBlockCases() {
  const std::string rsa =
      "-----BEGIN RSA PRIVATE KEY-----\n" + kPEMBody + "-----END RSA PRIVATE KEY-----";
  const std::string pkcs8 =
      "-----BEGIN PRIVATE KEY-----\n" + kPEMBody + "-----END PRIVATE KEY-----";
  const std::string mixed = "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END EC PRIVATE KEY-----";
  const std::string blanks =
      "-----BEGIN  OPENSSH PRIVATE KEY-----x-----END OPENSSH PRIVATE KEY-----";
  const std::string two = pkcs8 + "\nbetween\n" + rsa;
  std::vector<RuleCase> cases = {
      {"rsa",
       "key:\n" + rsa + "\ndone",
       {At("key:\n" + rsa + "\ndone", rsa, "pem_private_key")},
       {}},
      {"empty label", pkcs8, {At(pkcs8, pkcs8, "pem_private_key")}, {}},
      {"labels differ", mixed, {At(mixed, mixed, "pem_private_key")}, {}},
      {"blanks in label", blanks, {At(blanks, blanks, "pem_private_key")}, {}},
      {"nearest end closes each block",
       two,
       {At(two, pkcs8, "pem_private_key"), At(two, rsa, "pem_private_key")},
       {}},
      // The boundary needs exactly "BEGIN " then the label: no blank is no key.
      {"no blank after BEGIN",
       "-----BEGINRSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----",
       {},
       {}},
      {"public key", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", {}, {}},
      {"lower case", "-----begin rsa private key-----\nabc\n-----end rsa private key-----", {}, {}},
      {"no end", "-----BEGIN RSA PRIVATE KEY-----\nabc\n", {}, {}},
  };
  for (RuleCase& c : cases) c.strict = c.standard;
  return cases;
}

std::vector<RuleCase> VendorKeyCases() {
  const std::string openai = "sk-abcdefghij0123456789";  // 20 after the prefix
  const std::string project = "sk-proj-abcdefghij_0123456789";
  const std::string aws = "AKIAIOSFODNN7EXAMPLE";
  const std::string session = "ASIA0123456789ABCDEF";
  std::vector<RuleCase> cases = {
      {"openai", "key " + openai + ".", {At("key " + openai + ".", openai, "openai_key")}, {}},
      {"openai project", project, {At(project, project, "openai_key")}, {}},
      {"openai 19 chars", "sk-abcdefghij012345678", {}, {}},
      {"openai inside a word", "xsk-aaaaaaaaaabbbbbbbbbb", {}, {}},
      {"openai upper case", "SK-abcdefghij0123456789", {}, {}},
      {"aws", "id=" + aws + " ok", {At("id=" + aws + " ok", aws, "aws_access_key")}, {}},
      {"aws session", session, {At(session, session, "aws_access_key")}, {}},
      {"aws 15", "AKIAIOSFODNN7EXAMPL", {}, {}},
      {"aws 17", "AKIAIOSFODNN7EXAMPLE1", {}, {}},
      {"aws lower case", "akiaiosfodnn7example", {}, {}},
      {"aws other prefix", "AKIBIOSFODNN7EXAMPLE", {}, {}},
  };
  for (RuleCase& c : cases) c.strict = c.standard;
  return cases;
}

std::vector<RuleCase> JSONWebTokenCases() {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  const std::string text = "Authorization: Bearer " + jwt + "\n";
  std::vector<RuleCase> cases = {
      // Its parts are high-entropy tokens too; the merge keeps one "jwt".
      {"token", text, {At(text, jwt, "jwt")}, {At(text, jwt, "jwt")}},
      {"short part", "aaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbb.cccccccccccccccccccc", {}, {}},
      {"20 per part",
       "aaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbbbbbb.cccccccccccccccccccc",
       {{"jwt", 0, 62}},
       {{"jwt", 0, 62}}},
  };
  return cases;
}

std::vector<RuleCase> SensitiveAssignmentCases() {
  const std::string quoted = "password = 'abcdefghijkl' then more";
  const std::string upper = "export API_KEY=\"abcdefghijkl\"";
  const std::string access = "access_token=abcdefghijklmnop";
  const std::string colon = "password: abcdefghijklmn";
  const std::string cred = "Credential: abcdefgh";
  return {
      // The finding ends with the value: the closing quote stays outside.
      {"password quoted",
       quoted,
       {{"sensitive_assignment", 0, 24}},
       {{"sensitive_assignment", 0, 24}}},
      // The strict rule needs only 8 value characters. Below 12, the
      // standard level's assignment rule for names in any case reads the
      // value alone.
      {"password 11 letters",
       "password = 'abcdefghijk' then",
       {{"secret_assignment", 12, 23}},
       {{"strict_sensitive_assignment", 0, 23}}},
      {"api key upper case",
       upper,
       {At(upper, "API_KEY=\"abcdefghijkl", "sensitive_assignment")},
       {At(upper, "API_KEY=\"abcdefghijkl", "sensitive_assignment")}},
      {"apikey and api-key",
       "apikey=abcdefghijkl api-key=abcdefghijkl",
       {{"sensitive_assignment", 0, 19}, {"sensitive_assignment", 20, 40}},
       {{"sensitive_assignment", 0, 19}, {"sensitive_assignment", 20, 40}}},
      {"key word inside a word", "mytoken=aaaabbbbccccdddd", {}, {}},
      {"access token",
       access,
       {{"secret_assignment", 13, 29}},
       {{"strict_sensitive_assignment", 0, 29}}},
      // A literal after a credential key and a colon (YAML's mapping) is a
      // secret whatever it is made of.
      {"password colon",
       colon,
       {{"labeled_secret", 10, 24}},
       {{"strict_sensitive_assignment", 0, 24}}},
      {"credential 8", cred, {}, {{"strict_sensitive_assignment", 0, 20}}},
      {"credential 7", "credential: abcdefg", {}, {}},
      {"value stops at blank",
       "secret=abc4ef ghijklmnop",
       {{"secret_assignment", 7, 13}},
       {{"secret_assignment", 7, 13}}},
  };
}

std::vector<RuleCase> HighEntropyTokenCases() {
  // k distinct characters, each twice: entropy log2(k).
  auto token = [](std::string_view alphabet, int k) {
    std::string s(alphabet.substr(0, static_cast<size_t>(k)));
    return s + s;
  };
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop";
  const std::string t19 = token(alphabet, 19);     // 38 chars, 4.25 bits
  const std::string t18 = token(alphabet, 18);     // 36 chars, 4.17 bits
  const std::string t13 = token(alphabet, 13);     // 26 chars, 3.70 bits
  const std::string t12 = token(alphabet, 12);     // 24 chars, 3.58 bits
  const std::string d32 = alphabet.substr(0, 32);  // 32 distinct: exactly 5 bits
  const std::string d31 = alphabet.substr(0, 31);
  const std::string hex = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
  const std::string low_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string b64 = "x " + d32 + "==";
  return {
      {"above standard threshold",
       t19,
       {{"high_entropy_token", 0, 38}},
       {{"high_entropy_token", 0, 38}}},
      {"below standard threshold", t18, {}, {{"high_entropy_token", 0, 36}}},
      {"above strict threshold", t13, {}, {{"high_entropy_token", 0, 26}}},
      {"below strict threshold", t12, {}, {}},
      {"32 characters", d32, {{"high_entropy_token", 0, 32}}, {{"high_entropy_token", 0, 32}}},
      {"31 characters", d31, {}, {{"high_entropy_token", 0, 31}}},
      {"hex digest", "sha256:" + hex, {}, {{"high_entropy_token", 7, 71}}},
      {"hex digest below 3.7", "sha256:" + low_hex, {}, {}},
      // The match ends at a word boundary: base64 padding stays outside.
      {"base64 padding", b64, {{"high_entropy_token", 2, 34}}, {{"high_entropy_token", 2, 34}}},
  };
}

const std::vector<RuleCaseTable>& ScannerCaseTables() {
  static const std::vector<RuleCaseTable> tables = {
      {"PrivateKeyBlocks", PrivateKeyBlockCases()},
      {"VendorKeys", VendorKeyCases()},
      {"JSONWebTokens", JSONWebTokenCases()},
      {"SensitiveAssignments", SensitiveAssignmentCases()},
      {"HighEntropyTokens", HighEntropyTokenCases()},
  };
  return tables;
}

// The shortest token each profile reports, wherever it stands in the text
// (a text with no run that long is not searched for one at all).
const std::vector<LevelCase>& EveryOffsetCases() {
  static const std::vector<LevelCase> cases = [] {
    std::vector<LevelCase> out;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop";
    const std::string prose = "go on, we read it twice; ";
    for (const auto& [level, length] : {std::pair{"standard", 32}, std::pair{"strict", 24}}) {
      const std::string token = alphabet.substr(0, static_cast<size_t>(length));
      for (size_t offset = 0; offset < 2 * token.size() + 2; ++offset) {
        std::string prefix;
        while (prefix.size() < offset) prefix += prose;
        prefix.resize(offset);
        if (!prefix.empty()) prefix.back() = ' ';
        for (const std::string& suffix : {std::string(), std::string(" and-so on")}) {
          const auto start = static_cast<int64_t>(offset);
          out.push_back(
              {level, prefix + token + suffix, {{"high_entropy_token", start, start + length}}});
        }
      }
    }
    return out;
  }();
  return cases;
}

// Whatever bytes a text holds, what a reader is shown of it holds no secret
// outside its markers. Each row is a way the redacted text once read
// differently from the text.
const std::vector<RedactedCase>& RedactedTextCases() {
  static const std::vector<RedactedCase> cases = {
      // An escape character just before a secret: once the secret is
      // redacted it would take the marker's "[R" for a control sequence.
      {"escape before a key",
       "password \x1b"
       "AKIAIOSFODNN7EXAMPLE\x1b[0m",
       "password \x1b[REDACTED:aws_access_key]\x1b[0m"},
      {"escape before a key, a link's escape after",
       "secret: \x1b"
       "AKIAIOSFODNN7EXAMPLE\x1b]8;;\x07\n",
       "secret: \x1b[REDACTED:aws_access_key]\x1b]8;;\x07\n"},
      {"escape before a key after an upper-case name",
       "DB_PASSWORD: \x1b"
       "AKIAIOSFODNN7EXAMPLE\x1b[0m \xff",
       "DB_PASSWORD: \x1b[REDACTED:aws_access_key]\x1b[0m \xff"},
      // The redacted value held the separator that ended the command; the
      // option after it belongs to the command once the value is gone.
      {"separator inside a redacted value", "mysql -uroot pwd=Hq7;x2Lm9 -pS3cretPw db",
       "mysql -uroot pwd=[REDACTED:secret_assignment] -p[REDACTED:command_line_password] db"},
      {"separator inside a redacted value, invalid bytes around",
       "mongosh -u ops -p\x81 db_password =\xe4\x90;Pa -p Wq8x-Lm3x\n",
       "mongosh -u ops -p\x81 db_password =[REDACTED:secret_assignment] -p "
       "[REDACTED:command_line_password]\n"},
  };
  return cases;
}

}  // namespace testing

namespace {

const std::vector<RuleCase>& CasesOf(std::string_view test) {
  for (const testing::RuleCaseTable& t : testing::ScannerCaseTables()) {
    if (t.test == test) return t.cases;
  }
  ADD_FAILURE() << "no table " << test;
  static const std::vector<RuleCase> none;
  return none;
}

TEST(NewScannerForLevel, Levels) {
  // Only the strict level reads a credential.
  const std::string access = "Credential: abcdefgh";
  for (std::string_view standard : {"", "  ", "standard", " Standard\t"}) {
    SCOPED_TRACE(standard);
    EXPECT_TRUE(Level(standard).Scan(access).empty());
  }
  EXPECT_EQ(Level(" STRICT\n").Scan(access).size(), 1u);

  for (std::string_view bad : {"lenient", " lenient ", "strict!"}) {
    auto s = NewScannerForLevel(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "unknown redaction profile \"" + std::string(bad) + "\"");
  }
}

void RunCases(const std::vector<RuleCase>& cases) {
  ASSERT_FALSE(cases.empty());
  const Scanner standard = Level("standard");
  const Scanner strict = Level("strict");
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Flatten(standard.Scan(c.text)), c.standard);
    EXPECT_EQ(Flatten(strict.Scan(c.text)), c.strict);
  }
}

TEST(Scan, PrivateKeyBlocks) { RunCases(CasesOf("PrivateKeyBlocks")); }

TEST(Scan, VendorKeys) { RunCases(CasesOf("VendorKeys")); }

TEST(Scan, JSONWebTokens) { RunCases(CasesOf("JSONWebTokens")); }

TEST(Scan, SensitiveAssignments) { RunCases(CasesOf("SensitiveAssignments")); }

TEST(Scan, HighEntropyTokens) {
  const std::vector<RuleCase>& cases = CasesOf("HighEntropyTokens");
  auto text_of = [&](std::string_view name) {
    for (const RuleCase& c : cases) {
      if (c.name == name) return std::string_view(c.text);
    }
    ADD_FAILURE() << name;
    return std::string_view();
  };
  // The entropies the cases stand on.
  ASSERT_GE(internal::ShannonEntropy(text_of("hex digest").substr(7)), 3.7);
  ASSERT_LT(internal::ShannonEntropy(text_of("hex digest below 3.7").substr(7)), 3.7);
  EXPECT_DOUBLE_EQ(internal::ShannonEntropy("0123456789abcdef0123456789abcdef"), 4.0);
  EXPECT_DOUBLE_EQ(internal::ShannonEntropy(text_of("32 characters")), 5.0);
  RunCases(cases);
}

// The shortest token each profile reports, wherever it stands in the text.
TEST(Scan, HighEntropyTokenAtEveryOffset) {
  ASSERT_GT(testing::EveryOffsetCases().size(), 200u);
  for (const LevelCase& c : testing::EveryOffsetCases()) {
    EXPECT_EQ(Flatten(Level(c.level).Scan(c.text)), c.want) << c.level << " " << c.text;
  }
}

// Repetition counts characters while spans count bytes.
TEST(Scan, UTF8TextAndInvalidBytes) {
  const std::string value = "ñandúñandúñandú";  // 15 characters, 18 bytes
  const std::string text = "héllo password=" + value + " fin";
  const Want want = At(text, "password=" + value, "sensitive_assignment");
  EXPECT_EQ(Flatten(StandardScanner().Scan(text)), std::vector<Want>{want});

  // 10 characters in 12 bytes are too short for the older rule; the newer
  // one reads the value alone.
  const std::string short_value = "password=ñandúabcde";
  EXPECT_EQ(Flatten(StandardScanner().Scan(short_value)),
            std::vector<Want>{At(short_value, "ñandúabcde", "secret_assignment")});

  // An invalid byte is one more character of the value, not its end.
  const std::string broken = std::string("password=abcdef\xff") + "ghijkl rest";
  EXPECT_EQ(Flatten(StandardScanner().Scan(broken)),
            (std::vector<Want>{{"sensitive_assignment", 0, 22}}));
  const std::string pem =
      std::string("-----BEGIN PRIVATE KEY-----\n\xfe\xff\n-----END PRIVATE KEY-----");
  EXPECT_EQ(Flatten(StandardScanner().Scan(pem)),
            (std::vector<Want>{{"pem_private_key", 0, static_cast<int64_t>(pem.size())}}));
}

TEST(Scan, NullScannerIsStandard) {
  const std::string text = "token=abcdefghijklmnop access_token=abcdefghijklmnop " +
                           std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef");
  const auto standard = Flatten(Level("standard").Scan(text));
  EXPECT_EQ(Flatten(Scan(nullptr, text)), standard);
  EXPECT_EQ(standard.size(), 3u);
}

TEST(Scan, SecretsInLongTextAreAllFound) {
  // Many secrets spread over a long text, so every rule's search resumes
  // many times and the one-pass prefilter sees them all.
  std::string text;
  std::vector<Want> want;
  for (int i = 0; i < 200; ++i) {
    text += "some prose about the build, fn main() { return 0; }\n";
    const std::string key = "AKIAIOSFODNN7EXAMPL" + std::string(1, static_cast<char>('A' + i % 26));
    want.push_back({"aws_access_key", static_cast<int64_t>(text.size()),
                    static_cast<int64_t>(text.size() + key.size())});
    text += key + "\n";
  }
  EXPECT_EQ(Flatten(StandardScanner().Scan(text)), want);
}

// Whatever bytes a text holds, what a reader is shown of it holds no secret
// outside its markers: scanned again, it is clean, at either level. Each
// row is a way the redacted text once read differently from the text.
TEST(Scan, RedactedTextScansClean) {
  const std::vector<RedactedCase>& cases = testing::RedactedTextCases();

  for (const RedactedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Finding> found = StandardScanner().Scan(c.text);
    const std::string shown = Redact(c.text, found);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(Flatten(StandardScanner().Scan(shown)), std::vector<Want>{});
    const std::string strict = Redact(c.text, Level("strict").Scan(c.text));
    EXPECT_EQ(Flatten(Level("strict").Scan(strict)), std::vector<Want>{});
    // A purge can still tell each finding by its rule.
    for (const Finding& f : found) {
      EXPECT_TRUE(SpanHoldsRule(c.text, f.Span, f.RuleID)) << f.RuleID;
    }
  }
}

}  // namespace
}  // namespace strovia::redact
