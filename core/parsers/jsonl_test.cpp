/*
 * Checks how the JSON-lines reader turns file content into records, a resume offset and a
 * partial-tail flag, or into an error. Inputs are written to a temporary directory and read back,
 * either through ReadJSONLRecords, which collects the records, or through ForEachJSONLRecord with
 * a visitor. The table-driven tests compare one outcome per case: an error text with its malformed
 * flag, or the counts and offset. The others cover glued objects, record lifetime, buffer growth,
 * visitor errors and cuts at every byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/parsers/parser.h"
#include "core/parsers/parsers_testing.h"

namespace strovia::parsers {
namespace {

using testing::TempDir;

// One table row. The defaults describe a read that succeeds with no records, so a row names only
// what differs. Designated initialisers must follow this field order.
struct Case {
  std::string name{};
  std::string content{};
  // Byte position where reading starts. Line numbers in errors count from here, not from the top
  // of the file.
  int64_t offset = 0;
  // Expected outcome: either an error text, or the counts.
  std::string error{};
  // Compared only when error is set: true for bad content, false for a bad argument such as a
  // negative offset.
  bool malformed = false;
  // Counts visited values, not lines: three objects glued on one line count as 3.
  int64_t records = 0;
  int64_t want_offset = -1;  // -1: the larger of the file's size and the offset
  bool partial = false;
};

// two_lines is 16 bytes, 8 per line, so offset 16 is its end, and offset 99 must come back as 99
// because nothing is read. In the partial tails the good first line ends at byte 8, where a later
// pass resumes. A tail is partial only if more bytes could complete it: {"b": qualifies, while
// {"b":2}{"c": already fails at its second opening brace and is malformed.
TEST(ReadJSONLRecords, Cases) {
  const std::string two_lines = "{\"a\":1}\n{\"b\":2}\n";
  // Glued objects are accepted only when each starts right after the previous closing brace and
  // nothing else is on the line. In {"a":1} {"b":2} the error falls on byte 9, the byte before it
  // is a space, and the line is refused. Blank lines add to the line number and the offset but not
  // to the records.
  const Case cases[] = {
      {.name = "empty file"},
      {.name = "offset at end", .content = two_lines, .offset = 16, .records = 0},
      {.name = "offset past end", .content = two_lines, .offset = 99, .records = 0},
      {.name = "partial tail",
       .content = "{\"a\":1}\n{\"b\":",
       .records = 1,
       .want_offset = 8,
       .partial = true},
      {.name = "partial tail inside a string",
       .content = "{\"a\":1}\n{\"b\":\"hal",
       .records = 1,
       .want_offset = 8,
       .partial = true},
      {.name = "incomplete line followed by newline",
       .content = "{\"a\":1}\n{\"b\":\n",
       .error = "parse claude_code f.jsonl line 2: ",
       .malformed = true},
      {.name = "complete unterminated last line", .content = "{\"a\":1}\n{\"b\":2}", .records = 2},
      {.name = "blank lines counted and consumed", .content = "\n  \n{\"a\":1}\n", .records = 1},
      {.name = "bad third line after blanks",
       .content = "\n  \n{bad}\n",
       .error = "parse claude_code f.jsonl line 3: ",
       .malformed = true},
      {.name = "line numbers count from the offset",
       .content = "{\"a\":1}\n{\"b\":2}\nnope\n",
       .offset = 8,
       .error = "parse claude_code f.jsonl line 2: ",
       .malformed = true},
      {.name = "list line", .content = "[1]\n", .error = "line 1: ", .malformed = true},
      {.name = "text line", .content = "\"x\"\n", .error = "line 1: ", .malformed = true},
      {.name = "number line", .content = "12\n", .error = "line 1: ", .malformed = true},
      {.name = "null line is an empty record", .content = "null\n{}\n", .records = 2},
      {.name = "text after the value",
       .content = "{\"a\":1} {\"b\":2}\n",
       .error = "line 1: ",
       .malformed = true},
      {.name = "text after the value in the unterminated last line",
       .content = "{\"a\":1}\n{} x",
       .error = "line 2: ",
       .malformed = true},
      {.name = "nesting beyond the depth limit",
       .content = "{\"a\":" + std::string(100000, '[') + "\n",
       .error = "line 1: ",
       .malformed = true},
      {.name = "invalid UTF-8 inside a string", .content = "{\"a\":\"\xff\xfe\"}\n", .records = 1},
      {.name = "crlf lines", .content = "{\"a\":1}\r\n{\"b\":2}\r\n", .records = 2},
      {.name = "white space only tail is consumed", .content = "{\"a\":1}\n   ", .records = 1},
      {.name = "objects glued on one line",
       .content = "{\"a\":1}{\"b\":{}}{}\n{\"d\":4}\n",
       .records = 4},
      {.name = "objects glued in the unterminated last line",
       .content = "{\"a\":1}\n{\"b\":2}{\"c\":3}",
       .records = 3},
      {.name = "glued object cut short before a newline",
       .content = "{\"a\":1}{\"b\":\n",
       .error = "line 1: ",
       .malformed = true},
      {.name = "glued object cut short at the end",
       .content = "{\"a\":1}\n{\"b\":2}{\"c\":",
       .error = "line 2: ",
       .malformed = true},
      {.name = "object glued to a list",
       .content = "{\"a\":1}[1]\n",
       .error = "line 1: ",
       .malformed = true},
      {.name = "object glued to null",
       .content = "{\"a\":1}null\n",
       .error = "line 1: ",
       .malformed = true},
      {.name = "list glued to an object",
       .content = "[1]{\"a\":1}\n",
       .error = "line 1: ",
       .malformed = true},
      {.name = "glued objects then text",
       .content = "{\"a\":1}{}x\n",
       .error = "line 1: ",
       .malformed = true},
      {.name = "a stray closing brace",
       .content = "{\"a\":1}}\n",
       .error = "line 1: ",
       .malformed = true},
      {.name = "negative offset",
       .content = two_lines,
       .offset = -1,
       .error = "parse claude_code f.jsonl: negative offset -1"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one name because the expected errors spell out f.jsonl.
    std::string path = dir.Write("f.jsonl", c.content);
    auto got = ReadJSONLRecords(path, "claude_code", c.offset);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // A substring is enough, so rows can leave out the JSON parser's own wording and pin the
      // line number.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      EXPECT_EQ(IsMalformed(got.error()), c.malformed);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(static_cast<int64_t>(got->Records.size()), c.records);
    // By default the whole input must be consumed. The maximum covers a start past the end: 16
    // bytes of content read from 99 give 99.
    int64_t want_offset = c.want_offset >= 0
                              ? c.want_offset
                              : std::max<int64_t>(c.offset, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(got->Offset, want_offset);
    EXPECT_EQ(got->PartialTail, c.partial);
  }
}

TEST(ForEachJSONLRecord, GluedObjectsComeInOrderWithTheirLineNumber) {
  TempDir dir;
  const std::string path = dir.Write(
      "f.jsonl",
      "{\"k\":\"one\"}\n{\"k\":\"two\"}{\"k\":\"three\"}{\"k\":\"four\"}\n{\"k\":\"five\"}\n");
  std::vector<std::string> seen;
  auto read = ForEachJSONLRecord(path, "pi", 0, [&](json::Value record, int64_t line) {
    seen.push_back(std::to_string(line) + ":" + std::string(record.Find("k").String()));
    return base::Ok();
  });
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:one", "2:two", "2:three", "2:four", "3:five"}));
  EXPECT_EQ(read->Records, 5);

  // A malformed glued line reports the parse error of the line as a whole.
  const std::string bad = dir.Write("g.jsonl", "{\"k\":1}{\"k\":2}x\n");
  // The first object is 7 bytes, so the line as a whole breaks at byte 8, where the second begins.
  // That position is reported even though splitting got further and stopped at the x.
  auto failed = ReadJSONLRecords(bad, "pi", 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      failed.error().message(),
      "parse pi g.jsonl line 1: syntax error at byte 8: invalid character after top-level value");
}

// The reader reuses one buffer and one Document for its lines, so a visited value is good only
// during its visit. ReadJSONLRecords therefore parses the raw text again into a separate Document
// per record, which is what this test relies on after the read has ended.
TEST(ReadJSONLRecords, RecordsOutliveTheRead) {
  TempDir dir;
  std::string path = dir.Write("f.jsonl", "{\"k\":\"one\"}\nnull\n{\"k\":\"two\"}\n");
  auto got = ReadJSONLRecords(path, "auto", 0);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Records.size(), 3u);
  EXPECT_EQ(got->Records[0].root().Find("k").String(), "one");
  EXPECT_TRUE(got->Records[1].root().IsNull());
  EXPECT_FALSE(got->Records[1].root().Find("k").present());
  EXPECT_EQ(got->Records[2].root().Find("k").String(), "two");
}

// The message has two layers: the reader's "open pi file" around the errno error with the path.
// Wrapping must keep ErrNotExist findable, so that a missing file can be told from malformed
// content.
TEST(ReadJSONLRecords, MissingFileIsAPlainError) {
  TempDir dir;
  std::string path = dir.path() + "/missing.jsonl";
  auto got = ReadJSONLRecords(path, "pi", 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open pi file: open " + path + ": no such file or directory");
  EXPECT_FALSE(IsMalformed(got.error()));
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
}

TEST(ForEachJSONLRecord, LinesLongerThanTheReadBufferAndVisitorErrors) {
  TempDir dir;
  std::string big(300 * 1024, 'x');
  std::string content = "{\"a\":\"" + big + "\"}\n{\"b\":1}\n{\"c\":2}\n";
  std::string path = dir.Write("f.jsonl", content);
  std::vector<int64_t> lines;
  auto all = ForEachJSONLRecord(path, "codex", 0, [&](json::Value record, int64_t line) {
    lines.push_back(line);
    if (line == 1) {
      EXPECT_EQ(record.Find("a").String().size(), big.size());
    }
    return base::Ok();
  });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Records, 3);
  EXPECT_EQ(all->Offset, static_cast<int64_t>(content.size()));
  EXPECT_EQ(lines, (std::vector<int64_t>{1, 2, 3}));

  // A visitor's error ends the read and must come back as itself, without the "parse ... line"
  // text that content errors get.
  base::Error stop = base::NewError("stop");
  auto stopped =
      ForEachJSONLRecord(path, "codex", 0, [&](json::Value, int64_t line) -> base::Status {
        if (line == 2) return base::Fail(stop);
        return base::Ok();
      });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().SameAs(stop));
}

// Cutting a file anywhere never fails the read, never finds more records than
// the whole file, and a cut at a line end reads every line before it cleanly.
TEST(ForEachJSONLRecord, TruncatedAtEveryOffset) {
  const std::string content =
      "{\"type\":\"user\",\"text\":\"h\\u00e9llo \\\"q\\\"\",\"n\":[1,2.5e3,true,null]}\n"
      "\n"
      "{\"type\":\"assistant\",\"nested\":{\"deep\":{\"x\":\"äöü\"}},\"f\":false}\n"
      "{\"t\":-0.5}\n";
  TempDir dir;
  int64_t previous = 0;
  // Runs from the empty file to the full length inclusive, so the last pass reads the whole
  // content.
  for (size_t cut = 0; cut <= content.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string path = dir.Write("cut.jsonl", content.substr(0, cut));
    auto got = ForEachJSONLRecord(path, "auto", 0, [](json::Value, int64_t) { return base::Ok(); });
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_LE(got->Records, 3);
    // A longer prefix must not lose records. A last line counts once its object closes, even
    // without a newline: cutting off just the final newline still gives 3.
    EXPECT_GE(got->Records, previous);
    EXPECT_LE(got->Offset, static_cast<int64_t>(cut));
    previous = got->Records;
    // The cut > 0 test keeps the unsigned cut - 1 from wrapping around.
    if (cut == content.size() || (cut > 0 && content[cut - 1] == '\n')) {
      EXPECT_FALSE(got->PartialTail);
      EXPECT_EQ(got->Offset, static_cast<int64_t>(cut));
    }
  }
  EXPECT_EQ(previous, 3);
}

}  // namespace
}  // namespace strovia::parsers

namespace strovia::parsers {
namespace {

// The limit excludes the newline, and the buffer holds at most the limit plus 2 bytes. With limit
// 200, the 324-byte second line fills all 202 bytes, is discarded piece by piece, and becomes an
// error once its newline turns up. In the last case no newline comes, so the long line is a
// partial tail instead of an error.
TEST(ForEachJSONLRecord, LineLengthBound) {
  const std::string line = "{\"k\":\"" + std::string(100, 'x') + "\"}";  // 108 bytes
  // Rows are filled by position, so the field order matters. Inside this test the type hides the
  // namespace-level Case.
  struct Case {
    std::string name, content;
    int64_t max_line;
    std::string error{};
    int64_t records = 0;
    bool partial = false;
  };
  const Case cases[] = {
      {"line at the bound", line + "\n" + line + "\n", 108, "", 2},
      {"line over the bound", "{}\n" + line + "\n{}\n", 107,
       "parse codex f.jsonl line 2: line too long"},
      {"over the bound across reads", "{}\n" + line + line + line + "\n", 200,
       "parse codex f.jsonl line 2: line too long"},
      {"unterminated tail over the bound", "{}\n" + line, 50, "", 1, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("f.jsonl", c.content);
    auto got = ForEachJSONLRecord(path, "codex", 0, c.max_line,
                                  [](json::Value, int64_t) { return base::Ok(); });
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(IsMalformed(got.error()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Records, c.records);
    EXPECT_EQ(got->PartialTail, c.partial);
    // The partial case stops after {} and its newline, 3 bytes in, so a later pass meets the long
    // line again.
    EXPECT_EQ(got->Offset, c.partial ? 3 : static_cast<int64_t>(c.content.size()));
  }
}

}  // namespace
}  // namespace strovia::parsers
