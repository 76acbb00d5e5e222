/*
 * Checks the daemon's health row and the machine inventory on a fresh in-memory store for each
 * test. Health rows are written with and without defaults and read back, then damaged by SQL to
 * see how decoding copes. The inventory test imports sessions first, because machines are listed
 * from sessions and labels only rename them.
 */
#include <gtest/gtest.h>

#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/daemon_health.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

LocalMachine Label(const std::string& id, const std::string& label) {
  LocalMachine m;
  m.ID = id;
  m.Label = label;
  return m;
}

class DaemonHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenOrDie(":memory:");
    ASSERT_TRUE(store_);
  }
  Store& store() { return *store_; }
  std::unique_ptr<Store> store_;
};

TEST_F(DaemonHealthTest, DefaultsAndReplacement) {
  EXPECT_TRUE(testing::IsNotFound(sqlite::GetDaemonHealth(store())));

  // A row under another id must not satisfy the read, which looks for "local" alone.
  DaemonHealth other;
  other.ID = "other";
  other.Status = "ok";
  ASSERT_TRUE(sqlite::UpsertDaemonHealth(store(), other));
  EXPECT_TRUE(testing::IsNotFound(sqlite::GetDaemonHealth(store())));

  // An empty record takes each default: the id "local", the status "unknown" and the store's clock
  // for the three times.
  ASSERT_TRUE(sqlite::UpsertDaemonHealth(store(), {}));
  auto got = sqlite::GetDaemonHealth(store());
  ASSERT_TRUE(got);
  const base::Time now = testing::TestClock().Now();
  EXPECT_EQ(got->ID, "local");
  EXPECT_EQ(got->Status, "unknown");
  EXPECT_EQ(got->StartedAt, now);
  EXPECT_EQ(got->HeartbeatAt, now);
  EXPECT_EQ(got->LastReconcileAt, now);

  const base::Time started = base::Time::Unix(1767000000);
  const base::Time beat = base::Time::Unix(1767100000, 5);
  DaemonHealth h;
  h.Status = "error";
  h.StartedAt = started;
  h.HeartbeatAt = beat;
  h.LastScanned = 9;
  h.LastFailed = 2;
  h.LastError = "boom";
  h.Metadata = {{"uploader", "idle"}};
  ASSERT_TRUE(sqlite::UpsertDaemonHealth(store(), h));
  got = sqlite::GetDaemonHealth(store());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "error");
  EXPECT_EQ(got->StartedAt, started);
  // No reconcile time was given, so it follows the heartbeat and not the clock.
  EXPECT_EQ(got->LastReconcileAt, beat);
  EXPECT_EQ(got->LastScanned, 9);
  EXPECT_EQ(got->LastFailed, 2);
  EXPECT_EQ(got->LastError, "boom");
  EXPECT_EQ(got->Metadata, (schema::StringMap{{"uploader", "idle"}}));

  // A JSON array is valid JSON but no map, and 'x' is no time; both must decode to empty values
  // without an error.
  testing::ExecOrDie(store(), "UPDATE daemon_health SET metadata = '[1]', started_at = 'x'");
  got = sqlite::GetDaemonHealth(store());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Metadata.empty());
  EXPECT_TRUE(got->StartedAt.IsZero());
}

TEST_F(DaemonHealthTest, MachineLabelsAndInventory) {
  // Start and end are seconds after 1767000000, which is 09:20:00 UTC on 2025-12-29.
  auto session = [&](const std::string& id, const std::string& machine, int64_t start,
                     int64_t end) {
    SessionImport in;
    in.Session = testing::MakeSession(id);
    in.Session.MachineID = machine;
    in.Session.StartedAt = base::Time::Unix(1767000000 + start);
    in.Session.UpdatedAt = base::Time::Unix(1767000000 + end);
    ASSERT_TRUE(sqlite::ImportSession(store(), in));
  };
  session("s1", "m-b", 50, 60);
  session("s2", "m-b", 10, 20);
  session("s3", "m-a", 5, 5);
  // A session without a machine id still forms a group of its own, which sorts first.
  session("s4", "", 1, 2);

  EXPECT_TRUE(sqlite::RememberMachineLabels(store(), {}));
  // Only "m-a" and "m-gone" are stored, hence the count of 2 at the end. "m-gone" has no session,
  // so the inventory leaves it out.
  ASSERT_TRUE(sqlite::RememberMachineLabels(
      store(), {Label("m-a", "Laptop"), Label("m-b", "   "), Label("  ", "Blank id"),
                Label("m-gone", "Old desktop")}));
  ASSERT_TRUE(sqlite::RememberMachineLabels(store(), {Label("m-a", " Work laptop ")}));

  auto machines = sqlite::LocalMachines(store());
  ASSERT_TRUE(machines) << machines.error().message();
  ASSERT_EQ(machines->size(), 3u);
  EXPECT_EQ((*machines)[0].ID, "");
  EXPECT_EQ((*machines)[0].SessionCount, 1);
  EXPECT_EQ((*machines)[1].ID, "m-a");
  EXPECT_EQ((*machines)[1].Label, " Work laptop ");
  const LocalMachine& b = (*machines)[2];
  // Its blank label was skipped, so the id stands in for it.
  EXPECT_EQ(b.Label, "m-b");
  EXPECT_EQ(b.SessionCount, 2);
  // The oldest start comes from s2 (second 10) and the newest update from s1 (second 60, so
  // 09:21:00): the two ends need not belong to one session.
  EXPECT_EQ(b.OldestSessionAt, "2025-12-29T09:20:10.000000000Z");
  EXPECT_EQ(b.NewestSessionAt, "2025-12-29T09:21:00.000000000Z");
  EXPECT_EQ(testing::QueryInt(store(), "SELECT COUNT(*) FROM archive_machine_labels"), 2);

  // The JSON form: the times are left out when empty.
  EXPECT_EQ(*json::Marshal(b), R"({"id":"m-b","label":"m-b","sessionCount":2,)"
                               R"("oldestSessionAt":"2025-12-29T09:20:10.000000000Z",)"
                               R"("newestSessionAt":"2025-12-29T09:21:00.000000000Z"})");
  EXPECT_EQ(*json::Marshal(Label("m-x", "X")), R"({"id":"m-x","label":"X","sessionCount":0})");
  LocalMachine back;
  ASSERT_TRUE(json::Unmarshal(*json::Marshal(b), back));
  EXPECT_EQ(back.NewestSessionAt, b.NewestSessionAt);
  EXPECT_EQ(back.SessionCount, 2);
}

}  // namespace
}  // namespace strovia::sqlite
