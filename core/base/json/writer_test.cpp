/*
 * Checks the JSON writer byte for byte against fixed expected text. Most cases build a Writer on a
 * local string, make the calls and require Finish to succeed before they compare, since Finish is
 * where an earlier failure or an unclosed container shows. Values reach the writer by four routes:
 * single calls, raw text, a parsed document and an owned Node. Several cases send one value by
 * more than one route and expect equal output.
 */
#include "core/base/json/writer.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/json/node.h"

namespace strovia::json {
namespace {

// Calls AppendQuoted with no Writer around it, so escaping is tested apart from commas and
// nesting. The result includes the surrounding quotes.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(Writer, StringEscaping) {
  struct Case {
    std::string_view name;
    // Owned string, because one input holds a NUL: it is built with an explicit length of 5, where
    // a plain literal would end at the NUL.
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x01\b\f\x1f\x00", 5),
       R"("\u0001\u0008\u000c\u001f\u0000")"},
      {"DEL kept", "\x7f", "\"\x7f\""},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"printable non-ASCII kept", "caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"long run with specials late", std::string(37, 'x') + "<" + std::string(17, 'y') + "\xFF",
       "\"" + std::string(37, 'x') + "\\u003c" + std::string(17, 'y') + "\\ufffd\""},
      {"specials on a 16-byte boundary", std::string(16, 'a') + "&" + std::string(15, 'b') + "\n",
       "\"" + std::string(16, 'a') + "\\u0026" + std::string(15, 'b') + "\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.input), c.want);
  }
}

TEST(Writer, FloatsInShortestLayout) {
  struct Case {
    double value;
    std::string_view want;
  };
  // Pairs on both sides of each switch to an exponent: 1e20 is written in full but 1e21 is not,
  // and 1e-6 is a decimal but 1e-7 is not. 5e-324 is the smallest positive double.
  const Case cases[] = {
      {1.0, "1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.5, "123456789.5"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0.0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    Writer w(out);
    w.Double(c.value);
    ASSERT_TRUE(w.Finish().has_value());
    EXPECT_EQ(out, c.want);
  }
}

TEST(Writer, NonFiniteFloatsAreAnEncodeError) {
  const std::pair<double, std::string_view> cases[] = {
      {std::nan(""), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(message);
    std::string out;
    Writer w(out);
    // The bad value sits inside an array so that EndArray runs after the failure; the first error
    // must still be the one Finish returns.
    w.BeginArray();
    w.Double(value);
    w.EndArray();
    base::Status st = w.Finish();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrUnsupportedValue));
    // All three cases match one sentinel, so only the message tells which value was refused.
    EXPECT_EQ(st.error().message(), message);

    std::string node_out;
    Writer nw(node_out);
    // Node::Float accepts the value; the error appears only when the node is written.
    nw.WriteNode(Node::Float(value));
    EXPECT_TRUE(base::Is(nw.Finish().error(), ErrUnsupportedValue));
  }
}

TEST(Writer, IndentedLayoutMatchesMarshalIndent) {
  std::string out;
  Writer w(out, WriteOptions{.indent = true, .trailing_newline = true});
  w.BeginObject();
  w.Key("a");
  // An empty container must close on its own line, so nothing may be put after the opening bracket
  // until a first element arrives.
  w.BeginArray();
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  w.Key("d");
  w.BeginArray();
  w.BeginObject();
  w.Key("e");
  w.Null();
  w.EndObject();
  // A sibling after a closed object: the comma and the indent must come from the array's level
  // again, not from the object just left.
  w.String("<");
  w.EndArray();
  w.EndObject();
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1\n"
            "  ],\n"
            "  \"d\": [\n"
            "    {\n"
            "      \"e\": null\n"
            "    },\n"
            "    \"\\u003c\"\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(*Indent(R"({"a":[],"b":{},"c":[1]})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1\n  ]\n}");
}

TEST(Writer, RawValuesAreReindentedIntoPlace) {
  const std::string raw = "{ \"rows\" : [ {\"id\":1.50, \"t\":\"\\u0041<\"} ],\n\"empty\":[ ] }";
  std::string out;
  Writer w(out, WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("format");
  w.String("v1");
  w.Key("source");
  // Raw text is indented from the current depth: "rows" gets four spaces, two for the outer object
  // and two for its own.
  w.Raw(raw);
  w.EndObject();
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(out,
            "{\n"
            "  \"format\": \"v1\",\n"
            "  \"source\": {\n"
            "    \"rows\": [\n"
            "      {\n"
            "        \"id\": 1.50,\n"
            "        \"t\": \"\\u0041\\u003c\"\n"
            "      }\n"
            "    ],\n"
            "    \"empty\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(*Compact(raw), R"({"rows":[{"id":1.50,"t":"\u0041\u003c"}],"empty":[]})");
}

TEST(Writer, InvalidRawValueFailsWithTheReadersError) {
  std::string out;
  Writer w(out);
  // Input that ends too early is reported as incomplete, which differs from the case below, where
  // a whole value is followed by a stray x.
  w.Raw(R"({"a":)");
  EXPECT_TRUE(IsIncompleteJSON(w.Finish().error()));
  std::string out2;
  Writer w2(out2);
  w2.Raw(R"({"a":1} x)");
  EXPECT_TRUE(base::Is(w2.Finish().error(), ErrSyntax));
}

TEST(Writer, DomValuesKeepNumberTextAndWriteObjectsAsSortedMaps) {
  // Keys are out of order at both levels, and b appears twice, so the output shows sorting and
  // that the later value, 3, is kept.
  base::Result<Document> doc = Parse(R"({"n":1.50,"b":1,"a":{"z":[1e2,-0],"y":"\u003c"},"b":3})");
  ASSERT_TRUE(doc.has_value());
  std::string out;
  Writer w(out);
  w.WriteValue(doc->root());
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(out, R"({"a":{"y":"\u003c","z":[1e2,-0]},"b":3,"n":1.50})");

  std::string node_out;
  Writer nw(node_out);
  nw.WriteNode(Node::FromValue(doc->root()));
  ASSERT_TRUE(nw.Finish().has_value());
  EXPECT_EQ(node_out, out);

  std::string floats;
  Writer fw(floats);
  // Only the numbers change: 1.50 becomes 1.5 and 1e2 becomes 100, while -0 keeps its sign because
  // a double has a negative zero.
  fw.WriteValue(doc->root(), NumberLayout::kFloat64);
  ASSERT_TRUE(fw.Finish().has_value());
  EXPECT_EQ(floats, R"({"a":{"y":"\u003c","z":[100,-0]},"b":3,"n":1.5})");
}

TEST(Writer, MapsWriteSortedKeysWhateverTheInsertionOrder) {
  Node first = Node::Map();
  first.Set("b", Node::String("<"));
  first.Set("a", Node::String("&"));
  Node second = Node::Map();
  second.Set("a", Node::String("&"));
  second.Set("b", Node::String("<"));
  std::string out1, out2;
  // A temporary Writer is enough here: the output is in the string, which outlives it, and no
  // trailing newline is wanted from Finish.
  Writer(out1).WriteNode(first);
  Writer(out2).WriteNode(second);
  EXPECT_EQ(out1, R"({"a":"\u0026","b":"\u003c"})");
  EXPECT_EQ(out1, out2);

  Node record = Node::Object();  // insertion order kept
  record.Set("z", Node::Int(1));
  record.Set("a", Node::Bool(true));
  record.Set("z", Node::Int(2));  // replaced in place
  // Set returns the stored node, so Append adds to the array already inside the record.
  record.Set("list", Node::Array()).Append(Node::Number("1.0"));
  record.Set("raw", Node::Raw("[1, 2]"));
  std::string out3;
  Writer(out3).WriteNode(record);
  EXPECT_EQ(out3, R"({"z":2,"a":true,"list":[1.0],"raw":[1,2]})");
}

TEST(Writer, CallsOutOfOrderFail) {
  // True only if Finish reports ErrWriterMisuse; another kind of error counts as false. Each
  // sequence gets a fresh Writer, as an error would stick.
  auto misuse = [](auto&& calls) {
    std::string out;
    Writer w(out);
    calls(w);
    base::Status st = w.Finish();
    return !st.has_value() && base::Is(st.error(), ErrWriterMisuse);
  };
  EXPECT_TRUE(misuse([](Writer& w) { w.Key("a"); }));
  EXPECT_TRUE(misuse([](Writer& w) {
    w.BeginObject();
    w.Int(1);
  }));
  // The key is still waiting for its value when the object is closed.
  EXPECT_TRUE(misuse([](Writer& w) {
    w.BeginObject();
    w.Key("a");
    w.EndObject();
  }));
  EXPECT_TRUE(misuse([](Writer& w) { w.BeginArray(); }));
  EXPECT_TRUE(misuse([](Writer& w) {
    w.BeginArray();
    w.EndObject();
  }));
  // Outside a container only one value may be written.
  EXPECT_TRUE(misuse([](Writer& w) {
    w.Int(1);
    w.Int(2);
  }));
  EXPECT_TRUE(misuse([](Writer&) {}));
  // A correct sequence, to show that the helper can also return false.
  EXPECT_FALSE(misuse([](Writer& w) {
    w.BeginArray();
    w.EndArray();
  }));
}

TEST(Writer, NumberLiteralsAreChecked) {
  for (std::string_view good : {"0", "-0", "1.50", "1e+21", "-12.5E-3"}) {
    std::string out;
    Writer w(out);
    w.NumberText(good);
    EXPECT_TRUE(w.Finish().has_value()) << good;
    EXPECT_EQ(out, good);
  }
  // Each breaks the JSON number grammar in one way, such as a leading zero, a point without digits
  // on both sides, or a trailing blank. Only failure is checked, not which error.
  for (std::string_view bad : {"", "01", "1.", ".5", "+1", "1e", "0x10", "1 "}) {
    std::string out;
    Writer w(out);
    w.NumberText(bad);
    EXPECT_FALSE(w.Finish().has_value()) << bad;
  }
}

TEST(Writer, IntegersAndTrailingNewline) {
  std::string out;
  Writer w(out, WriteOptions{.trailing_newline = true});
  w.BeginArray();
  // The two extremes need separate calls: the largest uint64_t does not fit in an int64_t.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Bool(false);
  w.Null();
  w.EndArray();
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(out, "[-9223372036854775808,18446744073709551615,false,null]\n");
}

}  // namespace
}  // namespace strovia::json

namespace strovia::json {
namespace {

TEST(Writer, DeepestReadableValuesCanBeWrittenBack) {
  // 10000 nested arrays go through the parsed, raw and Node routes, so a lower depth limit in any
  // of them would fail the test.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  base::Result<Document> doc = Parse(deep);
  ASSERT_TRUE(doc.has_value());
  std::string out;
  Writer w(out);
  w.WriteValue(doc->root());
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(out, deep);
  EXPECT_EQ(*Compact(deep), deep);
  std::string node_out;
  Writer nw(node_out);
  nw.WriteNode(Node::FromValue(doc->root()));
  EXPECT_EQ(node_out, deep);
}

}  // namespace
}  // namespace strovia::json

namespace strovia::json {
namespace {

// Writing a value and reading it back gives the same value, compact or
// indented, and writing again gives the same bytes.
TEST(Writer, ValuesRoundTrip) {
  // Includes input the writer does not reproduce as it stands: an unpaired surrogate escape and a
  // raw \xFF byte. 1e400 is beyond the range of a double and survives because numbers are written
  // as text.
  const std::string_view inputs[] = {
      R"({"a":[1,2.50,-0,1e400],"b":{"c":"<&>\u2028\ud800x","d":[{},[]]},"e":null,"f":false})",
      "[\"caf\xC3\xA9\\n\\t\\\"\\\\\",\"\xFF\"]",
      R"("\u0000\u001f")",
      "123",
  };
  for (std::string_view in : inputs) {
    SCOPED_TRACE(in);
    base::Result<Document> first = Parse(in);
    ASSERT_TRUE(first.has_value());
    for (bool indent : {false, true}) {
      std::string out;
      Writer w(out, WriteOptions{.indent = indent});
      w.WriteValue(first->root());
      ASSERT_TRUE(w.Finish().has_value());
      base::Result<Document> second = Parse(out);
      ASSERT_TRUE(second.has_value()) << out;
      std::string again;
      Writer w2(again, WriteOptions{.indent = indent});
      w2.WriteValue(second->root());
      ASSERT_TRUE(w2.Finish().has_value());
      // Compared with the first output, not with the input, whose spelling may differ; the Node
      // comparison below covers the content.
      EXPECT_EQ(again, out);
      EXPECT_EQ(Node::FromValue(second->root()), Node::FromValue(first->root()));
    }
  }
}

}  // namespace
}  // namespace strovia::json
