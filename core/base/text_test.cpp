/*
 * Pins the edge behaviour of the text helpers with GoogleTest: quoting, trimming, case mapping,
 * UTF-8 repair, splitting, and number parsing and layout. The tests share no state and can run in
 * any order. The larger groups are tables of input and expected output walked by one loop, so a
 * new case is just a new row. The rest are direct checks, often paired so that one value sits just
 * inside a limit and the next just outside it.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace strovia::base {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  };
  // Most expected texts are raw strings, so \x00 there means four visible characters, while the
  // same escape in an input is one byte. The input holding a NUL passes its length explicitly,
  // because construction from a plain literal would stop at that NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"bad\xff byte", R"("bad\xff byte")"},
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"line\u2028sep", R"("line\u2028sep")"},        // Zl is not printable
      {"\u00a0", R"("\u00a0")"},                      // no-break space is Zs, not ASCII space
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},  // Cf
      {"\U000E0001", R"("\U000e0001")"},              // Cf beyond the BMP
      {"\U0010FFFF", R"("\U0010ffff")"},              // unassigned
      {"h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
  };
  // Printing the expected text names the failing row, and control bytes already appear escaped in
  // it.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u2003x\u3000\u2029", "x"},
      {"\u0085x\u1680", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},
      {" \xe2\x80", "\xe2\x80"},  // invalid tail stops trimming
      {"\u00e9\u2000", "\u00e9"},
      {"   ", ""},
      {"", ""},
  };
  // The input is printed through Quote because many rows differ only in invisible spaces or
  // invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Case, SimpleUnicodeMapping) {
  // U+0130 becomes a plain i: simple mapping gives one code point for one, whereas full Unicode
  // lower-casing would add a combining dot.
  EXPECT_EQ(ToLower("HeLLo \u00c9T\u00c9 \u0394\u0399\u0391 \u0130"),
            "hello \u00e9t\u00e9 \u03b4\u03b9\u03b1 i");
  EXPECT_EQ(ToUpper("stra\u00dfe \u00e9"), "STRA\u00dfE \u00c9");  // ß has no simple upper case
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");                          // invalid byte kept
  // The accented capital stays as it is, since only A to Z are touched.
  EXPECT_EQ(AsciiLower("\u00c9ABC"), "\u00c9abc");
}

TEST(EqualFold, Cases) {
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("\u00c9t\u00e9", "\u00e9T\u00c9"));
  EXPECT_TRUE(EqualFold("\u212a", "k"));  // Kelvin sign folds to k
  EXPECT_TRUE(EqualFold("\u03c3", "\u03a3"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  // Both bytes decode to U+FFFD, yet they must not compare equal, so comparing decoded values
  // alone is not enough.
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
}

TEST(UTF8, ValidateSanitizeCut) {
  EXPECT_TRUE(ValidUTF8("h\u00e9\U0001F600"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // The literal is split because a hex escape takes every hex digit that follows, so \xfeb would
  // be read as one escape.
  EXPECT_EQ(SanitizeUTF8("a\xff\xfe"
                         "b"),
            "a\ufffd\ufffd"
            "b");
  EXPECT_EQ(SanitizeUTF8("ok \u00e9"), "ok \u00e9");

  // The characters start at bytes 0, 1 and 3. A limit of 2 falls inside the second one and backs
  // up to 1; a limit of 5 falls inside the third and backs up to 3.
  const std::string s = "a\u00e9\u4e16";  // 1 + 2 + 3 bytes
  EXPECT_EQ(CutUTF8(s, 0), "");
  EXPECT_EQ(CutUTF8(s, 2), "a");
  EXPECT_EQ(CutUTF8(s, 3), "a\u00e9");
  EXPECT_EQ(CutUTF8(s, 5), "a\u00e9");
  EXPECT_EQ(CutUTF8(s, 6), s);
  EXPECT_EQ(TruncateRunes(s, 2), "a\u00e9");
  EXPECT_EQ(TruncateRunes(s, 10), s);
  EXPECT_EQ(RuneCount(s), 3u);
  EXPECT_EQ(RuneCount("\xff\xff"), 2u);

  std::string out;
  AppendRune(out, 0xD800);  // a surrogate cannot be encoded
  EXPECT_EQ(out, "\ufffd");
}

TEST(Strings, SplitFieldsReplace) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string_view>{"a", "b", "", "c"}));
  // Splitting empty text gives one empty part, unlike Fields, which gives no parts for blank text.
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
  // An empty separator splits between code points, not bytes.
  EXPECT_EQ(Split("a\u00e9", ""), (std::vector<std::string_view>{"a", "\u00e9"}));
  EXPECT_EQ(Fields("  a \u3000b\tc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  EXPECT_EQ(ReplaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

TEST(Numbers, ParseNeverOverflows) {
  EXPECT_EQ(ParseInt("-42"), -42);
  EXPECT_EQ(ParseInt("+7"), 7);
  EXPECT_EQ(ParseInt("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseInt("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseInt(""), std::nullopt);
  EXPECT_EQ(ParseInt("12a"), std::nullopt);
  EXPECT_EQ(ParseInt("+-1"), std::nullopt);
  EXPECT_EQ(ParseInt(" 1"), std::nullopt);
  EXPECT_EQ(ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("-1"), std::nullopt);

  EXPECT_EQ(ParseFloat("1.5e3"), 1500.0);
  EXPECT_EQ(ParseFloat("+.5"), 0.5);
  // Underflow rounds to zero and still counts as a value; only overflow, as in the next check,
  // gives none.
  EXPECT_EQ(ParseFloat("1e-400"), 0.0);
  EXPECT_EQ(ParseFloat("1e400"), std::nullopt);
  EXPECT_EQ(ParseFloat("inf"), std::nullopt);
  EXPECT_EQ(ParseFloat("NaN"), std::nullopt);
  EXPECT_EQ(ParseFloat("1.0x"), std::nullopt);

  EXPECT_EQ(FloatToInt(-3.9), -3);
  // Minus 2^63 is exactly representable as a double and is the lowest int64, so it converts. Plus
  // 2^63 is one past the highest and does not.
  EXPECT_EQ(FloatToInt(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(FloatToInt(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(FloatToInt(std::nan("")), std::nullopt);
  EXPECT_EQ(FloatToInt(-std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(Numbers, FloatLayouts) {
  struct Case {
    double d;
    const char* g;
    const char* positional;
    const char* json;
  };
  // The rows straddle the switch points: 123456 and 1e6 for the general layout, 1e20 and 1e21 for
  // JSON. Negative zero keeps its sign in each layout.
  const Case cases[] = {
      {0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {1, "1", "1", "1"},
      {0.1, "0.1", "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {123456, "123456", "123456", "123456"},
      {1e6, "1e+06", "1000000", "1000000"},
      {1731234567890, "1.73123456789e+12", "1731234567890", "1731234567890"},
      {1e20, "1e+20", "100000000000000000000", "100000000000000000000"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "0.00001"},
      {1e-7, "1e-07", "0.0000001", "1e-7"},
      {1.5e-10, "1.5e-10", "0.00000000015", "1.5e-10"},
      {1.2345678901234567e300, "1.2345678901234567e+300", nullptr, "1.2345678901234567e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf", "+Inf", "+Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.d), c.g);
    // A null entry skips the positional check for the value whose digits would run to hundreds of
    // characters.
    if (c.positional != nullptr) {
      EXPECT_EQ(FormatFloatPositional(c.d), c.positional);
    }
    EXPECT_EQ(FormatFloatJSON(c.d), c.json);
  }
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
}

TEST(IsPrint, Categories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint(0x00e9));
  EXPECT_TRUE(IsPrint(0x0301));   // combining mark
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_FALSE(IsPrint(0x7f));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  // One past U+10FFFF, the last Unicode code point.
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace strovia::base
