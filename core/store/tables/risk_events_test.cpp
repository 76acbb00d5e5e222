/*
 * Checks the archive-wide and per-session reads of risky events on stores filled through
 * ImportSession. The first three tests use in-memory stores and cover order, limits, counts and
 * the failure on an event without a risk. The last needs a file, because it opens further
 * connections to the same archive, swaps the index on risk, holds the write lock and reopens the
 * store. Its blocks depend on their order: each one starts from the index and the events the one
 * before it left behind.
 */
#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"
#include "core/store/tables/risk_events.h"

namespace strovia::sqlite {
namespace {

using testing::MakeEvent;
using testing::MakeSession;

// The command is the same for each event; the test of ListAllEvents reads it back to show that
// more than the ids survive the trip.
schema::Event Risky(const std::string& session, const std::string& id, const std::string& risk,
                    int64_t at) {
  return MakeEvent(session, id,
                   {.Command = "rm -rf build", .Risk = risk, .At = base::Time::Unix(at)});
}

// The session is made from its id alone, and callers pass events built with that same id.
void Import(Store& store, const std::string& session, std::vector<schema::Event> events) {
  SessionImport in;
  in.Session = MakeSession(session);
  in.Events = std::move(events);
  auto st = sqlite::ImportSession(store, in);
  ASSERT_TRUE(st) << st.error().message();
}

std::vector<std::string> IDs(const std::vector<schema::Event>& events) {
  std::vector<std::string> out;
  for (const schema::Event& e : events) out.push_back(e.ID);
  return out;
}

TEST(RiskEventsTest, ListDefaultsToFiftyNewestFirst) {
  auto store = testing::OpenOrDie(":memory:");
  std::vector<schema::Event> events;
  // e00 to e59 get the times 1000 to 1059, even numbers "critical" and odd ones "high", so the
  // list has to merge two risk levels by time.
  for (int i = 0; i < 60; ++i) {
    events.push_back(Risky("s1", fmt::format("e{:02}", i), i % 2 ? "high" : "critical", 1000 + i));
  }
  // The newest event of all, yet "low": it would head the list if the risk filter let it through.
  events.push_back(Risky("s1", "low-newest", "low", 5000));
  // Equal times come in id order.
  events.push_back(Risky("s1", "tie-b", "medium", 4000));
  events.push_back(Risky("s1", "tie-a", "medium", 4000));
  Import(*store, "s1", events);

  auto list = sqlite::ListRiskEvents(*store, base::Time(), 0);
  ASSERT_TRUE(list) << list.error().message();
  // The two ties take the first places, which leaves 48 for the numbered events: e59 down to e12.
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ((*list)[0].ID, "tie-a");
  EXPECT_EQ((*list)[1].ID, "tie-b");
  EXPECT_EQ((*list)[2].ID, "e59");
  EXPECT_EQ((*list)[49].ID, "e12");
  EXPECT_EQ((*list)[2].Risk, "high");
  EXPECT_TRUE((*list)[2].At.Equal(base::Time::Unix(1059)));

  // The bound is inclusive: e58, at exactly 1058, stays and e57 drops out. A limit of -1 means the
  // default, just as 0 does.
  auto since = sqlite::ListRiskEvents(*store, base::Time::Unix(1058), -1);
  ASSERT_TRUE(since);
  EXPECT_EQ(IDs(*since), (std::vector<std::string>{"tie-a", "tie-b", "e59", "e58"}));

  // 60 numbered events and the two ties; the count has no limit, and "low" is left out here too.
  auto count = sqlite::CountRiskEvents(*store);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 62);
}

TEST(RiskEventsTest, PerSessionReadsLeaveOutLow) {
  auto store = testing::OpenOrDie(":memory:");
  Import(*store, "s1",
         {Risky("s1", "a", "high", 300), Risky("s1", "b", "low", 100),
          Risky("s1", "c", "medium", 200), Risky("s1", "d", "critical", 200)});
  Import(*store, "s2", {Risky("s2", "x", "low", 100)});
  Import(*store, "s3", {Risky("s3", "y", "high", 100), Risky("s3", "z", "high", 101)});

  // Oldest first: "c" and "d" share the time 200 and are ordered by id, not by how severe they
  // are, then comes "a" at 300. "b" is the oldest but "low".
  auto list = sqlite::ListRiskEventsForSession(*store, "s1");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(IDs(*list), (std::vector<std::string>{"c", "d", "a"}));
  // A session whose events are all "low" gives an empty list, not an error.
  auto none = sqlite::ListRiskEventsForSession(*store, "s2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Without ids the call returns an empty map before it takes a connection.
  auto empty = sqlite::CountRiskEventsBySession(*store, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // "s2" has only a "low" event and "missing" has no session; both are simply absent, so a caller
  // has to read an absent key as zero.
  auto counts = sqlite::CountRiskEventsBySession(*store, {"s3", "s2", "s1", "missing"});
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"s1", 3}, {"s3", 2}}));
}

TEST(RiskEventsTest, ListAllEventsOrderAndUnclassifiedRows) {
  auto store = testing::OpenOrDie(":memory:");
  // "s2" is imported before "s1", and "b" before "a", so the expected order can only come from the
  // sort by session, time and id.
  Import(*store, "s2", {Risky("s2", "b", "low", 100), Risky("s2", "a", "low", 100)});
  Import(*store, "s1", {Risky("s1", "late", "high", 900), Risky("s1", "early", "low", 1)});
  auto all = sqlite::ListAllEvents(*store);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{"early", "late", "a", "b"}));
  EXPECT_EQ((*all)[0].Command, "rm -rf build");

  // An event stored without a risk is no risk level: the read fails.
  Import(*store, "s3", {Risky("s3", "unrated", "", 5)});
  // One unrated event among five fails the whole read; the four good ones are not returned.
  auto failed = sqlite::ListAllEvents(*store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unknown risk level \"\"");
}

}  // namespace
// Only risky events are indexed by risk. An archive an earlier release made
// (its index holds every event) is narrowed by the first open that finds the
// write lock free, and no open waits for it; the archive-wide reads take the
// narrow index, and the reads of earlier releases, which bind the levels,
// give the same rows from either index.
TEST(RiskIndexTest, EarlierArchivesAreNarrowedAndEveryReaderAgrees) {
  testing::TempDir dir;
  const std::string path = dir / "strovia.db";
  // Opens a connection of its own on each call, so it sees what is committed in the file. Errors
  // come back as text, which makes the comparison fail with the reason in its message.
  auto index_sql = [&] {
    auto db = sql::Connection::Open(path);
    if (!db) return db.error().message();
    auto st = db->Prepare("SELECT sql FROM sqlite_master WHERE name = 'idx_events_risk_at'");
    if (!st) return st.error().message();
    auto row = st->Step();
    return row && *row ? std::string(st->ColumnText(0)) : std::string("none");
  };
  // Compared as a whole string with the statement SQLite keeps in sqlite_master, so a change of
  // spacing or wording in the schema's statement has to be repeated here.
  constexpr char kNarrow[] =
      "CREATE INDEX idx_events_risk_at ON events(risk, at DESC, id ASC) WHERE risk IN ('medium', "
      "'high', 'critical')";
  constexpr char kWide[] = "CREATE INDEX idx_events_risk_at ON events(risk, at DESC, id ASC)";
  // Puts the wide index back and removes the layout_checked mark, after which the next open that
  // gets the write lock is expected to narrow the index again.
  auto make_earlier = [&] {
    auto db = sql::Connection::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(std::string("DROP INDEX idx_events_risk_at; ") + kWide +
                         "; DELETE FROM store_meta WHERE k = 'layout_checked'"));
  };
  const std::vector<std::string> newest_first = {"e6", "e5", "e3", "e1"};
  // The expected rows are the same for both indexes; `narrow` only labels the failure message of
  // the plan check.
  auto reads_agree = [&](Store& store, bool narrow) {
    auto list = sqlite::ListRiskEvents(store, base::Time(), 0);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(IDs(*list), newest_first);
    // The bound 1004 is the time of e4, which is "low", so only e5 and e6 remain.
    auto since = sqlite::ListRiskEvents(store, base::Time::Unix(1004), 0);
    ASSERT_TRUE(since) << since.error().message();
    EXPECT_EQ(IDs(*since), (std::vector<std::string>{"e6", "e5"}));
    auto count = sqlite::CountRiskEvents(store);
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, 4);
    auto db = sql::Connection::Open(path);
    ASSERT_TRUE(db);
    // As the releases before the narrow index read.
    auto old = db->Prepare(
        "SELECT id FROM events WHERE risk IN (?, ?, ?) ORDER BY at DESC, id ASC LIMIT ?");
    ASSERT_TRUE(old);
    old->BindText(1, "medium").BindText(2, "high").BindText(3, "critical").BindInt64(4, 50);
    std::vector<std::string> ids;
    // The loop stops on an error just as it does at the end, so a failed step shows up as missing
    // ids in the comparison below.
    for (auto row = old->Step(); row && *row; row = old->Step()) {
      ids.emplace_back(old->ColumnText(0));
    }
    EXPECT_EQ(ids, newest_first);
    // The levels are written out as in the store's own query: with bound values SQLite could not
    // match the condition of the partial index. Column 3 of the plan holds its readable text.
    auto plan = db->Prepare(
        "EXPLAIN QUERY PLAN SELECT id FROM events WHERE risk IN ('medium', 'high', 'critical') "
        "ORDER BY at DESC, id ASC LIMIT 50");
    ASSERT_TRUE(plan);
    std::string detail;
    for (auto row = plan->Step(); row && *row; row = plan->Step()) {
      detail += std::string(plan->ColumnText(3)) + "\n";
    }
    EXPECT_NE(detail.find("idx_events_risk_at"), std::string::npos) << narrow << "\n" << detail;
  };
  {
    auto store = testing::OpenOrDie(path);
    ASSERT_TRUE(store);
    Import(*store, "s1",
           {Risky("s1", "e0", "low", 1000), Risky("s1", "e1", "medium", 1001),
            Risky("s1", "e2", "low", 1002), Risky("s1", "e3", "critical", 1003),
            Risky("s1", "e4", "low", 1004), Risky("s1", "e5", "high", 1005),
            Risky("s1", "e6", "high", 1006)});
    reads_agree(*store, true);
  }
  // A new archive has the narrow index from the start.
  EXPECT_EQ(index_sql(), kNarrow);

  make_earlier();
  {
    // Another process writes: the open neither waits nor fails, and the
    // wide index serves until a later open.
    auto other = sql::Connection::Open(path);
    ASSERT_TRUE(other);
    // Takes the write lock at once without writing anything, so the open below meets a held lock
    // while reads can still go on.
    ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(index_sql(), kWide);
    reads_agree(**store, false);
    ASSERT_TRUE(other->Exec("ROLLBACK"));
  }
  {
    auto store = testing::OpenOrDie(path);
    ASSERT_TRUE(store);
    // The lock is free now, so this open replaces the wide index that the one before had to leave.
    EXPECT_EQ(index_sql(), kNarrow);
    reads_agree(*store, true);
    // Events an earlier release writes into the narrow index are read too.
    Import(*store, "s2", {Risky("s2", "e7", "critical", 1007), Risky("s2", "e8", "low", 1008)});
    // Of the two new events only e7 joins the list, at its head with time 1007; e8 is newer but
    // "low".
    auto list = sqlite::ListRiskEvents(*store, base::Time(), 0);
    ASSERT_TRUE(list);
    EXPECT_EQ(IDs(*list), (std::vector<std::string>{"e7", "e6", "e5", "e3", "e1"}));
  }
}

}  // namespace strovia::sqlite
