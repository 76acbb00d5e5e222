/*
 * Sends requests to the review, enable, disable and exclusions routes and checks the status, the
 * reply and the state left on disk. The fixture sets up source roots and three sessions but no
 * login; a test calls LogIn() when it needs one and ReviewID() for the id that enable and
 * exclusion requests carry. Such an id goes stale once the archive or the exclusions change, so
 * the order of imports, reviews and posts within a test matters.
 */
#include "cli/internal/api/sync_boundary.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/internal/api/source_routes_testing.h"
#include "core/cloudsync/state.h"
#include "core/store/sqlite/store.h"

namespace strovia::api {

using apiserve::errorResponse;

namespace {

class SyncBoundaryTest : public testing::SourceRoutesTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the steps below build on its home and data directories
    // and on Import.
    SourceRoutesTest::SetUp();
    // The login lives in credentials.json of the data directory only.
    setenv("STROVIA_CREDENTIALS_BACKEND", "file", 1);
    // Directories under home_, so that "~/a" and "~/b" in sources.json expand to exactly these
    // paths.
    root_a_ = home_ + "/a";
    root_b_ = home_ + "/b";
    MakeDir(root_a_);
    MakeDir(root_b_);
    // Roots given twice and out of order; the disabled one stays out of the review.
    WriteText(data_dir_ + "/sources.json", R"({"sources":[
      {"source_type":"codex","root_path":"~/b"},
      {"source_type":"claude_code","root_path":"~/a"},
      {"source_type":"cline","root_path":"~/b"},
      {"source_type":"pi","root_path":"/nonexistent/off","enabled":false}]})");
    // s1 and s2 share a project, so one project key selects both; s3 has none and can only be
    // selected by its id.
    Import(ProjectSession("s1", "/home/u/code/alpha"));
    Import(ProjectSession("s2", "/home/u/code/alpha"));
    Import(ProjectSession("s3", ""));
  }
  void TearDown() override {
    SourceRoutesTest::TearDown();
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv("STROVIA_CREDENTIALS_BACKEND");
  }

  static schema::Session ProjectSession(const std::string& id, const std::string& project) {
    schema::Session s = Session(id);
    s.ProjectPath = project;
    return s;
  }

  // The routes only look the login up, so a made-up one is enough and no cloud host is contacted.
  void LogIn() {
    WriteText(data_dir_ + "/credentials.json",
              R"({"endpoint":"https://cloud.invalid","token":"t-1","principal":{"userId":"u"}})");
  }

  // The id of the scope as it stands now; works without a login. It uses EXPECT because ASSERT
  // macros cannot be used in a function that returns a value, and gives "" when no reply came.
  std::string ReviewID() {
    auto res = Get("/api/sync/review");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    return Decode<syncBoundaryReviewDTO>(res).reviewId;
  }

  std::string root_a_, root_b_;
};

TEST_F(SyncBoundaryTest, ReviewShowsTheEnabledRootsAndEverySession) {
  schema::Session late = ProjectSession("s0", "/p");
  // This is 12:16:40.12 at +02:00, so the reply must both convert to UTC and drop the trailing
  // zeros: 10:16:40.12Z.
  late.UpdatedAt = base::Time::Unix(1767349000, 120000000).WithOffset(2 * 3600);
  Import(late);

  auto res = Get("/api/sync/review");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto d = Decode<syncBoundaryReviewDTO>(res);
  EXPECT_TRUE(d.reviewId.starts_with("review_")) << d.reviewId;
  EXPECT_EQ(d.account, "logged_out");
  EXPECT_FALSE(d.syncEnabled);
  // The settings list b, a, b and a disabled root; the review shows each enabled root once, in
  // sorted order.
  EXPECT_EQ(d.sourceRoots, (std::vector<std::string>{root_a_, root_b_}));
  ASSERT_EQ(d.sessions.size(), 4u);
  // Imported last but listed first, so the review does not follow the order of import.
  EXPECT_EQ(d.sessions[0].id, "s0");
  EXPECT_EQ(d.sessions[0].updatedAt, "2026-01-02T10:16:40.12Z");
  EXPECT_EQ(d.sessions[1].projectPath, "/home/u/code/alpha");
  EXPECT_EQ(d.sessions[1].sourceSessionId, "src-s1");
  EXPECT_EQ(d.dataClasses, (std::vector<std::string>{"source_artifacts"}));
  EXPECT_FALSE(d.cloudProcessingBoundary.empty());
  EXPECT_FALSE(d.remoteRetentionPolicy.empty());

  // The running server must notice the login on its next request.
  LogIn();
  EXPECT_EQ(Decode<syncBoundaryReviewDTO>(Get("/api/sync/review")).account, "logged_in");
}

TEST_F(SyncBoundaryTest, ReviewReportsEveryFailureAsConflict) {
  WriteText(data_dir_ + "/credentials.json", "{broken");
  auto res = Get("/api/sync/review");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_TRUE(Decode<errorResponse>(res).error.starts_with("load Cloud login: ")) << res->body;

  // The broken credentials are still in place, yet the missing store is what gets reported,
  // because it is checked first. live_ is reset so that the next request is served with the null
  // store.
  server_.Store = nullptr;
  live_.reset();
  res = Get("/api/sync/review");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(Decode<errorResponse>(res).error, "store is required");
}

TEST_F(SyncBoundaryTest, EnableChecksTheLoginBeforeTheBody) {
  // Neither body could enable anything: one is not JSON and the other names no real review.
  // Getting 401 for both shows that the login is judged first.
  for (const std::string& body : {std::string("not json"), std::string(R"({"reviewId":"x"})")}) {
    auto res = PostJSON("/api/sync/enable", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(Decode<errorResponse>(res).error, "Cloud login required before sync enable");
  }
  WriteText(data_dir_ + "/credentials.json", "{broken");
  auto res = PostJSON("/api/sync/enable", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(Decode<errorResponse>(res).error.starts_with("load Cloud login: "));
  // A refused enable must not leave a state file behind.
  EXPECT_FALSE(std::filesystem::exists(cloudsync::Path(data_dir_)));
}

TEST_F(SyncBoundaryTest, EnableRefusals) {
  LogIn();
  // A current id, so that the cases carrying it fail only for what they add to it. It stays valid
  // through the table because refusals change nothing.
  const std::string id = ReviewID();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // An unknown field or a string in place of a list fails decoding. An empty object decodes, but
  // its blank review id counts as stale here, whereas the exclusions route accepts a blank one.
  const Case cases[] = {
      {R"({"reviewId":")" + id + R"(","color":"red"})", 400, "invalid sync enable request"},
      {R"({"reviewId":")" + id + R"(","excludedSessionIds":"s1"})", 400,
       "invalid sync enable request"},
      {"{}", 409, "sync review is stale; review the current archive scope again"},
      {R"({"reviewId":"review_0000"})", 409,
       "sync review is stale; review the current archive scope again"},
      {R"({"reviewId":")" + id + R"(","excludedSessionIds":["nope"]})", 400,
       "unknown session \"nope\" in sync boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = PostJSON("/api/sync/enable", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(Decode<errorResponse>(res).error, c.error);
  }
  auto state = cloudsync::Load(data_dir_);
  // Either no state was recorded or it says off; both mean that no refusal switched sync on.
  EXPECT_TRUE(!state || !state->Enabled);
}

TEST_F(SyncBoundaryTest, EnableOnACurrentReviewThenStaleAfterANewSession) {
  LogIn();
  const std::string old_id = ReviewID();
  // The new session widens the scope after the review, which makes old_id stale.
  Import(ProjectSession("s4", "/x"));
  auto res = PostJSON("/api/sync/enable", R"({"reviewId":")" + old_id + R"("})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(Decode<errorResponse>(res).error,
            "sync review is stale; review the current archive scope again");

  const std::string id = ReviewID();
  // Field names match whatever their case. The ids " s3 ", "", "s1", "s3" come back as s1, s3:
  // trimmed, without the blank or the repeat, and sorted.
  res = PostJSON("/api/sync/enable",
                 R"({"REVIEWID":")" + id + R"(","excludedSessionIds":[" s3 ","","s1","s3"]})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto d = Decode<syncBoundaryEnableResponse>(res);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.excludedSessionIds, (std::vector<std::string>{"s1", "s3"}));
  // Read back from disk, to show that the switch and the reviewed roots were saved and not just
  // reported.
  auto state = cloudsync::Load(data_dir_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->Enabled);
  EXPECT_EQ(state->ReviewedSourceRoots, (std::vector<std::string>{root_a_, root_b_}));

  auto review = Decode<syncBoundaryReviewDTO>(Get("/api/sync/review"));
  EXPECT_TRUE(review.syncEnabled);
  // An excluded session stays in the review, marked rather than left out.
  EXPECT_TRUE(review.sessions[0].syncExcluded);   // s1
  EXPECT_FALSE(review.sessions[1].syncExcluded);  // s2
}

TEST_F(SyncBoundaryTest, Exclusions) {
  // Taken before any change, so it is current for the first success and outdated after it.
  const std::string id = ReviewID();
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" on success
    std::vector<std::string> excluded;
  };
  // The cases run in order on one archive. The refusals come first and change nothing, so id still
  // holds for the project case, where "project:alpha" matches the path ending in alpha. The
  // successes then build on each other: s1 and s2 are excluded, s3 joins them, and s2 is taken out
  // again, leaving s1 and s3.
  const Case cases[] = {
      {R"({"projectKey":"unassigned"})",
       400,
       "projectless chats must be selected individually",
       {}},
      {R"({"projectKey":"project:nothing"})",
       409,
       "unknown or stale project selection \"project:nothing\"",
       {}},
      {R"({"reviewId":"review_0","sessionIds":["s1"],"excluded":true})",
       409,
       "sync review is stale; refresh the archive and try again",
       {}},
      {R"({"sessionIds":["s9"],"excluded":true})",
       400,
       "unknown session \"s9\" in sync boundary",
       {}},
      {R"({"excluded":true})", 400, "choose a project or at least one chat", {}},
      {R"({"sessionIds":["s1"],"excluded":"yes"})", 400, "invalid sync exclusion request", {}},
      {R"({"reviewId":")" + id + R"(","projectKey":"project:alpha","excluded":true})",
       200,
       "",
       {"s1", "s2"}},
      // A blank review id skips the staleness test.
      {R"({"sessionIds":["s3"],"excluded":true})", 200, "", {"s1", "s2", "s3"}},
      {R"({"sessionIds":["s2"],"excluded":false})", 200, "", {"s1", "s3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = PostJSON("/api/sync/exclusions", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (!c.error.empty()) {
      EXPECT_EQ(Decode<errorResponse>(res).error, c.error);
      continue;
    }
    auto d = Decode<syncBoundaryExclusionResponse>(res);
    EXPECT_EQ(d.excludedSessionIds, c.excluded);
    // The returned id equals that of a fresh review, so a client can go on without fetching one.
    EXPECT_EQ(d.reviewId, ReviewID());
    EXPECT_NE(d.reviewId, id);
  }
}

TEST_F(SyncBoundaryTest, DisableNeedsConfirmationAndWritesOnlyARecordedState) {
  const std::string refused = "confirm that existing Cloud records remain until explicit deletion";
  // Valid JSON that does confirm, so only its length can refuse it: 8200 spaces alone exceed the
  // 8192 bytes allowed.
  const std::string padded = R"({"confirmRetainRemote":true)" + std::string(8200, ' ') + "}";
  // No flag, a false flag, a true flag beside an unknown field, and no body at all: each counts as
  // unconfirmed.
  for (const std::string& body :
       {std::string("{}"), std::string(R"({"confirmRetainRemote":false})"),
        std::string(R"({"confirmRetainRemote":true,"x":1})"), std::string("")}) {
    auto res = PostJSON("/api/sync/disable", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body.substr(0, 40);
    EXPECT_EQ(Decode<errorResponse>(res).error, refused);
  }
  // Past the route's 8 KiB, whatever it holds.
  auto over = PostJSON("/api/sync/disable", padded);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(Decode<errorResponse>(over).error, "request body too large");
  server_.Store = nullptr;  // needs neither a store nor a login
  live_.reset();
  // Text after the first JSON value is ignored. No state has been recorded yet, so the route
  // succeeds and still writes no file.
  auto res = PostJSON("/api/sync/disable", R"({"confirmRetainRemote":true} trailing)");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"enabled\":false}\n");
  EXPECT_FALSE(std::filesystem::exists(cloudsync::Path(data_dir_)));

  // A recorded state with another field set, to show that disabling clears Enabled and keeps the
  // rest.
  cloudsync::State on;
  on.Enabled = true;
  on.DataClasses = {"source_artifacts"};
  ASSERT_TRUE(cloudsync::Save(data_dir_, on).has_value());
  res = PostJSON("/api/sync/disable", R"({"confirmRetainRemote":true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto state = cloudsync::Load(data_dir_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->Enabled);
  EXPECT_EQ(state->DataClasses, (std::vector<std::string>{"source_artifacts"}));

  // A state file that does not parse is a failure, not a state never recorded, so the route must
  // not claim that sync is off.
  WriteText(cloudsync::Path(data_dir_), "{bad");
  res = PostJSON("/api/sync/disable", R"({"confirmRetainRemote":true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(Decode<errorResponse>(res).error.starts_with("load Cloud sync state: "));
}

TEST_F(SyncBoundaryTest, WritingRoutesNeedAStore) {
  // With a login stored and a body that decodes, the missing store is what both routes have to
  // report.
  LogIn();
  server_.Store = nullptr;
  for (const char* path : {"/api/sync/enable", "/api/sync/exclusions"}) {
    auto res = PostJSON(path, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_EQ(Decode<errorResponse>(res).error, "store is required");
  }
}

}  // namespace
}  // namespace strovia::api
