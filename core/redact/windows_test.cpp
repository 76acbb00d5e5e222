#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/redact/corpus_testing.h"
#include "core/redact/rules.h"
#include "core/redact/value_families_testing.h"
#include "core/redact/windows_testing.h"

namespace strovia::redact::internal {
namespace {

// The rules read in stretches of a text rather than whole.
std::vector<const Rule*> WindowedRules() {
  std::vector<const Rule*> out;
  for (const Rule* r : AllRules()) {
    if (StretchesToRead(*r, "").has_value()) out.push_back(r);
  }
  return out;
}

const std::string kJWT =
    "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJ3aWRnZXRzIiwiZXhwIjoxOTAwMDAwMDAwfQ."
    "Q2FyZG9vbk1hcGxlVHJlZTQ3X3NpZ25hdHVyZQ";
const std::string kHexKey = "5f0c2a9e7b41d3e8a6c09f12b7e4d5a3-1c9e0b7a-6d2f4e81";

}  // namespace
}  // namespace strovia::redact::internal

namespace strovia::redact::testing {

const std::vector<EdgeCase>& EdgeCases() {
  using internal::kHexKey;
  using internal::kJWT;
  static const std::vector<EdgeCase> cases = {
      {"token alone", kJWT, true},
      {"shortest token",
       "x=" + std::string(20, 'a') + "." + std::string(20, 'B') + "." + std::string(19, 'c') + "9",
       true},
      {"token at the end", "Authorization header was " + kJWT, true},
      {"token then a line", kJWT + "\nnext line", true},
      {"token inside a longer run", "-----." + kJWT + ".-----", true},
      {"token after a dotted name", "a.b.c " + kJWT + " x.y", true},
      {"two tokens on one line", kJWT + " " + kJWT, true},
      {"dotted names only", std::string(70, 'a') + "." + std::string(70, 'b'), false},
      {"a line of hyphens", std::string(120, '-') + "\n" + std::string(80, '.'), false},
      {"hex key alone", kHexKey, true},
      {"hex key at line ends", "key\n" + kHexKey + "\n" + kHexKey, true},
      {"hex key in a hyphen run", "--" + kHexKey + "--", true},
      {"hex key after a word", "value:" + kHexKey + ";", true},
      {"hex digits and hyphens", std::string(60, 'f') + "-" + std::string(60, '-'), false},
      {"pgpass line", "db.example.net:5432:sales:report_user:Tq8vLx2mWp9z", true},
      {"pgpass lines with CR LF", "x\r\nh1:5432:*:u1:Kp3mWq9xRt\r\nh2:*:db:u2:Zr7nVb2cLe\r\n",
       true},
      {"pgpass line echoed", "echo 'pg.local:5433:app:svc:Hn4tXq8wPz' >> ~/.pgpass", true},
      {"pgpass escaped colon", "h:5432:d:u:Ab\\:9xQ7mKz2\nrest", true},
      {"scoped names", "std::chrono::duration<int>::rep a::b::c::d", false},
      {"pair at the start", "admin / Vx9q!Lm2Rt#k", true},
      {"pair after a line feed", "accounts:\nadmin / Vx9q!Lm2Rt#k\n", true},
      {"pair after CR LF", "accounts:\r\nroot\t/\tW7#pLq2!zXc9\r\nmore", true},
      {"pair in parentheses", "(deploy / Hq3$Xw8!mZp2)", true},
      {"pair at the end", "login with ops@example.org / Bn5%Kr8@Yt2q", true},
      {"two pairs on one line", "a1 / Vx9q!Lm2Rt#k, b2 / Hq3$Xw8!mZp2", true},
      {"division in code", "x = a / b;\ny = (c + d) / 2;\n/* n / 8 */", false},
      // Rules of one line, read in the lines that hold their literals.
      {"env assignment", "export PATH=/bin\nDB_PASSWORD=Xk8#mQ2vLp9z\n", true},
      {"quoted key", "{\n  \"dbPassword\": \"Hv7$kq2Lm9xZ\",\n  \"port\": 5432\n}", true},
      {"URL password", "url:\r\n  postgres://app:Wq8#nZ2vLp@db.local/x\r\n", true},
      {"quoted passphrase", "x: 1\n'adminPwd': 'Lq7#vB2nXz9k'\n", true},
      {"XML element", "<cfg>\n<password>Rt5%bN8qLm2x</password>\n</cfg>", true},
      {"XML key and value", "<add key=\"SmtpPassword\" value=\"Pz4!kW9qLm2v\"/>", true},
      {"typed assignment", "let x = 1;\nconst apiToken: string = \"Gk3@vN8qXz2m\";", true},
      {"app password at a line end", "smtp_password = abcd efgh ijkl mnop\nnext", true},
      {"app password at the end", "smtp_password = abcd efgh ijkl mnop", true},
      // Rules of one line whose literals the corpus does not meet.
      {"mailgun key", "MAILGUN_KEY\nkey-9f3kq7zm2x8w4v6p1t5r0y7u3e2n8b6c", true},
      {"echoed to sudo", "cd /srv\necho 'Ptr8#kVn2qLz' | sudo -S apt update", true},
      {"set password", "SET PASSWORD FOR 'app'@'%' = 'Qw7!zKp3Lm9v';\n", true},
      {"Go DSN", "dsn := \"root:Zx8#kq2Lm9vT@tcp(127.0.0.1:3306)/shop\"", true},
      {"redis directive", "port 6379\r\nrequirepass Hn4tXq8wPz2Lk9\r\n", true},
      {"squid peer", "cache_peer proxy.example.net parent 3128 0 no-query login=squid:Vb7#nQ2xLp9k",
       true},
      {"PHP define", "<?php\ndefine('DB_PASSWORD', 'Kp3#mWq9xRt7');", true},
      {"table row", "| name | value |\n| db_password | Rt5%bN8qLm2x |\n", true},
      {"label in French", "Note : le mot de passe est Xk8#mQ2vLp9z", true},
      {"label in capitals of another script", "ПАРОЛЬ: Хк8мQ2vLp9z\n", true},
      {"htpasswd line", "deploy:$apr1$Qx7kLm2v$Zr8nVb2cLe4Kp3mWq9xRt1\n", true},
      {"basic auth call", "r = get(url, auth=HTTPBasicAuth(\"admin\", \"Hv7$kq2Lm9xZ\"))", true},
      // Read in the lines that hold both a literal and "=>".
      {"arrow pair", "$cfg = [\n  'db_password' => 'Kq7#vB2nXz9k',\n];", true},
      {"arrow pair first", "'api_key'=>\"Zr8nVb2cLe4K\"\nnext => 1", true},
      {"arrow and word on other lines", "'db_password'\n=> 'Kq7#vB2nXz9k' => x", false},
  };
  return cases;
}

}  // namespace strovia::redact::testing

namespace strovia::redact::internal {
namespace {

using testing::EdgeCase;
using testing::EdgeCases;

// The labelled corpus's texts, each also after a line and before one, and
// with CR LF line ends: the rules read line by line meet their matches at
// a line's start and end.
std::vector<std::string> CorpusTexts() {
  std::vector<std::string> texts;
  for (const testing::CorpusEntry& e : testing::Corpus())
    texts.push_back(testing::Unmark(e.text).text);
  for (const testing::ValueFamily& f : testing::ValueFamilies()) {
    for (const std::string& t : f.finds) texts.push_back(testing::Unmark(t).text);
    for (const std::string& t : f.leaves) texts.push_back(t);
  }
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    out.push_back(text);
    out.push_back("first line\n" + text + "\nlast line");
    std::string crlf;
    for (char c : "first\n" + text + "\n") {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    out.push_back(crlf);
  }
  return out;
}

TEST(RuleWindows, FindWhatTheWholeTextReadingFinds) {
  const std::vector<const Rule*> rules = WindowedRules();
  ASSERT_FALSE(rules.empty());
  std::vector<size_t> found(rules.size(), 0);
  for (const EdgeCase& c : EdgeCases()) {
    SCOPED_TRACE(c.name);
    size_t any = 0;
    for (size_t k = 0; k < rules.size(); ++k) {
      SCOPED_TRACE(rules[k]->pattern);
      const auto whole = FindAll(*rules[k], c.text);
      EXPECT_EQ(FindInWindows(*rules[k], c.text), whole);
      found[k] += whole.size();
      any += whole.size();
    }
    EXPECT_EQ(any > 0, c.finds);
  }
  for (const std::string& text : CorpusTexts()) {
    SCOPED_TRACE(text);
    for (size_t k = 0; k < rules.size(); ++k) {
      SCOPED_TRACE(rules[k]->pattern);
      const auto whole = FindAll(*rules[k], text);
      EXPECT_EQ(FindInWindows(*rules[k], text), whole);
      found[k] += whole.size();
    }
  }
  // Each windowed rule is met by some case, so the comparisons above read
  // matches and not only their absence.
  for (size_t k = 0; k < rules.size(); ++k) EXPECT_GT(found[k], 0u) << rules[k]->pattern;
}

// Every case at every place among lines that make stretches of their own:
// the windows of the case must still hold its matches whole.
TEST(RuleWindows, HoldEveryMatchAmongOtherStretches) {
  const std::vector<std::string> fillers = {
      "x = a / b;", "std::a::b::c::d", std::string(64, '-'), "h:1:d:u", "", "\r"};
  for (const EdgeCase& c : EdgeCases()) {
    if (!c.finds) continue;
    SCOPED_TRACE(c.name);
    for (size_t before = 0; before < fillers.size(); ++before) {
      for (size_t after = 0; after < fillers.size(); ++after) {
        const std::string text = fillers[before] + "\n" + c.text + "\n" + fillers[after];
        for (const Rule* r : WindowedRules()) {
          EXPECT_EQ(FindInWindows(*r, text), FindAll(*r, text)) << r->pattern << "\n" << text;
        }
      }
    }
  }
}

// Every literal wherever it ends, read without regard to case in any
// script, each named once per line, with the line it ends in.
TEST(LiteralFinder, FindsEveryLiteralInItsLine) {
  const LiteralFinder finder({"password", "пароль", "key", "ab", "b\nc"});
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<int, size_t>> hits;  // literal, where its line starts
  };
  const std::vector<Case> cases = {
      {"nothing", "no such words here", {}},
      {"capitals", "x\nPASSWORD=1", {{0, 2}}},
      {"capitals of another script", "ПАРОЛЬ", {{1, 0}}},
      {"the long s and the Kelvin sign", "pa\u017f\u017fword \u212Aey", {{0, 0}, {2, 0}}},
      {"once per line, again on the next", "abab\nab", {{3, 0}, {3, 5}}},
      {"overlapping", "passwordkey", {{0, 0}, {2, 0}}},
      {"inside a longer word", "keyboard", {{2, 0}}},
      {"across a line feed: the line it ends in", "ab\ncd", {{3, 0}, {4, 3}}},
      {"a byte that is no character breaks a word", "pass\xffword key", {{2, 0}}},
      {"a character cut short", "\xd0key", {{2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, size_t>> got;
    for (const LiteralFinder::Hit& h : finder.Find(c.text)) got.emplace_back(h.literal, h.line);
    EXPECT_EQ(got, c.hits);
  }
}

// A text long enough to be read in parts side by side finds what a plain
// search of its folded form finds, wherever the parts meet, on the text as
// it stands and on one whose folding changes its length.
TEST(LiteralFinder, ReadsLongTextsInPartsAsOneReading) {
  const std::vector<std::string> literals = {"password", "пароль", "key", "ab", "b\nc", "sword"};
  const LiteralFinder finder(literals);
  size_t longest = 0;
  for (const std::string& l : literals) longest = std::max(longest, l.size());
  struct Piece {
    std::string text, folded;
  };
  const std::vector<Piece> ascii = {
      {"password", "password"},
      {"PassWord", "password"},
      {"KEY", "key"},
      {"ab", "ab"},
      {"\n", "\n"},
      {" ", " "},
      {"b", "b"},
      {"c", "c"},
      {"pass", "pass"},
      {"word", "word"},
      {"x", "x"},
      {"\u65e5", "\u65e5"},
  };
  std::vector<Piece> folding(ascii.begin(), ascii.end());
  folding.push_back({"pa\u017fsword", "password"});
  folding.push_back({"\u212Aey", "key"});
  folding.push_back({"\u041f\u0410\u0420\u041e\u041b\u042c", "пароль"});
  const std::vector<Piece>* const readings[] = {&ascii, &folding};
  for (const std::vector<Piece>* pieces : readings) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      std::mt19937 rng(seed);
      std::string text, folded;
      while (text.size() < 600 + 100 * seed) {
        const Piece& p = (*pieces)[rng() % pieces->size()];
        text += p.text;
        folded += p.folded;
      }
      // Every literal once per line, in the order they end, the longer
      // first where two end together.
      std::vector<size_t> line_starts = {0};
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') line_starts.push_back(i + 1);
      }
      std::vector<std::pair<int, size_t>> want;
      std::set<std::pair<size_t, size_t>> named;
      size_t line = 0;
      for (size_t end = 1; end <= folded.size(); ++end) {
        if (end >= 2 && folded[end - 2] == '\n') ++line;
        for (size_t length = longest; length > 0; --length) {
          for (size_t i = 0; i < literals.size(); ++i) {
            if (literals[i].size() != length || end < length) continue;
            if (folded.compare(end - length, length, literals[i]) != 0) continue;
            if (named.insert({i, line}).second) {
              want.emplace_back(static_cast<int>(i), line_starts[line]);
            }
          }
        }
      }
      std::vector<std::pair<int, size_t>> got;
      for (const LiteralFinder::Hit& h : finder.Find(text)) got.emplace_back(h.literal, h.line);
      EXPECT_EQ(got, want) << text;
    }
  }
}

// Every run of the entropy rule's class at least the length asked for, and
// no other, wherever it stands among the blocks the text is read in; bytes
// next to the class ("," "." "@" "[") end a run.
TEST(TokenRuns, FindEveryRunLongEnough) {
  const std::string kClass = "aZ09_/+=-xQ";
  for (size_t min : {24, 32, 40, 47, 50, 62, 63}) {
    for (size_t length : {min - 1, min, min + 1, size_t{47}, size_t{100}}) {
      for (size_t at = 0; at < 40; ++at) {
        std::string run;
        for (size_t k = 0; k < length; ++k) run += kClass[k % kClass.size()];
        const std::string text = std::string(at, ' ') + run + " tail";
        const Stretches want = length >= min ? Stretches{{at, at + length}} : Stretches{};
        EXPECT_EQ(TokenRuns(text, min), want) << min << " " << length << " " << at;
      }
    }
    for (char stop : {',', '.', '@', '[', '\n'}) {
      const std::string half(min - 1 - min / 2, 'a');
      const std::string text = "x " + half + stop + std::string(min / 2, 'b') + " y";
      EXPECT_EQ(TokenRuns(text, min), Stretches{}) << min << " " << stop;
    }
  }
}

// The form of a pattern that literals are derived from, and that the rules
// of the standard profile match with, matches what the pattern matches,
// where it matches it, with each group of the pattern's own where the
// pattern has it, over texts that every rule meets; and its alternatives
// are kept whole.
TEST(WholeAlternatives, MatchWhatThePatternMatches) {
  EXPECT_EQ(WithWholeAlternatives("m(?:dp|ot)"), "(m((dp)|(ot)))");
  EXPECT_EQ(WithWholeAlternatives("a|(?i:b)|[(|)]\\(x\\)"), "(a)|((?i:(b)))|([(|)]\\(x\\))");
  EXPECT_EQ(WithWholeAlternatives("(?m)^(?P<k>[[:alpha:]]+)$"), "((?m)^(?P<k>([[:alpha:]]+))$)");
  EXPECT_EQ(WithWholeAlternatives("x(?i)a|b"), "(x(?i)a)|((?i)b)");
  std::vector<int> groups;
  EXPECT_EQ(WithWholeAlternatives("(a)|(?:b(c))|(?P<n>d)", &groups),
            "(((a)))|(((b((c)))))|((?P<n>(d)))");
  EXPECT_EQ(groups, (std::vector<int>{0, 2, 7, 10}));
  std::vector<std::string> texts = CorpusTexts();
  for (const EdgeCase& c : EdgeCases()) texts.push_back(c.text);
  for (const Rule* r : AllRules()) {
    SCOPED_TRACE(r->pattern);
    const RE2 plain(r->pattern, PatternOptions());
    ASSERT_TRUE(plain.ok()) << plain.error();
    std::vector<int> own;
    const RE2 whole(WithWholeAlternatives(r->pattern, &own), PatternOptions());
    ASSERT_TRUE(whole.ok()) << whole.error();
    ASSERT_EQ(own.size(), static_cast<size_t>(plain.NumberOfCapturingGroups() + 1));
    // The copy a rule matches with has the pattern's groups where `own` says.
    ASSERT_EQ(r->groups().size(), own.size());
    const RE2* forms[] = {&whole, &r->re()};
    for (const std::string& text : texts) {
      std::vector<re2::StringPiece> a(own.size());
      const bool found =
          plain.Match(text, 0, text.size(), RE2::UNANCHORED, a.data(), static_cast<int>(a.size()));
      for (size_t f = 0; f < 2; ++f) {
        const std::vector<int>& at = f == 0 ? own : r->groups();
        std::vector<re2::StringPiece> b(
            static_cast<size_t>(forms[f]->NumberOfCapturingGroups() + 1));
        ASSERT_EQ(found, forms[f]->Match(text, 0, text.size(), RE2::UNANCHORED, b.data(),
                                         static_cast<int>(b.size())))
            << text;
        if (!found) continue;
        for (size_t g = 0; g < own.size(); ++g) {
          const re2::StringPiece& x = a[g];
          const re2::StringPiece& y = b[static_cast<size_t>(at[g])];
          EXPECT_EQ(x.data(), y.data()) << g << " " << text;
          EXPECT_EQ(x.size(), y.size()) << g << " " << text;
        }
      }
    }
  }
}

// A scan reads the rules of one line by literals derived from their
// patterns; line_literals.inc holds them for the patterns as they stand, so
// that no process derives them again. Each rule's row there says what
// LiteralsOf derives, and the file is what this test writes (with
// STROVIA_UPDATE_LINE_LITERALS=1 in the environment).
TEST(LineLiterals, TheGeneratedTableHoldsWhatThePatternsGive) {
  const std::string path = std::string(STROVIA_SOURCE_DIR) + "/core/redact/line_literals.inc";
  std::string text =
      "// Generated by windows_test.cpp (STROVIA_UPDATE_LINE_LITERALS=1); do not edit.\n"
      "// Each rule of one line: the digest of its pattern, and its literals, each\n"
      "// ended by \\037.\n";
  std::set<uint64_t> written;
  size_t rules = 0;
  for (const Rule* r : AllRules()) {
    if (!OfOneLine(*r)) continue;
    ++rules;
    const std::vector<std::string> literals = LiteralsOf(*r);
    EXPECT_EQ(GeneratedLineLiterals(*r), literals) << r->pattern;
    if (!written.insert(PatternDigest(r->pattern)).second) continue;
    std::string row = fmt::format("{{0x{:016x}ull, \"", PatternDigest(r->pattern));
    for (const std::string& l : literals) {
      for (const char c : l) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          row += '\\';
          row += c;
        } else if (u < 0x20 || u == 0x7f) {
          row += fmt::format("\\{:03o}", u);
        } else {
          row += c;
        }
      }
      row += "\\037";
    }
    text += row + "\"},\n";
  }
  EXPECT_GT(rules, 20u);
  if (const char* update = std::getenv("STROVIA_UPDATE_LINE_LITERALS"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, text) << "write it again with STROVIA_UPDATE_LINE_LITERALS=1";
}

}  // namespace
}  // namespace strovia::redact::internal
