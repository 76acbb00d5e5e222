/*
 * Sends a row through its JSON form and back: WriteRow serialises it, json::Parse reads the text
 * and RowFromJSON rebuilds the row, where some kinds come back as others. The remaining tests pin
 * duplicate keys, oversized numbers and non-objects, and the year bounds of KnownTimeOrZero.
 */
#include "core/parsers/dbwalk/row_json.h"

#include <gtest/gtest.h>

#include "core/parsers/dbwalk/dbwalk_testing.h"

namespace strovia::parsers::dbwalk {
namespace {

using testing::MakeRow;

// Finish is checked before the text is returned, so a row that the writer rejects, such as one
// with a non-finite float, fails here.
std::string Write(const Row& row) {
  std::string out;
  json::Writer w(out);
  WriteRow(w, row);
  EXPECT_TRUE(w.Finish().has_value());
  return out;
}

TEST(RowJSON, WritesSortedKeysAndReadsBackTheSameKinds) {
  Row row = MakeRow({{"z", Value::Text("a<b")},
                     {"id", Value::Int(-7)},
                     {"f", Value::Float(2.5)},
                     {"whole", Value::Float(3)},
                     {"blob", Value::Bytes("\xff!")},
                     {"n", Value()},
                     {"b", Value::Bool(true)},
                     {"raw", Value::RawJSON("[1, {\"k\": 2}]")}});
  std::string text = Write(row);
  EXPECT_EQ(
      text,
      R"({"b":true,"blob":"\ufffd!","f":2.5,"id":-7,"n":null,"raw":[1,{"k":2}],"whole":3,"z":"a\u003cb"})");

  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.has_value());
  Row back = RowFromJSON(doc->root());
  EXPECT_EQ(back.Get("id"), Value::Int(-7));
  EXPECT_EQ(back.Get("f"), Value::Float(2.5));
  // A float with no fraction comes back as an integer: every reading rule
  // gives both the same value.
  EXPECT_EQ(back.Get("whole"), Value::Int(3));
  EXPECT_EQ(back.Get("z"), Value::Text("a<b"));
  // Raw JSON is compared as text, and the space after the comma in the original is gone after the
  // trip.
  EXPECT_EQ(back.Get("raw"), Value::RawJSON("[1,{\"k\":2}]"));
  EXPECT_TRUE(back.Get("n").is_null());
  // Get gives null for an absent key too; only Find shows that the key was kept.
  ASSERT_NE(back.Find("n"), nullptr);
  // Invalid UTF-8 is written as U+FFFD, which reads back as that character.
  EXPECT_EQ(back.Get("blob"), Value::Text("\xef\xbf\xbd!"));
}

TEST(RowJSON, LaterDuplicateKeyWinsAndNonObjectsAreEmpty) {
  auto doc = json::Parse(R"({"a": 1, "a": "two", "big": 1e400})");
  ASSERT_TRUE(doc.has_value());
  Row row = RowFromJSON(doc->root());
  EXPECT_EQ(row.size(), 2u);
  EXPECT_EQ(row.Get("a"), Value::Text("two"));
  // 1e400 exceeds the range of a double, so it is kept as JSON text.
  EXPECT_EQ(row.Get("big").kind(), Kind::kRawJSON);
  EXPECT_TRUE(RowFromJSON(json::Parse("[1]")->root()).empty());
}

TEST(KnownTimeOrZero, KeepsOnlyYearsOneToNineThousandNineHundredNinetyNine) {
  EXPECT_FALSE(KnownTimeOrZero(base::Time::Unix(1700000000)).IsZero());
  EXPECT_FALSE(KnownTimeOrZero(base::Time::Unix(253402300799)).IsZero());  // 9999-12-31T23:59:59Z
  // One second later the year is 10000.
  EXPECT_TRUE(KnownTimeOrZero(base::Time::Unix(253402300800)).IsZero());
  // 1.7e15 milliseconds lie some 53,900 years after 1970.
  EXPECT_TRUE(KnownTimeOrZero(base::Time::UnixMilli(1700000000000LL * 1000)).IsZero());
}

}  // namespace
}  // namespace strovia::parsers::dbwalk
