/*
 * Checks the reader from the outside, by parsing short texts and comparing the values or errors
 * that come back. Most tests run a table of cases in a loop, with SCOPED_TRACE naming the case
 * that failed. Together they fix what callers depend on: how bad text is repaired, how incomplete
 * input differs from a syntax error, and which byte an error points at. They also cover lookup
 * among duplicate keys and how long a Value lives when its Document is moved or reused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/json/value.h"

namespace strovia::json {
namespace {

// A failed parse is recorded without ending the test. The empty Document returned then has an
// absent root, so later checks fail normally and nothing reads a missing result.
Document MustParse(std::string_view text) {
  base::Result<Document> doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : Document();
}

TEST(Parse, StringsDecodeEscapesAndRepairBadText) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // Some literals are split because a hex escape in C++ takes as many hex digits as follow: "\xFF"
  // directly before "b" would be read as one number. With SSE2, the 40 x's put the escape inside
  // the third 16-byte block, while the byte after 33 x's is found by the byte loop, as too little
  // input is left for a block.
  const Case cases[] = {
      {"plain", R"("hello")", "hello"},
      {"simple escapes", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800")", "\xEF\xBF\xBD"},
      {"lone low surrogate", R"("x\udc00y")", "x\xEF\xBF\xBDy"},
      {"high surrogate then letter escape", R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"two high surrogates", R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"invalid byte",
       "\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"overlong encoding, one replacement per byte", "\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence",
       "\"\xE2\x82"
       "a\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid multibyte kept", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"long text with late escape",
       "\"" + std::string(40, 'x') + "\\n" + std::string(20, 'y') + "\"",
       std::string(40, 'x') + "\n" + std::string(20, 'y')},
      {"long text with late bad byte", "\"" + std::string(33, 'x') + "\xFE\"",
       std::string(33, 'x') + "\xEF\xBF\xBD"},
  };
  // String() may return a view into the Document, so doc is a named variable that outlives both
  // checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = MustParse(c.input);
    EXPECT_EQ(doc.root().kind(), Kind::kString);
    EXPECT_EQ(doc.root().String(), c.want);
  }
}

TEST(Parse, ErrorsTellIncompleteInputFromSyntaxErrors) {
  struct Case {
    std::string input;
    // Zero is free to act as a marker, because real offsets start at 1.
    int64_t offset;  // 0: incomplete input
  };
  // Several cases are pairs that differ in how they stop: "[1." runs out of input, while "[1.]"
  // meets a bracket where a digit is due and fails at byte 4. In {"a":1] the wrong bracket is the
  // seventh byte.
  const Case cases[] = {
      {"", 0},          {"  \n", 0},       {R"({"a":)", 0}, {R"({"a":1)", 0}, {R"({"a":1,)", 0},
      {R"([1,2)", 0},   {"[", 0},          {"tru", 0},      {R"("abc)", 0},   {R"("\u12)", 0},
      {"-", 0},         {"[1.", 0},        {"1e", 0},       {"1e+", 0},       {R"({"a":1}x)", 8},
      {"[1,]", 4},      {R"({"a" 1})", 6}, {"{,}", 2},      {"trux", 4},      {"01", 2},
      {"[01]", 3},      {"[1.]", 4},       {"[-x]", 3},     {R"("a\x")", 4},  {R"("\u12g4")", 6},
      {"\"a\x01\"", 3}, {"[1 2]", 4},      {"nul1", 4},     {"{\"a\":1]", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    base::Result<Document> doc = Parse(c.input);
    ASSERT_FALSE(doc.has_value());
    if (c.offset == 0) {
      EXPECT_TRUE(base::Is(doc.error(), ErrUnexpectedEnd));
      // Both ways of asking are checked: matching the sentinel directly and using the helper.
      EXPECT_TRUE(IsIncompleteJSON(doc.error()));
      EXPECT_EQ(doc.error().message(), "unexpected end of JSON input");
    } else {
      EXPECT_FALSE(IsIncompleteJSON(doc.error()));
      EXPECT_TRUE(base::Is(doc.error(), ErrSyntax));
      EXPECT_EQ(SyntaxErrorOffset(doc.error()), c.offset) << doc.error().message();
      EXPECT_THAT(doc.error().message(),
                  testing::StartsWith(fmt::format("syntax error at byte {}: ", c.offset)));
    }
  }
}

TEST(Parse, ErrorMessagesNeverQuoteInput) {
  // The inputs break at different points: after a member, at an array element, at the first byte,
  // after the top-level value, and at a control byte inside a string.
  const std::string inputs[] = {
      R"({"token":"sk-SECRET" SECRET})", R"(["SECRET", SECRETx])", "SECRET",
      R"({"SECRET":1}SECRET)",           "\"SECRET\x01\"",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    base::Result<Document> doc = Parse(in);
    ASSERT_FALSE(doc.has_value());
    EXPECT_THAT(doc.error().message(), testing::Not(testing::HasSubstr("SECRET")));
    // Catches a message that would quote just the offending character, which the check for the
    // whole word would miss.
    EXPECT_THAT(doc.error().message(), testing::Not(testing::HasSubstr("'S'")));
  }
}

TEST(Parse, NestingDepthIsLimited) {
  // The default limit is inclusive: 10000 open brackets pass, and the 10001st is the byte that the
  // error names.
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  base::Result<Document> doc = Parse(deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(base::Is(doc.error(), ErrTooDeep));
  EXPECT_TRUE(base::Is(doc.error(), ErrSyntax));
  EXPECT_EQ(SyntaxErrorOffset(doc.error()), 10001);

  base::Result<Document> shallow = Parse(R"({"a":{"b":[1]}})", ParseOptions{.max_depth = 2});
  ASSERT_FALSE(shallow.has_value());
  EXPECT_TRUE(base::Is(shallow.error(), ErrTooDeep));
  // The bracket that opens the third level is at index 10, hence offset 11.
  EXPECT_EQ(SyntaxErrorOffset(shallow.error()), 11);
}

TEST(Parse, NumbersKeepTheirTextAndConvertOnDemand) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
    std::optional<double> f64;
    std::optional<int64_t> integral;
  };
  // The integer columns go by spelling, so "3.0" has no AsInt64, but AsIntegral goes by value and
  // gives 3. 9223372036854775808 is one past INT64_MAX and fits uint64_t alone. Too large for a
  // double gives no value (1e400), while too small gives 0.0 (1e-400).
  const Case cases[] = {
      {"1.50", std::nullopt, std::nullopt, 1.5, std::nullopt},
      {"42", 42, 42, 42.0, 42},
      {"-0", 0, std::nullopt, -0.0, 0},
      {"-7", -7, std::nullopt, -7.0, -7},
      {"3.0", std::nullopt, std::nullopt, 3.0, 3},
      {"1e3", std::nullopt, std::nullopt, 1000.0, 1000},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL, 9223372036854775807.0, INT64_MAX},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL, 9223372036854775808.0,
       std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0, std::nullopt},
      {"1e400", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0, 0},
      {"1e19", std::nullopt, std::nullopt, 1e19, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document doc = MustParse(std::string("[") + std::string(c.text) + "]");
    Value v = doc.root().At(0);
    EXPECT_EQ(v.kind(), Kind::kNumber);
    EXPECT_EQ(v.NumberText(), c.text);
    EXPECT_EQ(v.AsInt64(), c.i64);
    EXPECT_EQ(v.AsUint64(), c.u64);
    // -0.0 equals 0.0 in this comparison, so the "-0" row does not check the sign.
    EXPECT_EQ(v.AsDouble(), c.f64);
    EXPECT_EQ(v.AsIntegral(), c.integral);
  }
}

TEST(Parse, ObjectsKeepOrderAndLaterDuplicateWins) {
  Document doc = MustParse(R"({"b":1,"a":2,"b":3,"ID":"upper","id":"lower","Name":"n"})");
  Value root = doc.root();
  // Counts both "b" members: duplicates stay in the tree, and the lookup decides between them.
  EXPECT_EQ(root.size(), 6u);
  std::vector<std::string> keys;
  for (Member m : root.members()) keys.emplace_back(m.key);
  EXPECT_THAT(keys, testing::ElementsAre("b", "a", "b", "ID", "id", "Name"));
  // Three is the later of the two "b" values.
  EXPECT_EQ(root.Find("b").AsInt64(), 3);
  EXPECT_FALSE(root.Find("B").present());
  EXPECT_EQ(root.FindFold("id").String(), "lower");  // exact match first
  // No key is spelled "Id", so the folded search takes "ID", which comes before "id" in the
  // document.
  EXPECT_EQ(root.FindFold("Id").String(), "upper");  // then the first folded match
  EXPECT_EQ(root.FindFold("NAME").String(), "n");
  EXPECT_FALSE(root.FindFold("missing").present());
}

TEST(Parse, FoldedLookupUsesUnicodeFolding) {
  // The Kelvin sign, U+212A, folds to a plain k, which lowercasing ASCII alone would miss. The
  // literal is split before "ey" because e is a hex digit and would extend the escape.
  Document doc = MustParse(
      "{\"\xC3\x89t\xC3\xA9\":1,\"\xE2\x84\xAA"
      "ey\":2}");                                                    // "Été", Kelvin sign + "ey"
  EXPECT_EQ(doc.root().FindFold("\xC3\xA9T\xC3\x89").AsInt64(), 1);  // "éTÉ"
  EXPECT_EQ(doc.root().FindFold("key").AsInt64(), 2);
}

TEST(Parse, AbsentValuesChainLikeNull) {
  Document doc = MustParse(R"({"a":{"b":[10,20,{"c":true}]}})");
  Value root = doc.root();
  EXPECT_EQ(root.Find("a").Find("b").At(1).AsInt64(), 20);
  EXPECT_EQ(root.Find("a").Find("b").At(2).Find("c").AsBool(), true);
  // The first lookup already fails, and the calls after it must accept an absent value and pass it
  // on.
  Value missing = root.Find("x").Find("y").At(3);
  EXPECT_FALSE(missing.present());
  EXPECT_TRUE(missing.IsNull());
  EXPECT_EQ(missing.String(), "");
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_FALSE(root.Find("a").At(0).present());  // At on an object
  // The array has three elements, so index 3 is the first one out of range.
  EXPECT_FALSE(root.Find("a").Find("b").At(3).present());
}

TEST(Parse, RawTextCapturesSubValuesByteForByte) {
  const std::string text = "  {\"a\": { \"b\" : [1, 2 ]\n , \"s\":\"\\u0041\" } , \"c\":3}\n";
  Document doc = MustParse(text);
  Value a = doc.root().Find("a");
  EXPECT_EQ(a.RawText(), "{ \"b\" : [1, 2 ]\n , \"s\":\"\\u0041\" }");
  // Two spaces, the outer brace, the three bytes of the key, the colon and a space come first,
  // which makes 8.
  EXPECT_EQ(a.begin_offset(), 8u);
  // Raw text keeps the escape and the quotes, while String() on the same value gives the decoded
  // letter.
  EXPECT_EQ(a.Find("s").RawText(), "\"\\u0041\"");
  EXPECT_EQ(a.Find("s").String(), "A");
  EXPECT_EQ(a.Find("b").RawText(), "[1, 2 ]");
  // Leaves out the two leading spaces and the final newline, three bytes in total.
  EXPECT_EQ(doc.root().RawText(), text.substr(2, text.size() - 3));
  EXPECT_EQ(doc.root().Find("c").RawText(), "3");
}

TEST(Parse, ContainersIterateOverNestedValues) {
  Document doc = MustParse(R"([[1,[2]],{"k":[3]},"s",null,false,{}])");
  std::vector<Kind> kinds;
  // The walk has to step over the nested values: [1,[2]] counts as one element, not four.
  for (Value e : doc.root().elements()) kinds.push_back(e.kind());
  EXPECT_THAT(kinds, testing::ElementsAre(Kind::kArray, Kind::kObject, Kind::kString, Kind::kNull,
                                          Kind::kBool, Kind::kObject));
  EXPECT_EQ(doc.root().At(0).At(1).At(0).AsInt64(), 2);
  EXPECT_EQ(doc.root().At(1).Find("k").At(0).AsInt64(), 3);
  EXPECT_EQ(doc.root().At(4).AsBool(), false);
  EXPECT_TRUE(doc.root().At(5).empty());
  int count = 0;
  for (Value e : doc.root().At(2).elements()) {  // not an array: an empty range
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 0);
}

TEST(Parse, DocumentReuseAndMoveKeepValuesValid) {
  Document doc;
  // The first text needs decoding and the second does not, so this also shows that nothing decoded
  // is left over from the earlier parse.
  ASSERT_TRUE(doc.Parse(R"({"line":1,"text":"a\nb"})").has_value());
  EXPECT_EQ(doc.root().Find("text").String(), "a\nb");
  ASSERT_TRUE(doc.Parse(R"({"line":2,"text":"c"})").has_value());
  EXPECT_EQ(doc.root().Find("line").AsInt64(), 2);
  EXPECT_EQ(doc.root().Find("text").String(), "c");

  Value kept = doc.root().Find("text");
  Document moved = std::move(doc);
  // The Value points at the heap storage, which changes owner in the move but stays at the same
  // address.
  EXPECT_EQ(kept.String(), "c");
  EXPECT_EQ(moved.input(), R"({"line":2,"text":"c"})");

  EXPECT_FALSE(moved.Parse(R"({"line":)").has_value());
  // A failed parse does not fall back to the tree of the earlier successful one.
  EXPECT_FALSE(moved.root().present());
}

TEST(Parse, IncompleteCheckGoesByIdentityNotText) {
  base::Result<Document> cut = Parse(R"({"a":)");
  ASSERT_FALSE(cut.has_value());
  base::Result<Document> broken = Parse(R"({"a":1]})");
  ASSERT_FALSE(broken.has_value());
  struct Case {
    const char* name;
    base::Error err;
    bool incomplete;
  };
  // Wrap keeps the original error in the chain, so identity survives two layers. Errorf formats
  // the message into a new error and loses it, even though the words are the same.
  const Case cases[] = {
      {"the reader's error", cut.error(), true},
      {"wrapped", base::Wrap(cut.error(), "decode line"), true},
      {"wrapped twice", base::Wrap(base::Wrap(cut.error(), "decode line"), "read"), true},
      // Same words, other identity: a copy of the text is not the condition.
      {"text copied by format", base::Errorf("read: {}", cut.error()), false},
      {"same text, new error", base::NewError("unexpected end of JSON input"), false},
      {"syntax error", broken.error(), false},
      {"unrelated", base::NewError("disk full"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsIncompleteJSON(c.err), c.incomplete) << c.err.message();
  }
  // An error that did not come from the reader has no offset, which is told apart from any number.
  EXPECT_EQ(SyntaxErrorOffset(base::NewError("disk full")), std::nullopt);
}

TEST(Validate, AcceptsOnlyOneWholeValue) {
  EXPECT_TRUE(Validate(R"( {"a":[1,2,{"b":null}]} )").has_value());
  // The second object is content after a complete value, so this is a syntax error and not a
  // request for more input.
  EXPECT_TRUE(base::Is(Validate(R"({"a":1} {"b":2})").error(), ErrSyntax));
  EXPECT_TRUE(base::Is(Validate(R"({"a")").error(), ErrUnexpectedEnd));
}

}  // namespace
}  // namespace strovia::json

namespace strovia::json {
namespace {

// A line cut anywhere is "not written yet", never a syntax error, and never
// reads as a value.
TEST(Parse, EveryCutOfAnObjectIsIncomplete) {
  const std::string line =
      "{\"type\":\"assistant\",\"n\":-12.5e+3,\"ok\":true,\"none\":null,\"s\":"
      "\"a\\\"b\\u00e9\\ud83d\\ude00 "
      "caf\xC3\xA9\",\"list\":[1,{\"k\":[]},\"x\"],\"o\":{}}";
  ASSERT_TRUE(Parse(line).has_value());
  // Starts with the empty text and stops one byte short of the full line. The cut inside the raw
  // two-byte character leaves a lone lead byte, which is replaced before the scan runs out, so the
  // result is still incomplete input.
  for (size_t cut = 0; cut < line.size(); ++cut) {
    SCOPED_TRACE(cut);
    base::Result<Document> doc = Parse(std::string_view(line).substr(0, cut));
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(base::Is(doc.error(), ErrUnexpectedEnd)) << doc.error().message();
  }
}

}  // namespace
}  // namespace strovia::json
