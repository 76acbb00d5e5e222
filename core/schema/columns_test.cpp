/*
 * Checks how a record's field table is used for SQL: the names of its columns, the order in which
 * their values are visited, and the parameter numbers of an insert. RedactionFinding serves for
 * most of this because its Span is itself a record, so nine fields become ten columns.
 */
#include "core/schema/columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema/json_schema.h"

namespace strovia::schema {
namespace {

using FindingTable = FieldsOf<RedactionFinding>;

TEST(Columns, NamesAreSnakeCaseAndNestedRecordsFlattened) {
  std::vector<std::string> names;
  for (const ColumnName& name : ColumnNames<FindingTable>()) names.emplace_back(name.view());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "session_id", "chunk_id", "rule_id", "severity",
                                             "span_start", "span_end", "status", "created_at",
                                             "metadata"}));
}

TEST(Columns, EachColumnIsVisitedInTableOrderWithItsValue) {
  RedactionFinding f;
  f.ID = "f1";
  f.Span = {3, 9};
  f.Metadata = {{"k", "v"}};
  std::vector<std::string> seen;
  ForEachColumn<FindingTable>(f, [&](size_t column, std::string_view key, const auto& value) {
    using M = std::remove_cvref_t<decltype(value)>;
    std::string text = std::to_string(column) + " " + std::string(key);
    // The lambda is compiled once for each member type, so the branches must be if constexpr:
    // appending a map or a time to text would not build. A time matches no branch and shows its
    // key alone, as in "8 CreatedAt".
    if constexpr (std::is_same_v<M, std::string>) text += "=" + value;
    if constexpr (std::is_same_v<M, int64_t>) text += "=" + std::to_string(value);
    if constexpr (std::is_same_v<M, StringMap>) text += "=" + std::to_string(value.size());
    seen.push_back(text);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0 ID=f1", "1 SessionID=", "2 ChunkID=", "3 RuleID=",
                                            "4 Severity=", "5 Start=3", "6 End=9",
                                            "7 Status=", "8 CreatedAt", "9 Metadata=1"}));
}

TEST(Columns, InsertParametersFollowTheStatementsOrder) {
  // Columns in another order than the table's, and one left out.
  constexpr char kInsert[] = "INSERT INTO spans (end, start) VALUES (?, ?)";
  // Each entry belongs to a table column and holds the 1-based place of its placeholder. Start is
  // table column 0 but second in the statement, hence 2.
  constexpr auto params = InsertParams<FieldsOf<TextSpan>>(kInsert);
  EXPECT_EQ(params[0], 2);  // Start
  EXPECT_EQ(params[1], 1);  // End
  constexpr auto partial =
      InsertParams<FindingTable>("INSERT INTO redaction_findings (rule_id, id) VALUES (?, ?)");
  EXPECT_EQ(partial[0], 2);
  EXPECT_EQ(partial[3], 1);
  // Zero marks a column that the statement leaves out, here session_id.
  EXPECT_EQ(partial[1], 0);
}

}  // namespace
}  // namespace strovia::schema
