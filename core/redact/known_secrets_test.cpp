#include "core/redact/known_secrets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/redact/rules.h"
#include "core/redact/table_text.h"

namespace strovia::redact {
namespace {

constexpr char kRule[] = "labeled_secret";
const std::string kMarker = "[REDACTED:labeled_secret]";

// A finding of `rule` over [from, to) of a text.
std::vector<Finding> FindingAt(size_t from, size_t to, std::string rule = kRule) {
  return {{std::move(rule), "high", {static_cast<int64_t>(from), static_cast<int64_t>(to)}}};
}

std::string Percent(std::string_view value, bool every) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!every && u < 0x80 && std::isalnum(u) != 0) {
      out.push_back(c);
      continue;
    }
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 0xF];
  }
  return out;
}

// Each character beyond ASCII (and the quote, backslash and ampersand) as `escape`
// writes its code point.
std::string Escaped(std::string_view value, const std::function<std::string(char32_t)>& escape) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    const base::Rune r = base::DecodeRune(value, i);
    if (r.value >= 0x80 || r.value == '"' || r.value == '\\' || r.value == '&') {
      out += escape(r.value);
    } else {
      out.push_back(value[i]);
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

struct Kind {
  std::string name;
  std::string value;
  // Made of words: found on token boundaries only. Random: anywhere.
  bool words;
  bool ascii = true;
};

// How the session writes the value the first time, where the scanner
// finds it: the finding's span as the rules give it.
struct First {
  std::string name;
  std::string before, after;  // the text around the value
  size_t span_from;           // where the finding starts in `before`
};

// How the session repeats it: the text before, the value as written there
// (escaped, encoded, wrapped, cut or glued), the text after.
struct Repeat {
  std::string name;
  std::function<std::string(const std::string&)> form;
  std::string before, after;
  // Hidden for a value made of words; a random one is hidden by every form.
  bool words_hidden = true;
  bool ascii_only = false;  // the form is of ASCII values only
  size_t least = 0;         // the form needs a value at least this long
  bool random_only = false;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"a password of words and digits", "Spring2024", true},
      {"a phrase", "Autumn Leaves Falling", true},
      {"words run together", "BananaBread42", true},
      {"random with a mark", "xQz4!Marram-Tusk71", false},
      {"random with a hash", "Nk6#Corvina-Plume38", false},
      {"a generated token", "Qz7vKp2LmX9wRt4bNc8dYh3fJs6g", false},
      {"letters beyond ASCII", "Jelsz\xc3\xb3-K\xc5\x91ris#2024", false, false},
      {"a quote and a backslash", "Ab\"c-Delta9\\Vx", false},
  };
  return kinds;
}

const std::vector<First>& Firsts() {
  static const std::vector<First> firsts = {
      {"the value alone", "the admin password is ", ", keep it", 22},
      {"after an environment variable", "export PGPASSWORD=", "", 7},
      {"after MYSQL_PWD", "MYSQL_PWD=", " mysql -h db", 0},
      {"with a key word and a quote", "password = '", "'", 0},
      {"in a JSON object", R"({"dbPassword": ")", R"("})", 16},
  };
  return firsts;
}

const std::vector<Repeat>& Repeats() {
  static const std::vector<Repeat> repeats = {
      {"bare", [](const std::string& v) { return v; }, "the admin login ", " is rejected"},
      {"at a sentence's end", [](const std::string& v) { return v; }, "connected with ", "."},
      {"quoted", [](const std::string& v) { return v; }, "try '", "' again"},
      {"glued after", [](const std::string& v) { return v; }, "pw:", "abc", false},
      {"glued before", [](const std::string& v) { return v; }, "see x", " now", false},
      {"URL-escaped", [](const std::string& v) { return Percent(v, false); },
       "GET /login?pw=", " HTTP/1.1"},
      {"JSON-escaped",
       [](const std::string& v) {
         return Escaped(v, [](char32_t r) {
           if (r == '"' || r == '\\') return "\\" + std::string(1, static_cast<char>(r));
           return fmt::format("\\u{:04x}", static_cast<int>(r));
         });
       },
       R"({"note": ")", R"("})"},
      {"HTML decimal references",
       [](const std::string& v) {
         return Escaped(v, [](char32_t r) { return fmt::format("&#{};", static_cast<int>(r)); });
       },
       "<td>", "</td>"},
      {"HTML hex references",
       [](const std::string& v) {
         return Escaped(v, [](char32_t r) { return fmt::format("&#x{:x};", static_cast<int>(r)); });
       },
       "<td>", "</td>"},
      {"inside base64", [](const std::string& v) { return base::Base64Encode("ci:" + v); },
       "Authorization: Basic ", " sent"},
      {"hard-wrapped",
       [](const std::string& v) {
         const size_t cut = v.size() / 2;
         return v.substr(0, cut) + "\n    " + v.substr(cut);
       },
       "token ", " done", true, true, 12},
      {"cut short", [](const std::string& v) { return v.substr(0, 12); }, "using ",
       "... for the upload", false, true, 14, true},
  };
  return repeats;
}

// A value found once is hidden wherever the session repeats it: every way
// the scanner may first find it, crossed with every way a session writes
// it again, for values of words (on token boundaries only) and random ones
// (glued to other text too).
TEST(KnownSecrets, AFoundValueIsHiddenWhereverItIsRepeated) {
  for (const Kind& kind : Kinds()) {
    for (const First& first : Firsts()) {
      const std::string text = first.before + kind.value + first.after;
      KnownSecrets known;
      known.Add(text, FindingAt(first.span_from, first.before.size() + kind.value.size()));
      for (const Repeat& r : Repeats()) {
        if ((r.ascii_only && !kind.ascii) || kind.value.size() < r.least ||
            (r.random_only && kind.words)) {
          continue;
        }
        SCOPED_TRACE(kind.name + ", " + first.name + ", repeated " + r.name);
        const std::string repeat = r.before + r.form(kind.value) + r.after;
        const std::string want =
            kind.words && !r.words_hidden ? repeat : r.before + kMarker + r.after;
        EXPECT_EQ(known.RedactRepeats(repeat), want);
      }
    }
  }
}

// A value found once is no value of the session where it is too short to
// be told from ordinary text, a placeholder, or a name in code: none of
// these is hidden elsewhere.
TEST(KnownSecrets, WhatIsNoValueIsNeverSpread) {
  const struct {
    std::string name, found, elsewhere;
  } cases[] = {
      {"a PIN of four digits", "4821", "line 4821 of the log"},
      {"a short word", "abc12", "abc12 is a build"},
      {"a placeholder", "changeme", "set it to changeme first"},
      {"a template", "${DB_PASSWORD}", "echo ${DB_PASSWORD}"},
      {"a stand-in", "your-api-key-here", "replace your-api-key-here"},
      {"a member path", "this.currToken", "var x = this.currToken;"},
      {"a setting's path", "settings.SECRET_KEY", "return settings.SECRET_KEY"},
      {"a pointer's member", "cfg->password", "use(cfg->password)"},
      {"a call", "os.environ['PW']", "pw = os.environ['PW']"},
      {"a name that ends its statement", "apiKeyValue;", "env[k] = apiKeyValue; use(apiKeyValue)"},
      {"a call that ends its statement", "utf8_to_utf16_dup(v);", "host = utf8_to_utf16_dup(v);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KnownSecrets known;
    known.Add(c.found, FindingAt(0, c.found.size()));
    EXPECT_TRUE(known.empty());
    EXPECT_EQ(known.RedactRepeats(c.elsewhere), c.elsewhere);
  }
  // A value made of words is another value inside a longer word.
  KnownSecrets known;
  known.Add("lighthouse", FindingAt(0, 10));
  EXPECT_EQ(known.RedactRepeats("the lighthouses and lighthouse-keeper, lighthouse."),
            "the lighthouses and " + kMarker + "-keeper, " + kMarker + ".");
}

TEST(KnownSecrets, ValuesOfAFindingLeaveItsNameOut) {
  const struct {
    std::string found;
    std::vector<std::string> want;
  } cases[] = {
      {"PGPASSWORD=Spring2024", {"Spring2024"}},
      {"MYSQL_PWD=Kestrel#lake42", {"Kestrel#lake42"}},
      {"password = 'Autumn Leaves", {"Autumn Leaves"}},
      {"db_password: \"BananaBread42", {"BananaBread42"}},
      // A head that may be the value's own (an id before a colon) keeps
      // the whole as well.
      {"xQz4k9:Marram-Tusk71", {"Marram-Tusk71", "xQz4k9:Marram-Tusk71"}},
      {"Qz7vKp2LmX9wRt4bNc8d==", {"Qz7vKp2LmX9wRt4bNc8d=="}},
      {"TOKEN=abc", {}},
      {"pin: 1234", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    const std::vector<std::string_view> got = KnownSecrets::ValuesOf(c.found);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
}

// A random value that ends its line where it was written may have been
// wrapped there: the short run that alone makes the next line is its rest.
TEST(KnownSecrets, TheRestOfAWrappedValueIsHiddenWithIt) {
  const std::string head = "Qz7vKp2LmX9wRt4bNc8dYh3fJs6gT5a";  // as the scanner found it
  KnownSecrets known;
  known.Add(head, FindingAt(0, head.size()));
  const struct {
    std::string name, text, want;
  } cases[] = {
      {"seven characters on the next line", "API_KEY=" + head + "\nxK9mQ2v\nnext line",
       "API_KEY=" + kMarker + "\nnext line"},
      {"indented, at the end", "  " + head + "\r\n  xK9mQ2v", "  " + kMarker},
      {"a word on the next line is text", head + "\ndone\n", kMarker + "\ndone\n"},
      {"a line that goes on is text", head + "\nxK9mQ2v and more", kMarker + "\nxK9mQ2v and more"},
      {"no line end", head + " xK9mQ2v", kMarker + " xK9mQ2v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known.RedactRepeats(c.text), c.want);
  }
}

TEST(KnownSecrets, RepeatsOfAScannedValueKeepItsRule) {
  KnownSecrets known;
  known.AddScanned("export API_TOKEN=Qz7vKp2LmX9wRt4bNc8dYh3fJs6g");
  ASSERT_FALSE(known.empty());
  EXPECT_TRUE(known.HeldBy("sent Qz7vKp2LmX9wRt4bNc8dYh3fJs6g twice"));
  EXPECT_FALSE(known.HeldBy("sent nothing"));
  const std::string text = "Qz7vKp2LmX9wRt4bNc8dYh3fJs6g and AKIAQX7T3MZP5LW2RB4K";
  const std::vector<Finding> got = known.With(text, StandardScanner().Scan(text));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Span.Start, 0);
  EXPECT_EQ(got[0].Span.End, 28);
  EXPECT_EQ(got[1].RuleID, "aws_access_key");
  // The scanner's own findings are kept with the known ones.
  EXPECT_EQ(known.Redact(text).find("AKIA"), std::string::npos);
  // Nothing known: as the scanner alone.
  const KnownSecrets none;
  EXPECT_EQ(none.Redact(text), RedactStandard(text));
}

// The version follows the tables: every rule's id and pattern and every
// level's settings are in the text it is the digest of, so a change to any
// of them is a new version.
TEST(RuleTableVersion, IsADigestOfEveryRule) {
  const std::string_view text = internal::DecisionTablesText();
  for (const internal::Rule* r : internal::AllRules()) {
    SCOPED_TRACE(std::string(r->id));
    EXPECT_NE(text.find("id=" + std::string(r->id)), std::string_view::npos);
    EXPECT_NE(text.find("pattern=" + r->pattern), std::string_view::npos);
    if (!r->needles.empty()) {
      EXPECT_NE(text.find("needles=" + std::string(r->needles)), std::string_view::npos);
    }
  }
  EXPECT_NE(text.find("entropy_threshold=4.2"), std::string_view::npos) << text;
  EXPECT_NE(text.find("entropy_threshold=3.7"), std::string_view::npos) << text;

  const std::string_view version = RuleTableVersion();
  ASSERT_EQ(version.size(), 16u);
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string_view::npos) << version;
  EXPECT_EQ(RuleTableVersion().data(), version.data());  // computed once
}

}  // namespace
}  // namespace strovia::redact
