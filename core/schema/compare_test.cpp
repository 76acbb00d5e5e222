/*
 * Proves which fields SameRecord ignores by changing one column at a time in a copy of a default
 * record. The keys whose change goes unnoticed are collected and compared with the expected list
 * for that record.
 */
#include "core/schema/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "core/schema/json_schema.h"

namespace strovia::schema {
namespace {

// Changes the value, whatever its type, so that it no longer equals what it was.
template <typename M>
void Change(M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    value += "x";
  } else if constexpr (std::is_same_v<M, bool>) {
    value = !value;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    value += 1;
  } else if constexpr (std::is_same_v<M, base::Time>) {
    value = base::Time::Unix(value.UnixSeconds() + 1);
  } else if constexpr (std::is_same_v<M, TextList>) {
    value.push_back("x");
  } else {
    // A column of a new type stops the build here until it gets a branch that changes it.
    static_assert(std::is_same_v<M, StringMap>, "no change for this member type");
    value["x"] = "y";
  }
}

// The keys of the columns whose change leaves the copy the same record.
template <typename T>
std::vector<std::string> KeysThatDoNotCount() {
  std::vector<std::string> same;
  const T original{};
  // Columns are counted after flattening, so Start and End of a finding's Span are each changed on
  // their own.
  for (size_t target = 0; target < kColumnCount<FieldsOf<T>>; ++target) {
    T changed = original;
    std::string key;
    ForEachColumn<FieldsOf<T>>(changed, [&](size_t column, std::string_view k, auto& value) {
      if (column != target) return;
      key = k;
      Change(value);
    });
    if (SameRecord(original, changed)) same.push_back(key);
    // A SameRecord that was false for everything would give the empty list most cases want;
    // comparing the copy with itself rules that out.
    EXPECT_TRUE(SameRecord(changed, changed)) << key;
  }
  return same;
}

TEST(SameRecord, EveryFieldCountsButThoseNamedBesideTheTable) {
  struct Case {
    const char* record;
    std::vector<std::string> got;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Session", KeysThatDoNotCount<Session>(), {}},
      {"Message", KeysThatDoNotCount<Message>(), {}},
      {"Event", KeysThatDoNotCount<Event>(), {}},
      {"Chunk", KeysThatDoNotCount<Chunk>(), {}},
      {"Artifact", KeysThatDoNotCount<Artifact>(), {"CreatedAt"}},
      // A nested record counts column by column.
      {"RedactionFinding", KeysThatDoNotCount<RedactionFinding>(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.record;
}

}  // namespace
}  // namespace strovia::schema
