/*
 * Checks the dashboard and source records on two levels. The daemon and upload records are built
 * directly from rows and metadata made here, with a fixed time, and some are compared as exact
 * JSON, which pins the field order and the fields left out. The fixture tests fill a store or a
 * sources.json, fetch the routes and decode the replies. They cover the limits on the lists, the
 * redaction of secrets, the ids of sources that share a type, and the failures.
 */
#include "cli/internal/api/dashboard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/api/source_routes_testing.h"
#include "core/base/json/json.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/daemon_health.h"
#include "core/store/tables/import.h"

namespace strovia::api {

using apiserve::errorResponse;

namespace {

using sqlite::testing::MakeEvent;
using testing::kMarker;
using testing::kSecret;

// Passed in as the current time by the direct tests. It does not reach the routes, which read the
// system clock.
const base::Time kNow = base::Time::Unix(1767348000);  // 2026-01-02T10:00:00Z

// Sets both times to the same value and leaves the counters, the last error and the metadata at
// their defaults.
sqlite::DaemonHealth Row(std::string status, base::Time heartbeat) {
  sqlite::DaemonHealth row;
  row.ID = "local";
  row.Status = std::move(status);
  row.HeartbeatAt = heartbeat;
  row.LastReconcileAt = heartbeat;
  return row;
}

TEST(DashboardDaemonTest, StateFollowsHeartbeatAgeThenStatus) {
  struct Case {
    const char* name;
    bool found;
    sqlite::DaemonHealth row;
    std::string state;
  };
  // Two rows pin the limit: 24 hours is healthy and one nanosecond more is stale. The failing rows
  // show that age is judged first: at 25 hours "error" is reported as stale, at exactly 24 hours
  // as error. "Error" with a capital counts as healthy because the comparison is exact.
  const Case cases[] = {
      {"no row", false, Row("ok", kNow), "never_run"},
      {"heartbeat unset", true, Row("error", base::Time{}), "unknown"},
      {"exactly a day old", true, Row("ok", kNow.Add(-24 * base::kHour)), "healthy"},
      {"a day and a nanosecond", true, Row("ok", kNow.Add(-24 * base::kHour - 1)), "stale"},
      {"old and failing", true, Row("error", kNow.Add(-25 * base::kHour)), "stale"},
      {"fresh and failing", true, Row("error", kNow.Add(-base::kMinute)), "error"},
      {"exactly a day old, failing", true, Row("error", kNow.Add(-24 * base::kHour)), "error"},
      {"status other than error", true, Row("Error", kNow), "healthy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dashboardDaemonDTO(c.found, kNow, c.row).state, c.state);
  }
}

TEST(DashboardDaemonTest, RowIsCopiedWithWholeSecondTimes) {
  // A tenth of a second before kNow. The expected 09:59:59Z shows that fractions are cut off;
  // rounding would give 10:00:00Z.
  sqlite::DaemonHealth row = Row("ok", base::Time::Unix(1767347999, 900000000));
  // An unset time must appear as an empty string, not vanish from the JSON.
  row.LastReconcileAt = base::Time{};
  row.LastScanned = 4;
  row.LastImported = 3;
  row.LastSkipped = 2;
  row.LastFailed = 1;
  row.LastError = "boom";
  auto text = json::Marshal(dashboardDaemonDTO(true, kNow, row));
  ASSERT_TRUE(text);
  // The row has no metadata, so artifactSync is left out altogether.
  EXPECT_EQ(
      *text,
      R"({"state":"healthy","status":"ok","heartbeatAt":"2026-01-02T09:59:59Z","lastReconcileAt":"",)"
      R"("lastScanned":4,"lastImported":3,"lastSkipped":2,"lastFailed":1,"lastError":"boom"})");

  // The same filled row with found false: none of its values may show through, and the empty
  // lastError is omitted.
  text = json::Marshal(dashboardDaemonDTO(false, kNow, row));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"state":"never_run","status":"","heartbeatAt":"","lastReconcileAt":"",)"
                   R"("lastScanned":0,"lastImported":0,"lastSkipped":0,"lastFailed":0})");
}

TEST(ArtifactSyncTest, CountersAndThreadProgressFromMetadata) {
  struct Case {
    const char* name;
    schema::StringMap metadata;
    std::string json;  // "" when no record
  };
  // These nine counters are written even when they are 0, unlike the thread fields.
  const std::string zeros =
      R"("planned":0,"hashing":0,"uploading":0,"uploaded":0,"verified":0,"processing":0,"searchable":0,"blocked":0,"retrying":0)";
  // The values of 99 are decoys under the names that must be ignored: the old names when the
  // backed-up key is present, the newer uploading name when it is not. In the older row, syncing 1
  // becomes threadUploading, and with confirming 2 it makes threadSyncing 3. The 9 in the
  // bad-counters row is dropped because there is no thread total.
  const Case cases[] = {
      {"no state", {{"artifact_sync_planned", "3"}, {"artifact_sync_thread_total", "2"}}, ""},
      {"empty state", {{"artifact_sync_state", ""}, {"artifact_sync_planned", "3"}}, ""},
      {"bad counters read as zero",
       {{"artifact_sync_state", "idle"},
        {"artifact_sync_planned", "-3"},
        {"artifact_sync_hashing", "abc"},
        {"artifact_sync_uploading", " 4"},
        {"artifact_sync_uploaded", "4 "},
        {"artifact_sync_verified", ""},
        {"artifact_sync_processing", "+"},
        {"artifact_sync_thread_uploading", "9"}},
       R"({"state":"idle",)" + zeros + "}"},
      {"counters and texts",
       {{"artifact_sync_state", "uploading"},
        {"artifact_sync_planned", "+7"},
        {"artifact_sync_retrying", "12"},
        {"artifact_sync_last_error", "quota"},
        {"artifact_sync_skip_reason", "offline"},
        {"artifact_sync_thread_attention_reason", "ignored without thread total"}},
       R"({"state":"uploading","planned":7,"hashing":0,"uploading":0,"uploaded":0,"verified":0,"processing":0,"searchable":0,"blocked":0,"retrying":12,)"
       R"("threadAttentionReason":"ignored without thread total","lastError":"quota","skipReason":"offline"})"},
      {"thread progress with zeros",
       {{"artifact_sync_state", "idle"},
        {"artifact_sync_thread_total", ""},
        {"artifact_sync_thread_backed_up", "5"},
        {"artifact_sync_thread_synced", "99"},
        {"artifact_sync_thread_uploading", "2"},
        {"artifact_sync_thread_syncing", "99"},
        {"artifact_sync_thread_confirming", "3"}},
       R"({"state":"idle",)" + zeros +
           R"(,"threadTotal":0,"threadBackedUp":5,"threadUploading":2,"threadConfirming":3,"threadSynced":5,"threadSyncing":5,"threadQueued":0,"threadAttention":0})"},
      {"older thread keys",
       {{"artifact_sync_state", "idle"},
        {"artifact_sync_thread_total", "10"},
        {"artifact_sync_thread_synced", "6"},
        {"artifact_sync_thread_uploading", "99"},
        {"artifact_sync_thread_syncing", "1"},
        {"artifact_sync_thread_confirming", "2"},
        {"artifact_sync_thread_queued", "1"},
        {"artifact_sync_thread_attention", "1"}},
       R"({"state":"idle",)" + zeros +
           R"(,"threadTotal":10,"threadBackedUp":6,"threadUploading":1,"threadConfirming":2,"threadSynced":6,"threadSyncing":3,"threadQueued":1,"threadAttention":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = artifactSyncDTOFromMetadata(c.metadata);
    // Ends the row here, since without a record there is nothing to serialize.
    if (c.json.empty()) {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    // Stops the test on failure, because the next step dereferences the optional.
    ASSERT_TRUE(d.has_value());
    auto text = json::Marshal(*d);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
  }
}

// Adds a short way to make events with a given risk and time to the shared fixture for the source
// routes.
class DashboardTest : public testing::SourceRoutesTest {
 protected:
  // The last argument is in seconds after the same moment as kNow, so a larger number means a
  // newer event.
  schema::Event RiskEvent(const std::string& session, const std::string& id, std::string risk,
                          int64_t at) {
    return MakeEvent(session, id,
                     {.Risk = std::move(risk), .At = base::Time::Unix(1767348000 + at)});
  }
};

TEST_F(DashboardTest, EmptyArchive) {
  auto res = Get("/api/dashboard");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string& b = res->body;
  // Searched for as a fragment, because the whole body also holds the default sources, which this
  // test does not spell out.
  EXPECT_NE(
      b.find(
          R"("daemon":{"state":"never_run","status":"","heartbeatAt":"","lastReconcileAt":"","lastScanned":0,"lastImported":0,"lastSkipped":0,"lastFailed":0})"),
      std::string::npos)
      << b;
  // Empty lists must be written as [] and not left out.
  EXPECT_NE(b.find(R"("sessions":[],"redactions":[],"riskEvents":[]})"), std::string::npos) << b;
  auto d = Decode<dashboardResponse>(res);
  EXPECT_EQ(d.totals.sessions, 0);
  EXPECT_EQ(d.totals.redactions, 0);
  EXPECT_EQ(d.totals.riskEvents, 0);
  // Only more than zero, so that adding a default source does not break the test.
  EXPECT_GT(d.totals.sources, 0);  // the default sources
  EXPECT_EQ(d.totals.sources, static_cast<int64_t>(d.sources.size()));
}

TEST_F(DashboardTest, SourceRecordsNameSharedTypesByRoot) {
  const std::string claude = home_ + "/.claude/projects";
  const std::string codex_a = home_ + "/.codex/sessions";
  // The doubled and trailing slashes are deliberate: the id expected below has the path without
  // them.
  const std::string codex_b = home_ + "/work//codex/";
  MakeDir(claude);
  MakeDir(codex_a);
  WriteText(data_dir_ + "/sources.json", R"({"sources":[
    {"source_type":"claude_code","root_path":"~/.claude/projects"},
    {"source_type":"codex","root_path":"~/.codex/sessions"},
    {"source_type":"codex","root_path":")" + codex_b +
                                             R"(","enabled":false},
    {"source_type":"pi","root_path":"/nonexistent/pi"}]})");
  // Gives one of the two codex roots an imported file, so the counts show that files are assigned
  // by root and not by type.
  RecordImport("codex", codex_a + "/a.jsonl");

  auto res = Get("/api/sources");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto d = Decode<sourcesResponse>(res);
  struct Want {
    std::string id, name, status;
    int64_t files;
  };
  // The two codex sources are told apart by their root path, while the types that occur once get
  // the short id. The disabled one still makes its type count as shared.
  const std::vector<Want> want = {
      {"claude", "Claude Code", "needs_setup", 0},
      {"codex:" + codex_a, "Codex", "watching", 1},
      {"codex:" + home_ + "/work/codex", "Codex", "paused", 0},
      {"pi", "Pi", "needs_setup", 0},
  };
  // Has to stop the test on a mismatch, because the loop indexes both lists.
  ASSERT_EQ(d.sources.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(d.sources[i].id, want[i].id);
    EXPECT_EQ(d.sources[i].name, want[i].name);
    EXPECT_EQ(d.sources[i].status, want[i].status);
    EXPECT_EQ(d.sources[i].files, want[i].files);
  }

  // Both routes must give the same ids in the same order, and the total includes paused sources
  // and those that need setup.
  auto dash = Decode<dashboardResponse>(Get("/api/dashboard"));
  ASSERT_EQ(dash.sources.size(), d.sources.size());
  for (size_t i = 0; i < d.sources.size(); ++i) EXPECT_EQ(dash.sources[i].id, d.sources[i].id);
  EXPECT_EQ(dash.totals.sources, 4);
}

TEST_F(DashboardTest, RecentSessionsRiskEventsAndTotals) {
  // Nine sessions are one more than the list may hold, so s0 has to drop out while the total still
  // says 9.
  for (int i = 0; i < 9; ++i) {
    sqlite::SessionImport import;
    import.Session = Session("s" + std::to_string(i), "codex", i);
    if (i == 8) {
      import.Session.Title = std::string("deploy with ") + kSecret;
      import.Events = {RiskEvent("s8", "e-low", "low", 1), RiskEvent("s8", "e-med", "medium", 2)};
      // These five are the newest events, at seconds 10 to 14. They fill the list of five and push
      // out the medium one at second 2.
      for (int k = 0; k < 5; ++k) {
        schema::Event e = RiskEvent("s8", "e-high" + std::to_string(k), "high", 10 + k);
        // The secret is in an event's command as well as in the session title, so both paths
        // through redaction are exercised.
        e.Command = std::string("export KEY=") + kSecret;
        import.Events.push_back(e);
      }
      // Stored as already acknowledged, yet it counts in the redactions total, which counts table
      // rows whatever their status.
      schema::RedactionFinding f;
      f.ID = "f1";
      f.SessionID = "s8";
      f.RuleID = "aws_access_key";
      f.Severity = "high";
      f.Status = "acked";
      f.Span = {0, 4};
      import.RedactionFindings = {f};
    }
    Import(import);
  }
  // The route measures the heartbeat's age with the system clock, so kNow would make the expected
  // state depend on the day of the run.
  sqlite::DaemonHealth row = Row("ok", base::SystemClock().Now());
  row.Metadata = {{"artifact_sync_state", "idle"}, {"artifact_sync_verified", "3"}};
  ASSERT_TRUE(sqlite::UpsertDaemonHealth(*store_, row).has_value());

  auto res = Get("/api/dashboard");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Looks through the whole body, so a leak in a field that the later checks don't name is found
  // too.
  EXPECT_EQ(res->body.find(kSecret), std::string::npos) << res->body;
  auto d = Decode<dashboardResponse>(res);
  EXPECT_EQ(d.daemon.state, "healthy");
  ASSERT_TRUE(d.daemon.artifactSync.has_value());
  EXPECT_EQ(d.daemon.artifactSync->verified, 3);
  EXPECT_EQ(d.totals.sessions, 9);
  EXPECT_EQ(d.totals.redactions, 1);
  // One medium and five high events; the low one is not counted.
  EXPECT_EQ(d.totals.riskEvents, 6);
  EXPECT_TRUE(d.redactions.empty());

  ASSERT_EQ(d.sessions.size(), 8u);
  EXPECT_EQ(d.sessions.front().id, "s8");
  EXPECT_EQ(d.sessions.back().id, "s1");
  EXPECT_EQ(d.sessions.front().title, std::string("deploy with ") + kMarker);
  EXPECT_EQ(d.sessions.front().risks, 6);

  // Newest first: e-high4 at second 14 down to e-high0 at second 10.
  ASSERT_EQ(d.riskEvents.size(), 5u);
  EXPECT_EQ(d.riskEvents.front().id, "e-high4");
  EXPECT_EQ(d.riskEvents.back().id, "e-high0");
  EXPECT_EQ(d.riskEvents.front().command, std::string("export KEY=") + kMarker);
}

TEST_F(DashboardTest, FailuresAnswer500) {
  // A directory in the place of the file makes reading it fail.
  MakeDir(data_dir_ + "/sources.json");
  for (const char* path : {"/api/dashboard", "/api/sources"}) {
    auto res = Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << path;
    // Only the start of the message is compared, which leaves the underlying reason free to
    // differ.
    EXPECT_TRUE(Decode<errorResponse>(res).error.starts_with("read sources config: ")) << res->body;
  }
  // Comes second, because a missing store is reported before the sources file is read and would
  // hide the first failure.
  server_.Store = nullptr;
  live_.reset();
  for (const char* path : {"/api/dashboard", "/api/sources"}) {
    auto res = Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_EQ(Decode<errorResponse>(res).error, "store is required");
  }
}

}  // namespace
}  // namespace strovia::api
