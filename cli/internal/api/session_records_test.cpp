#include "cli/internal/api/session_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/session_routes_testing.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"

namespace strovia::api {
namespace {

using sqlite::testing::MakeEvent;
using testing::kMarker;
using testing::kSecret;
using testing::SessionRoutesTest;

TEST_F(SessionRoutesTest, RiskCountsOfLongListsAreMergedAcrossQueries) {
  sqlite::SessionImport a;
  a.Session = Session("a");
  a.Events = {MakeEvent("a", "a1", {.Risk = "high"}), MakeEvent("a", "a2", {.Risk = "low"})};
  Import(a);
  sqlite::SessionImport z;
  z.Session = Session("z");
  z.Events = {MakeEvent("z", "z1", {.Risk = "medium"}), MakeEvent("z", "z2", {.Risk = "critical"})};
  Import(z);

  // More ids than SQLite binds in one statement by default (32,766), so the
  // counts come from several queries; the two archived sessions sit at
  // either end of the list.
  std::vector<schema::Session> listed(40'000);
  for (size_t i = 0; i < listed.size(); ++i) listed[i].ID = "missing-" + std::to_string(i);
  listed.front().ID = "a";
  listed.back().ID = "z";
  auto counts = riskCountsForSessions(*store_, listed);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"a", 1}, {"z", 2}}));
}

TEST_F(SessionRoutesTest, RedactedRiskEventsNeedTheirSessions) {
  Import(Session("s1"));
  schema::Event e = MakeEvent("s1", "e1", {.Risk = "high"});
  e.Command = std::string("aws --key ") + kSecret;
  auto dtos = redactedRiskEventDTOs(*store_, {e, e});
  ASSERT_TRUE(dtos) << dtos.error().message();
  ASSERT_EQ(dtos->size(), 2u);
  EXPECT_EQ((*dtos)[0].command, std::string("aws --key ") + kMarker);
  EXPECT_EQ((*dtos)[0].citation, "s1:event:e1");

  auto orphan = redactedRiskEventDTOs(*store_, {e, MakeEvent("gone", "e2", {.Risk = "high"})});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(base::Is(orphan.error(), sqlite::ErrNotFound)) << orphan.error().message();
}

}  // namespace
}  // namespace strovia::api
