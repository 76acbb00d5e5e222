/*
 * Checks the restore route from its plain functions up to whole requests. Tables of cases cover
 * decoding, scope checks and the status mapping without a server. RestoreRouteTest posts to the
 * route with a scripted client, which fixes the manifest reply and counts the requests, while
 * RestoreRouteStandinTest runs against a fake cloud that machine A fills and machine B restores
 * from. The last tests cover the manifest cache, first through the backup screen's GET and then
 * directly with fixed times.
 */
#include "cli/internal/api/restore_route.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/api/restore_manifest.h"
#include "cli/internal/api/source_routes_testing.h"
#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error.h"
#include "core/cloudcall/cloudcall.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/daemon_health.h"
#include "core/store/tables/import.h"
#include "core/syncbatch/sync_batch.h"
#include "core/syncclient/client.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::api {

using apiserve::Request;

namespace {

namespace arestore = artifactsync::restore;
using ::testing::HasSubstr;

const base::Context kCtx = base::Context::Background();

// Only the code is set, and the error's message is then that code, which is why the expected
// bodies below end in texts such as "auth_required".
base::Error ClientFailure(const std::string& code) {
  return artifactsync::NewClientError(artifactsync::ClientError{.Code = code});
}

// Runs each body through decodeRestoreRequest and restoreScopeFromRequest together and compares
// the whole scope, so a field that changes by accident fails too.
TEST(RestoreRequestTest, BodiesBecomeScopes) {
  // The expected defaults are spelled out as strings rather than taken from the restore constants,
  // which pins the values that clients send and read.
  const arestore::Scope whole{
      .Mode = "whole", .ParserVersionPolicy = "reparse_current", .ConflictPolicy = "reject"};
  // The rows also fix some lenient points: the key "SCOPE" matches in upper case, bytes after the
  // first JSON value are ignored, and a named mode is kept even when it is "weird" or stands
  // beside id lists.
  struct Case {
    std::string body;
    std::optional<arestore::Scope> scope;  // absent: the body is refused
  } cases[] = {
      {"", whole},
      {" \n\t", whole},
      {"{}", whole},
      {R"({"scope":null})", whole},
      {R"({"SCOPE":{}} trailing bytes are not read)", whole},
      {R"({"scope":{"sessionIds":[" ","b","b"," a "]}})",
       arestore::Scope{.Mode = "selective",
                       .SessionIDs = {"a", "b"},
                       .ParserVersionPolicy = "reparse_current",
                       .ConflictPolicy = "reject"}},
      {R"({"scope":{"mode":" whole ","sessionIds":["x"],"allowPartial":true,"conflictPolicy":" replace ",)"
       R"("parserVersionPolicy":"require_manifest","activityFrom":" 2026-01-01T00:00:00Z"}})",
       arestore::Scope{.Mode = "whole",
                       .ActivityFrom = " 2026-01-01T00:00:00Z",
                       .SessionIDs = {"x"},
                       .AllowPartial = true,
                       .ParserVersionPolicy = "require_manifest",
                       .ConflictPolicy = "replace"}},
      {R"({"scope":{"mode":"weird","machineIds":["m"]}})",
       arestore::Scope{.Mode = "weird",
                       .MachineIDs = {"m"},
                       .ParserVersionPolicy = "reparse_current",
                       .ConflictPolicy = "reject"}},
      {R"({"bogus":1})", std::nullopt},
      {R"({"scope":{"bogus":1}})", std::nullopt},
      {R"({"scope":{"sessionIds":"a"}})", std::nullopt},
      {R"({"scope":{"mode":"whole")", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request r;
    r.body = c.body;
    auto requested = decodeRestoreRequest(r);
    // A refused body is a failed outer Result. An empty body is a good Result around an empty
    // optional, so it goes on to the scope comparison below.
    if (!c.scope) {
      EXPECT_FALSE(requested.has_value());
      continue;
    }
    ASSERT_TRUE(requested.has_value()) << requested.error().message();
    EXPECT_EQ(restoreScopeFromRequest(*requested), *c.scope);
  }
}

// Each refused row has one bad field, so the expected text can come from one check alone. Equal
// window ends are refused because the start must come before the end, and "Replace" is refused
// because policies are compared with their case.
TEST(RestoreRequestTest, ScopeChecks) {
  struct Case {
    arestore::Scope scope;
    std::string error;  // empty: accepted
  } cases[] = {
      {{.ParserVersionPolicy = "reparse_current", .ConflictPolicy = "reject"}, ""},
      {{.ActivityFrom = "2026-01-01T00:00:00Z",
        .ParserVersionPolicy = "require_manifest",
        .ConflictPolicy = "replace"},
       ""},
      {{.ActivityFrom = "2026-01-01T00:00:00Z",
        .ActivityTo = "2026-01-01T00:00:00Z",
        .ParserVersionPolicy = "reparse_current",
        .ConflictPolicy = "reject"},
       "activityFrom must precede activityTo"},
      {{.ActivityTo = "yesterday",
        .ParserVersionPolicy = "reparse_current",
        .ConflictPolicy = "reject"},
       "invalid activityTo"},
      {{.ParserVersionPolicy = "reparse_current", .ConflictPolicy = "Replace"},
       "restore conflict policy is invalid"},
      {{.ParserVersionPolicy = "latest", .ConflictPolicy = "reject"},
       "restore parser version policy is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto st = validateRestoreScope(c.scope);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      // The text is compared in full because the route sends it to the caller unchanged.
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// The wrapped "forbidden" shows that the client error is found below other errors in the chain.
// "sync_forbidden" guards against matching part of a code, and the last row has no client error at
// all.
TEST(CloudRestoreStatusTest, TheCloudsCodesDecide) {
  struct Case {
    base::Error err;
    int status;
  } cases[] = {
      {ClientFailure("unauthorized"), 401},
      {base::Wrap(ClientFailure("forbidden"), "restore"), 401},
      // The client names every 401 of the cloud "auth_required".
      {ClientFailure("auth_required"), 503},
      {ClientFailure("machine_revoked"), 503},
      {ClientFailure("sync_forbidden"), 503},
      {ClientFailure("conflict"), 409},
      {ClientFailure("bad_request"), 400},
      {ClientFailure("endpoint_unavailable"), 503},
      {ClientFailure("quota_exceeded"), 503},
      {base::NewError("restore m: unavailable"), 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(cloudRestoreStatus(c.err), c.status);
  }
}

// A restore client that answers the manifest request from a script.
class ScriptedRestoreClient final : public CloudRestoreClient, public cloudRestoreBackfillClient {
 public:
  // Starts as a success with an empty manifest. Tests assign a manifest or a failure, and it is
  // returned on each request until it is replaced.
  base::Result<arestore::Manifest> reply = arestore::Manifest{};
  // Counts both kinds of manifest request, so zero means that neither was made.
  int calls = 0;

  base::Result<arestore::Manifest> CreateRestoreManifest(const base::Context&,
                                                         const arestore::Scope&,
                                                         std::string_view) override {
    ++calls;
    return reply;
  }
  // The backfill ids are ignored and the same reply is given, so a test need not know which of the
  // two methods the route picks.
  base::Result<arestore::Manifest> CreateRestoreManifestWithBackfill(
      const base::Context&, const arestore::Scope&, const std::vector<std::string>&,
      std::string_view) override {
    ++calls;
    return reply;
  }
  // The manifests scripted here list no artifact to fetch. A download that is tried anyway fails,
  // so it cannot pass as a restore.
  base::Result<arestore::DownloadResult> Download(const base::Context&,
                                                  const arestore::DownloadOperation&, int64_t,
                                                  arestore::DownloadWriter*) override {
    return base::Fail(base::NewError("not used"));
  }
  base::Result<arestore::DownloadOperation> RefreshRestoreDownload(const base::Context&,
                                                                   std::string_view,
                                                                   std::string_view,
                                                                   uint64_t) override {
    return base::Fail(base::NewError("not used"));
  }
};

class RestoreRouteTest : public testing::SourceRoutesTest {
 protected:
  // The resolver captures the endpoint and token by value, as it runs during later requests, when
  // the arguments of this call are gone.
  void Active(const std::string& endpoint = "https://cloud.invalid",
              const std::string& token = "t") {
    server_.ResolveCloudSession = [=](const base::Context&) {
      return CloudSession{"active", endpoint, token, ""};
    };
  }
  // A failed read gives an empty map. Looking up a machine then yields an empty label, so the
  // comparisons below fail instead of passing unnoticed.
  std::map<std::string, std::string> Labels() {
    std::map<std::string, std::string> labels;
    for (const auto& m :
         sqlite::LocalMachines(*store_).value_or(std::vector<sqlite::LocalMachine>{}))
      labels[m.ID] = m.Label;
    return labels;
  }
};

TEST_F(RestoreRouteTest, RefusedRequestsNeverReachTheCloud) {
  schema::Session local = Session("s1");
  // Importing a session of machine_a makes that machine known to the archive, with its id as its
  // label. The manifest offers "Desk" instead, so a changed label would show that a refused
  // request got as far as storing labels.
  local.MachineID = "machine_a";
  Import(local);
  auto client = std::make_shared<ScriptedRestoreClient>();
  arestore::Manifest m;
  m.ManifestID = "man_1";
  m.MachineLabels = {{"machine_a", "Desk"}};
  client->reply = m;
  server_.CloudRestoreClient = client;

  struct Case {
    std::string name, body;
    bool active;
    int status;
    std::string error;
  } cases[] = {
      {"no session", "{}", false, 401, "An active Cloud session is required for restore"},
      {"unknown key", R"({"scope":{"sessions":["a"]}})", true, 400, "invalid restore request"},
      {"bad conflict policy", R"({"scope":{"conflictPolicy":"overwrite"}})", true, 400,
       "restore conflict policy is invalid"},
      {"bad parser policy", R"({"scope":{"parserVersionPolicy":"any"}})", true, 400,
       "restore parser version policy is invalid"},
      {"empty window",
       R"({"scope":{"activityFrom":"2026-01-01T00:00:00Z","activityTo":"2026-01-01T00:00:00Z"}})",
       true, 400, "activityFrom must precede activityTo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the session that an earlier row may have set, so the outcome of a row does not depend
    // on the order of the table.
    server_.ResolveCloudSession = nullptr;
    if (c.active) Active();
    // Within this test, live_ is reset after each change to server_ and before the next request.
    live_.reset();
    auto res = PostJSON("/api/backup-restore", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // Checked once after all rows: a single manifest request from any of them would make the count
  // nonzero.
  EXPECT_EQ(client->calls, 0);
  EXPECT_EQ(Labels()["machine_a"], "machine_a") << "no machine label stored";

  // The last row left a session active and "{}" is a valid body, so the missing store is the one
  // reason left for this refusal.
  server_.Store = nullptr;
  live_.reset();
  auto res = PostJSON("/api/backup-restore", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"error\":\"store is required\"}\n");
}

// The first part fails at the manifest request, the second inside the runner. The prefix of the
// message tells which stage was reached.
TEST_F(RestoreRouteTest, CloudAndRunnerFailuresByStatus) {
  schema::Session local = Session("s1");
  local.MachineID = "machine_a";
  Import(local);
  auto client = std::make_shared<ScriptedRestoreClient>();
  server_.CloudRestoreClient = client;
  Active();
  struct Case {
    std::string name;
    base::Result<arestore::Manifest> reply;
    int status;
    std::string error;
  } cases[] = {
      {"expired login", base::Fail(ClientFailure("auth_required")), 503,
       "Cloud restore is temporarily unavailable: auth_required"},
      {"a forbidden account", base::Fail(ClientFailure("forbidden")), 401,
       "Cloud restore is temporarily unavailable: forbidden"},
      {"sync not allowed", base::Fail(ClientFailure("sync_forbidden")), 503,
       "Cloud restore is temporarily unavailable: sync_forbidden"},
      {"no restore service", base::Fail(ClientFailure("endpoint_unavailable")), 503,
       "Cloud restore is temporarily unavailable: endpoint_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server holds the same client object, so a new reply takes effect without setting the
    // server up again.
    client->reply = c.reply;
    // An empty body asks for the default whole scope, so the request passes the checks and the
    // scripted failure decides the reply.
    auto res = PostJSON("/api/backup-restore", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, "{\"error\":\"" + c.error + "\"}\n");
  }

  // An unavailable entry without partial restore fails in the runner, with
  // no client error in the chain; the machine labels were stored first.
  arestore::Manifest m;
  m.ManifestID = "man_2";
  // An hour ahead, so expiry plays no part in the failure.
  m.ExpiresAt = base::Now().Add(base::kHour);
  m.MachineLabels = {{"machine_a", "Desk"}};
  m.Entries = {arestore::Entry{.Session = arestore::LegacySession{.SessionID = "s9"},
                               .Classification = "unavailable"}};
  client->reply = m;
  auto res = PostJSON("/api/backup-restore", "{}");
  ASSERT_TRUE(res);
  // With no client error in the chain, cloudRestoreStatus falls back to 503. The text after the
  // prefix belongs to the runner, so the prefix alone is compared.
  EXPECT_EQ(res->status, 503);
  EXPECT_THAT(res->body,
              ::testing::StartsWith("{\"error\":\"Local restore could not be applied: "));
  // The label was replaced although the request failed, as the route stores labels before it runs
  // the restore.
  EXPECT_EQ(Labels()["machine_a"], "Desk");
}

// Machine A backs a Claude Code transcript up as an artifact and syncs the
// records of another session; this archive (machine B) restores both.
class RestoreRouteStandinTest : public RestoreRouteTest {
 protected:
  // The base fixture is set up first, then the session is pointed at the fake cloud. Both tokens
  // belong to one account but to different machines: uploads go out as machine_a and the route
  // restores as machine_b.
  void SetUp() override {
    RestoreRouteTest::SetUp();
    token_a_ = cloud_->IssueToken(fakes::kDefaultAccount, "machine_a");
    Active(cloud_.url(), cloud_->IssueToken(fakes::kDefaultAccount, "machine_b"));
  }

  // Uploads in the order the client needs: Initiate gives the plan, UploadParts turns the plan
  // into receipts, and Complete takes the receipts with the artifact's id.
  void BackUpTranscript(const std::string& session_id) {
    const std::string uuid = "5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";
    // One JSON line that ends in a newline and holds one user message. That message is the
    // transcript's share of the total counted after the restore.
    const std::string bytes =
        R"({"parentUuid":null,"isSidechain":false,"cwd":"/home/dev/api","sessionId":")" + uuid +
        R"(","type":"user","message":{"role":"user","content":"Fix the build"},"uuid":"u-1",)"
        R"("timestamp":"2026-03-02T09:00:00.000Z"})"
        "\n";
    artifactsync::HTTPClient client = artifactsync::NewHTTPClient(cloud_.url(), token_a_);
    artifactsync::Manifest m = fakes::testing::ManifestFor(bytes, "machine_a", session_id);
    // The identity and parser hint have to describe the bytes above: the source session id is the
    // same uuid that stands in the line, and the format is one JSON object per line.
    m.Identity.SourceType = "claude_code";
    m.Identity.SourceSessionID = uuid;
    m.ParserHint = {
        .ParserKey = "claude_code", .ParserVersion = "claude_code-v3", .SourceFormat = "jsonl"};
    auto plan = client.Initiate(kCtx, m, "initiate-" + session_id);
    // An ASSERT in a helper ends the helper and not the test that called it, so a failed upload is
    // reported here and the test still runs on.
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    auto receipts = fakes::testing::UploadParts(client, *plan, bytes);
    ASSERT_TRUE(
        client.Complete(kCtx, plan->Artifact.ArtifactID, receipts, "complete-" + session_id));
  }

  void SyncRecords(const std::string& session_id) {
    // Machine A's records live in a database of their own. The archive under test therefore has no
    // such session until a restore brings it in.
    auto a = sqlite::testing::OpenOrDie(dir_.path() + "/a/strovia.db");
    sqlite::SessionImport import;
    import.Session = sqlite::testing::MakeSession(session_id);
    import.Session.MachineID = "machine_a";
    import.Session.MessageCount = 2;
    import.Messages = {sqlite::testing::MakeMessage(session_id, 0, "Plan the release"),
                       sqlite::testing::MakeMessage(session_id, 1, "Planned.")};
    ASSERT_TRUE(sqlite::ImportSession(*a, import));
    // The session and its chunk are both written before the queue is planned, so the batch is
    // built from a store that already holds them.
    ASSERT_TRUE(sqlite::UpsertChunks(*a, {sqlite::testing::MakeChunk(session_id, session_id + ":c0",
                                                                     "Plan the release", 0, 1)}));
    auto entries = sqlite::PlanSyncQueue(*a);
    // One session should queue one entry. The check also guards front(), which must not be called
    // on an empty list.
    ASSERT_TRUE(entries.has_value() && entries->size() == 1u);
    auto batch = sqlite::BuildSyncBatch(*a, entries->front(), "machine_a");
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    // Uploads with machine A's token, matching the machine named in the batch.
    const syncclient::Client client{.Endpoint = cloud_.url(), .Token = token_a_};
    auto accepted = client.UploadBatch(kCtx, *batch);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  }

  fakes::testing::Running cloud_;
  std::string token_a_;
};

TEST_F(RestoreRouteStandinTest, RestoresArtifactsAndNormalizedSessions) {
  BackUpTranscript("s_source");
  SyncRecords("s_records");

  // The default scope is the whole backup, so one request covers the uploaded artifact and the
  // synced records.
  auto res = PostJSON("/api/backup-restore", "{}");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  restoreResultDTO got = Decode<restoreResultDTO>(res);
  EXPECT_EQ(got.RawSourceFilesRestored, 1);
  EXPECT_EQ(got.SourceBackedArtifacts, 1);
  // This is s_records, which was synced as records and has no uploaded artifact.
  EXPECT_EQ(got.NormalizedOnly, 1);
  // One session comes from the transcript and one from the records. The messages add up the same
  // way: 1 from the transcript and 2 from the records make 3.
  EXPECT_EQ(got.Sessions, 2);
  EXPECT_EQ(got.Messages, 3);
  // A lower bound, because the number of chunks made from the transcript is up to the parsing. The
  // records bring one of their own.
  EXPECT_GE(got.Chunks, 2);
  EXPECT_EQ(got.Unavailable, 0);
  EXPECT_EQ(got.Conflicts, 0);
  EXPECT_FALSE(got.Partial);
  EXPECT_TRUE(store_->GetSession("s_source").has_value());
  auto records = store_->GetSession("s_records");
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_EQ(records->MessageCount, 2);

  // Again: the same sessions are already here; nothing is written twice.
  res = PostJSON("/api/backup-restore", "{}");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  got = Decode<restoreResultDTO>(res);
  // Zero shows that both restore steps count what they write, not what the manifest lists.
  EXPECT_EQ(got.Sessions, 0);
  EXPECT_FALSE(got.Partial);
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kRestoresCreate).size(), 2u)
      << "a new manifest per request";
}

TEST_F(RestoreRouteStandinTest, StandinFailures) {
  SyncRecords("s_records");

  // One 401 is enough to fail the request, unlike the 502 below, which has to be injected for each
  // attempt.
  cloud_->InjectFault(fakes::endpoints::kRestoresCreate, fakes::Fault::Status(401));
  auto res = PostJSON("/api/backup-restore", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "{\"error\":\"Cloud restore is temporarily unavailable: auth_required\"}\n");

  // A 502 on every try the client makes; one alone is asked again.
  cloud_->InjectFault(fakes::endpoints::kRestoresCreate, fakes::Fault::Status(502),
                      cloudcall::kTransferAttempts);
  res = PostJSON("/api/backup-restore", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body,
            "{\"error\":\"Cloud restore is temporarily unavailable: control_unavailable\"}\n");
  // Covers both failures above: neither request got a manifest, so the session was not written.
  EXPECT_FALSE(store_->GetSession("s_records").has_value());

  // A snapshot that cannot be fetched leaves the session out, and says so
  // (the manifest's own 502 asked again).
  cloud_->InjectFault(fakes::endpoints::kRestoresCreate, fakes::Fault::Status(502));
  cloud_->InjectFault(fakes::endpoints::kRecordSnapshot, fakes::Fault::Status(500));
  res = PostJSON("/api/backup-restore", "{}");
  ASSERT_TRUE(res);
  // The manifest was obtained and the runner had no error, so the status is 200. The lost snapshot
  // shows in the body, as Partial and an Unavailable count of 1.
  ASSERT_EQ(res->status, 200) << res->body;
  restoreResultDTO got = Decode<restoreResultDTO>(res);
  EXPECT_TRUE(got.Partial);
  EXPECT_EQ(got.Unavailable, 1);
  EXPECT_EQ(got.Sessions, 0);
  EXPECT_FALSE(store_->GetSession("s_records").has_value());
}

// The backup screen shows one manifest again while it is valid for the same
// request, and asks again once the request changes.
TEST_F(RestoreRouteStandinTest, BackupScreenReusesAValidManifest) {
  SyncRecords("s_records");
  // Three reads of the screen lead to one manifest request, so the second and third are answered
  // from the kept manifest.
  for (int i = 0; i < 3; ++i) {
    auto res = Get("/api/backup-restore");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_THAT(res->body, HasSubstr("\"normalizedOnlyCount\":1"));
  }
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kRestoresCreate).size(), 1u);

  // Another login is another request.
  Active(cloud_.url(), cloud_->IssueToken(fakes::kDefaultAccount, "machine_c"));
  live_.reset();
  // Starts with an empty cache, so the read as machine_c asks the cloud for the second time. The
  // cache is then left in place, and the switch to machine_d alone causes the third request.
  server_.restoreManifests = std::make_shared<restoreManifestCache>();
  ASSERT_TRUE(Get("/api/backup-restore"));
  Active(cloud_.url(), cloud_->IssueToken(fakes::kDefaultAccount, "machine_d"));
  live_.reset();
  ASSERT_TRUE(Get("/api/backup-restore"));
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kRestoresCreate).size(), 3u);
}

TEST(RestoreManifestCacheTest, KeepsOneManifestUntilItExpires) {
  // A fixed time passed to Find, so the result does not depend on the clock or on the speed of the
  // run.
  const base::Time t0 = base::Time::Unix(1767348000);
  arestore::Manifest m;
  m.ManifestID = "man_1";
  m.ExpiresAt = t0.Add(base::kMinute);
  restoreManifestCache cache;
  EXPECT_FALSE(cache.Find("k", t0));
  cache.Keep("k", m);
  // The end of the range is exclusive: with expiry at t0 plus a minute, the manifest is found one
  // unit before that moment and gone at the moment itself. The last row asks at a valid time under
  // another key.
  struct Case {
    std::string key;
    base::Time now;
    bool found;
  } cases[] = {
      {"k", t0, true},
      {"k", t0.Add(base::kMinute - 1), true},
      {"k", t0.Add(base::kMinute), false},
      {"other", t0, false},
  };
  for (const auto& c : cases) {
    auto got = cache.Find(c.key, c.now);
    EXPECT_EQ(got.has_value(), c.found) << c.key;
    if (got) {
      EXPECT_EQ(got->ManifestID, "man_1");
    }
  }
  // A default Time stands for a missing expiry, and Find then has to miss even at t0.
  m.ExpiresAt = base::Time();
  cache.Keep("k", m);
  EXPECT_FALSE(cache.Find("k", t0)) << "a manifest without expiry is not kept";
}

}  // namespace
}  // namespace strovia::api
