/*
 * Pins down the query helpers with tables and single checks: limits that fall back or are capped,
 * key priority, whole-second UTC times and source labels. The requests are built in memory and
 * carry nothing but query values.
 */
#include "cli/internal/apiserve/query.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strovia::apiserve {
namespace {

Request WithQuery(std::vector<std::pair<std::string, std::string>> values) {
  Request r;
  // A multimap keeps equal keys in insertion order, which the repeated "limit" and "q" cases rely
  // on.
  for (auto& [k, v] : values) r.query.emplace(k, v);
  return r;
}

TEST(QueryTest, LimitsFallBackOrClamp) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    int64_t limit;
    int64_t per_source;
  };
  // The twenty-digit limit does not fit in an int64_t, so it counts as unparsable and gives the
  // fallback 25, not the cap 100.
  const std::vector<Case> cases = {
      {{}, 25, 0},
      {{{"limit", "0"}, {"per_source_limit", "0"}}, 25, 0},
      {{{"limit", "-5"}, {"per_source_limit", "-1"}}, 25, 0},
      {{{"limit", "ten"}, {"per_source_limit", "x"}}, 25, 0},
      {{{"limit", " 7 "}, {"per_source_limit", " 3\t"}}, 7, 3},
      {{{"limit", "100"}, {"per_source_limit", "50"}}, 100, 50},
      {{{"limit", "1000"}, {"per_source_limit", "80"}}, 100, 50},
      {{{"limit", "99999999999999999999"}}, 25, 0},
      {{{"limit", "4"}, {"limit", "9"}}, 4, 0},
      {{{"limit", "2.5"}}, 25, 0},
  };
  for (const Case& c : cases) {
    Request r = WithQuery(c.query);
    EXPECT_EQ(limitFromRequest(r, 25), c.limit) << ::testing::PrintToString(c.query);
    EXPECT_EQ(perSourceLimitFromRequest(r), c.per_source) << ::testing::PrintToString(c.query);
  }
}

TEST(QueryTest, FirstQueryValueTakesTheFirstNonBlankKeyInOrder) {
  Request r = WithQuery({{"q", "  "}, {"query", " find me "}, {"term", "later"}, {"q", "second"}});
  // The first "q" is blank, so "query" wins, although a later "q" holds "second".
  EXPECT_EQ(firstQueryValue(r.query, {"q", "query", "term"}), "find me");
  // The order of the keys passed in decides, not the map's order, where "query" sorts before
  // "term".
  EXPECT_EQ(firstQueryValue(r.query, {"term", "query"}), "later");
  EXPECT_EQ(firstQueryValue(r.query, {"q"}), "");
  EXPECT_EQ(firstQueryValue(r.query, {"missing"}), "");
}

TEST(QueryTest, ApiTimesAreWholeSecondsInUtc) {
  EXPECT_EQ(formatAPITime(base::Time()), "");
  // The fraction .987654321 is dropped; rounding would give 09:30:01.
  EXPECT_EQ(formatAPITime(base::ParseRFC3339("2025-03-01T09:30:00.987654321Z").value()),
            "2025-03-01T09:30:00Z");
  // 11:30:05 at two hours ahead of UTC is 09:30:05Z.
  EXPECT_EQ(formatAPITime(base::ParseRFC3339("2025-03-01T11:30:05+02:00").value()),
            "2025-03-01T09:30:05Z");
}

TEST(QueryTest, SourceLabels) {
  EXPECT_EQ(sourceLabel("claude_code"), "Claude Code");
  EXPECT_EQ(sourceLabel("t3_code"), "T3 Code");
  EXPECT_EQ(sourceLabel("opencode"), "OpenCode");
  // No agent stands behind "import", so it comes back unchanged.
  EXPECT_EQ(sourceLabel("import"), "import");
  EXPECT_EQ(sourceLabel("Codex"), "Codex");
  EXPECT_EQ(sourceLabel(""), "");
}

}  // namespace
}  // namespace strovia::apiserve
