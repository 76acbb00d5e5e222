/*
 * Pins down how row columns, payload JSON, id parts and workspace paths are read, mostly at the
 * edges where a value falls back to empty, 0, false or the zero time. Time and path rules are
 * tables of inputs and wanted results run in a loop; the rest are single expectations. The tests
 * build their inputs in memory and share only the RFC helper, so they can run in any order.
 */
#include "core/parsers/conductor/values.h"

#include <gtest/gtest.h>

#include "core/parsers/conductor/internal.h"
#include "core/parsers/dbwalk/dbwalk_testing.h"

namespace strovia::parsers::conductor::internal {
namespace {

using dbwalk::Value;
using dbwalk::testing::MakeRow;

// Writing the zero time as "zero" lets unknown times sit in the same column as real ones. Other
// times are expected to format, as the result is dereferenced unchecked.
std::string RFC(const base::Time& t) { return t.IsZero() ? "zero" : *base::FormatRFC3339Nano(t); }

TEST(TimestampFromText, ReadsMillisecondsAndDateForms) {
  // Wanted times are in UTC, so 10:00:00.5+02:00 becomes 08:00:00.5Z. "1700000000" is 1,700,000
  // seconds, or 19 days and 16:13:20 after the epoch.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {"1700000000", "1970-01-20T16:13:20Z"},  // still milliseconds
      {"0", "zero"},
      {"-5", "zero"},
      {"2024-03-01T10:00:00.5+02:00", "2024-03-01T08:00:00.5Z"},
      {"2024-03-01 10:00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01 10:00:00.25", "2024-03-01T10:00:00.25Z"},
      {"2024-03-01 10:00:00+01:00", "2024-03-01T09:00:00Z"},
      {"2024-03-01 10:00:00Z", "2024-03-01T10:00:00Z"},
      {"yesterday", "zero"},
      {"", "zero"},
      // Far beyond any year a record can carry: unknown, not an overflow.
      {"9000000000000000", "zero"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RFC(TimestampFromText(c.text)), c.want);
  }
}

TEST(RowValues, ReadByKind) {
  EXPECT_EQ(StringValue(Value::Text("  a b ")), "a b");
  EXPECT_EQ(StringValue(Value::Bytes(" raw ")), "raw");
  // An integer column has no text form, which is also why the integer timestamp at the end of this
  // test is zero.
  EXPECT_EQ(StringValue(Value::Int(7)), "");
  // Truncation, not rounding down, which would give -3.
  EXPECT_EQ(Int64Value(Value::Float(-2.9)), -2);
  EXPECT_EQ(Int64Value(Value::Text("+12")), 12);
  // Text is not read as a float first, so "1.5" gives 0 and not 1.
  EXPECT_EQ(Int64Value(Value::Text("1.5")), 0);
  EXPECT_TRUE(BoolValue(Value::Int(2)));
  EXPECT_TRUE(BoolValue(Value::Text("True")));
  EXPECT_FALSE(BoolValue(Value::Text("yes")));
  EXPECT_FALSE(BoolValue(Value()));
  EXPECT_TRUE(TimestampValue(Value::Int(1700000000000)).IsZero());  // a number is no text
}

TEST(PayloadValues, ContentTextCommandAndCompactJSON) {
  auto doc = json::Parse(R"({
    "list": [" one ", {"type": "text", "text": "two"}, {"content": [{"text": "three"}]}, 4],
    "obj": {"text": "", "output": {"result": "inner"}, "error": "bad"},
    "words": ["ls", " -la ", 3, ""],
    "cmdobj": {"cmd": "", "script": "make", "command": " "},
    "nested": {"commands": ["git", "status"]},
    "input": {"path": "a<b", "n": 1.50, "b": true}
  })");
  // Stops the test on a parse failure, since the next line dereferences `doc`.
  ASSERT_TRUE(doc.has_value());
  json::Value r = doc->root();
  // The "type" member is not a key that is read, the nested "content" list is followed down to
  // "three", and the bare 4 adds nothing.
  EXPECT_EQ(ContentText(r.Find("list")), "one\ntwo\nthree");
  // The empty "text" is skipped, "output" is entered for its "result", and "error" follows in key
  // order.
  EXPECT_EQ(ContentText(r.Find("obj")), "inner\nbad");
  // Words are trimmed before joining, the number 3 keeps its literal text and the empty word
  // leaves no extra blank.
  EXPECT_EQ(ExtractCommand(r.Find("words")), "ls -la 3");
  EXPECT_EQ(ExtractCommand(r.Find("cmdobj")), "make");
  EXPECT_EQ(ExtractCommand(r.Find("nested")), "git status");
  // Keys come out sorted, 1.50 keeps its trailing zero and "<" is written as an escape.
  EXPECT_EQ(CompactJSON(r.Find("input")), R"({"b":true,"n":1.50,"path":"a\u003cb"})");
  EXPECT_EQ(CompactJSON(r.Find("absent")), "");
  EXPECT_EQ(StringValue(r.Find("input").Find("n")), "1.50");
  EXPECT_TRUE(IsShellTool(" Bash "));
  EXPECT_TRUE(IsShellTool("exec_command"));
  EXPECT_FALSE(IsShellTool("Read"));
}

TEST(StableID, KeepsCaseAndReplacesSeparators) {
  EXPECT_EQ(StableID({"conductor", " a b "}), "conductor:a_b");
  EXPECT_EQ(StableID({"conductor", "a_b"}), "conductor:a_b");
  // The ":" inside "Ab:C" becomes "_", and the empty and blank parts vanish without leaving a
  // separator.
  EXPECT_EQ(StableID({"conductor", "Ab:C", "", "  ", "x"}), "conductor:Ab_C:x");
}

TEST(WorkspaceProjectPath, FollowsTheStorageVersion) {
  // With version 1 a directory sits right under the root and "." means ".main"; with version 2 it
  // sits under ".conductor" and "." means the root itself. An unknown version or a missing root
  // gives an empty path.
  struct Case {
    std::string name;
    dbwalk::Row workspace, repo;
    std::string want;
  } cases[] = {
      {"explicit path wins", MakeRow({{"workspace_path", Value::Text("/w//x/./y/")}}),
       MakeRow({{"root_path", Value::Text("/r")}, {"storage_version", Value::Int(2)}}), "/w/x/y"},
      {"v1 main", MakeRow({{"directory_name", Value::Text(".")}}),
       MakeRow({{"root_path", Value::Text("/r")}, {"storage_version", Value::Int(1)}}), "/r/.main"},
      {"v1 dir", MakeRow({{"directory_name", Value::Text("feat")}}),
       MakeRow({{"root_path", Value::Text("/r/")}, {"storage_version", Value::Text("1")}}),
       "/r/feat"},
      {"v2 root", MakeRow({{"directory_name", Value::Text(".")}}),
       MakeRow({{"root_path", Value::Text("/r/")}, {"storage_version", Value::Int(2)}}), "/r"},
      {"v2 dir", MakeRow({{"directory_name", Value::Text("feature")}}),
       MakeRow({{"root_path", Value::Text("/r")}, {"storage_version", Value::Int(2)}}),
       "/r/.conductor/feature"},
      {"v3 unknown", MakeRow({{"directory_name", Value::Text("feature")}}),
       MakeRow({{"root_path", Value::Text("/r")}, {"storage_version", Value::Int(3)}}), ""},
      {"no root", MakeRow({{"directory_name", Value::Text("feature")}}),
       MakeRow({{"storage_version", Value::Int(2)}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkspaceProjectPath(&c.workspace, &c.repo), c.want);
  }
  EXPECT_EQ(WorkspaceProjectPath(nullptr, nullptr), "");
}

}  // namespace
}  // namespace strovia::parsers::conductor::internal
