/*
 * Tests how upload rows and restore manifests become the backup and restore view served at
 * /api/backup-restore. The first tests call the conversion functions directly with hand-built
 * rows, sessions and manifest entries, and compare the resulting JSON text, so key order and
 * omitted fields count too. The route tests then fill a store and a data directory, choose a cloud
 * session and read the whole answer over HTTP. In those, the manifest comes either from a scripted
 * client or from a small HTTP server run on another thread. Server settings, store rows and config
 * files must be in place before the request that is meant to see them.
 */
#include "cli/internal/api/backup_restore.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/internal/api/restore_manifest.h"
#include "cli/internal/api/source_routes_testing.h"
#include "core/artifactsync/client/client_error.h"
#include "core/base/json/json.h"
#include "core/cloudsync/state.h"
#include "core/machine/identity.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/daemon_health.h"
#include "tests/support/wait.h"

namespace strovia::api {
namespace {

namespace restore = artifactsync::restore;
using testing::kMarker;
using testing::kSecret;

// The expected JSON strings spell this instant out, as in 10:00:01Z for one second later, so a new
// value means editing them too.
const base::Time kT0 = base::Time::Unix(1767348000);  // 2026-01-02T10:00:00Z

// An empty source_path leaves the metadata key out altogether, which is how a test gets a session
// that names no file.
schema::Session Chat(const std::string& id, const std::string& title = "",
                     const std::string& project = "", const std::string& source_path = "") {
  schema::Session s = sqlite::testing::MakeSession(id, {.Title = title, .ProjectPath = project});
  if (!source_path.empty()) s.Metadata["source_path"] = source_path;
  return s;
}

// The state is part of the ID, so two rows of one source and generation stay distinct when only
// their state differs. The path is not part of it. The "src-" prefix on the source session ID lets
// a test tell that fallback label from the session ID itself.
sqlite::ArtifactUpload Row(const std::string& session, const std::string& source_id,
                           uint64_t generation, const std::string& state, base::Time updated,
                           const std::string& path = "/src/a.jsonl") {
  sqlite::ArtifactUpload u;
  u.ID = session + ":" + source_id + ":" + std::to_string(generation) + ":" + state;
  u.SourceType = "codex";
  u.SourceID = source_id;
  u.SourceSessionID = "src-" + session;
  u.SessionID = session;
  u.SourcePath = path;
  u.Generation = generation;
  u.State = state;
  u.UpdatedAt = updated;
  return u;
}

// A marshal failure yields the error text instead of JSON, so the comparison in the caller fails
// and prints the reason.
std::string Json(const acknowledgedBackupDTO& e) {
  auto text = json::Marshal(e);
  return text ? *text : text.error().message();
}

// A lineage here is one SourceID within a session. Each lineage is reduced to a single row, and
// those rows are then combined into one state for the chat, so artifactCount counts lineages and
// not rows.
TEST(ArtifactFreshnessTest, OneRowPerLineageDecidesTheChatStanding) {
  struct Case {
    const char* name;
    std::vector<sqlite::ArtifactUpload> rows;  // newest update first
    std::string chat;                          // the chat entry's JSON
  };
  // Taken together the cases fix how upload states are grouped: verified, searchable and
  // processing count as acknowledged, retrying as rejected, and uploading and superseded as
  // pending. In the second case lineage a is verified at 10:00:00.25 and lineage b is retrying, so
  // the chat reads rejected yet keeps the acknowledgement time of a. In the third, generation 3
  // beats generation 2 although its update is nine seconds older, and the time of the beaten row
  // is dropped.
  const Case cases[] = {
      {"no rows",
       {},
       R"({"id":"s1","label":"src-s1","kind":"chat","backupState":"not_acknowledged","pendingUploads":0,"rejectedUploads":0})"},
      {"verified and retrying in two lineages",
       {Row("s1", "b", 1, "retrying", kT0.Add(5 * base::kSecond)),
        Row("s1", "a", 1, "verified", kT0.Add(250 * base::kMillisecond))},
       R"({"id":"s1","label":"src-s1","kind":"chat","backupState":"rejected","artifactCount":2,"acknowledgedAt":"2026-01-02T10:00:00.25Z","pendingUploads":0,"rejectedUploads":1})"},
      {"the newer generation wins though updated earlier",
       {Row("s1", "a", 2, "verified", kT0.Add(9 * base::kSecond)),
        Row("s1", "a", 3, "uploading", kT0)},
       R"({"id":"s1","label":"src-s1","kind":"chat","backupState":"pending","artifactCount":1,"pendingUploads":1,"rejectedUploads":0})"},
      {"same generation: the later update wins",
       {Row("s1", "a", 4, "blocked", kT0), Row("s1", "a", 4, "searchable", kT0.Add(base::kSecond))},
       R"({"id":"s1","label":"src-s1","kind":"chat","backupState":"verified","artifactCount":1,"acknowledgedAt":"2026-01-02T10:00:01Z","pendingUploads":0,"rejectedUploads":0})"},
      {"same generation and time: the row met first stays",
       {Row("s1", "a", 4, "processing", kT0), Row("s1", "a", 4, "planned", kT0)},
       R"({"id":"s1","label":"src-s1","kind":"chat","backupState":"verified","artifactCount":1,"acknowledgedAt":"2026-01-02T10:00:00Z","pendingUploads":0,"rejectedUploads":0})"},
      {"another file of the session and an unknown session are ignored",
       {Row("s1", "a", 1, "blocked", kT0, "/src/other.jsonl"), Row("ghost", "a", 1, "blocked", kT0),
        Row("s1", "c", 1, "superseded", kT0, "/src//a.jsonl")},
       R"({"id":"s1","label":"src-s1","kind":"chat","backupState":"pending","artifactCount":1,"pendingUploads":1,"rejectedUploads":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blanks around the session's path are deliberate: it must still match rows stored under
    // /src/a.jsonl, and also /src//a.jsonl in the last case, while /src/other.jsonl stays out.
    acknowledgedLists lists =
        artifactFreshness(c.rows, {Chat("s1", "", "", " /src/a.jsonl ")}, "", "");
    ASSERT_EQ(lists.Chats.size(), 1u);
    EXPECT_EQ(Json(lists.Chats[0]), c.chat);
    // An empty machine ID yields no machine entry, even when there are rows to count.
    EXPECT_TRUE(lists.Machines.empty());
  }
}

// One row adds to several lists at once, so the two rows here give a count of 2 for the machine
// and for their shared source, but are split between two projects and two chats.
TEST(ArtifactFreshnessTest, RowsCountForMachineSourceProjectAndChat) {
  // These sessions carry no source path, and rows that name /src/a.jsonl still count for them: the
  // file check applies only when the session names a file. The blank project of s3 adds no project
  // entry.
  const std::vector<schema::Session> sessions = {
      Chat("s2", std::string("deploy ") + kSecret, "/work/app/"),
      Chat("s1", "zeta", "/work/app"),
      Chat("s3", "", "  "),
  };
  const std::vector<sqlite::ArtifactUpload> rows = {
      Row("s2", "x", 1, "verified", kT0.Add(base::kSecond)),
      Row("s1", "y", 1, "verified", kT0),
  };
  // The machine ID is trimmed to machine_1 before use, and a label of blanks falls back to "This
  // Mac". The acknowledgement time is the later of the two rows, 10:00:01.
  acknowledgedLists lists = artifactFreshness(rows, sessions, " machine_1 ", "  ");

  ASSERT_EQ(lists.Machines.size(), 1u);
  EXPECT_EQ(
      Json(lists.Machines[0]),
      R"({"id":"machine_1","label":"This Mac","kind":"machine","backupState":"verified","artifactCount":2,"acknowledgedAt":"2026-01-02T10:00:01Z","pendingUploads":0,"rejectedUploads":0})");
  ASSERT_EQ(lists.Sources.size(), 1u);
  EXPECT_EQ(lists.Sources[0].ArtifactCount, 2);
  // Both paths trim to "/work/app/" and "/work/app": two projects, one label.
  ASSERT_EQ(lists.Projects.size(), 2u);
  for (const auto& p : lists.Projects) EXPECT_EQ(p.Label, "app");
  // Chats sorted by label, the title redacted, an untitled one by its source id.
  ASSERT_EQ(lists.Chats.size(), 3u);
  EXPECT_EQ(lists.Chats[0].Label, std::string("deploy ") + kMarker);
  EXPECT_EQ(lists.Chats[1].Label, "src-s3");
  EXPECT_EQ(lists.Chats[1].BackupState, "not_acknowledged");
  EXPECT_EQ(lists.Chats[2].Label, "zeta");
}

// A zero last_activity is a case of its own: the preview then omits lastActivityAt, while
// capturedAt remains fixed at kT0.
restore::Entry ArtifactEntry(const std::string& machine, const std::string& session,
                             const std::string& id, base::Time last_activity,
                             const std::string& classification = "source_backed") {
  restore::Artifact a;
  a.ArtifactID = id;
  a.MachineID = machine;
  a.SourceType = "codex";
  a.SourceSessionID = "src-" + session;
  a.SessionID = session;
  a.LastActivityAt = last_activity;
  a.CapturedAt = kT0;
  return restore::Entry{.Artifact = a, .Classification = classification};
}

// UpdatedAt is an hour after kT0, later than the artifact times used in the preview test, so the
// newest time of a machine shows whether the session entry was taken into account. The preview
// uses this one time for both capturedAt and lastActivityAt.
restore::Entry SessionEntry(const std::string& machine, const std::string& session,
                            int64_t messages,
                            const std::string& classification = "normalized_only") {
  restore::LegacySession s;
  s.SessionID = session;
  s.MachineID = machine;
  s.SourceType = "cline";
  s.Title = "t " + session;
  s.UpdatedAt = kT0.Add(base::kHour);
  s.MessageCount = messages;
  return restore::Entry{.Session = s, .Classification = classification, .Reason = "no source"};
}

// A session may appear both as a session entry and as an artifact entry. Whichever comes first is
// counted, and a later one for the same session adds neither to sessionCount nor to messageCount.
TEST(RestorePreviewTest, CountsSessionsOnceAndGroupsMachines) {
  restore::Manifest m;
  m.MachineLabels = {{"m1", "Laptop"}, {"m2", ""}};
  // These totals differ from the entries below on purpose. Only one entry is source_backed while
  // the total says 2, and one entry is backfill_available while that total stays 0, so the
  // expected JSON proves the totals are copied from the manifest and not recounted.
  m.SourceBackedCount = 2;
  m.NormalizedOnlyCount = 3;
  m.UnavailableCount = 1;
  m.Partial = true;
  m.Entries = {
      SessionEntry("m2", "s1", 7),                    // counted with its messages
      ArtifactEntry("m2", "s1", "a1", base::Time{}),  // same session: not again
      ArtifactEntry("m1", "s2", "a2", kT0.Add(30 * base::kSecond), "unavailable"),
      SessionEntry("m1", "s2", 11),  // artifact came first: no messages
      restore::Entry{.Classification = "backfill_available", .Reason = "local"},
  };
  auto text = json::Marshal(restorePreviewFromManifest(m));
  ASSERT_TRUE(text);
  // The message count is 7 and not 18, because s2 was first met as an artifact and its 11 messages
  // are left out. That second entry still moves the newest time of m1 from 10:00:30 to 11:00.
  // Machine m2 has an empty label and shows its ID. The last entry has neither session nor
  // artifact, so its ID is built from its zero-based position, entry:4. Only the unavailable entry
  // is not selectable.
  EXPECT_EQ(
      *text,
      R"({"sourceMachines":[{"id":"m1","label":"Laptop","sessionCount":1,"newestSessionAt":"2026-01-02T11:00:00Z"},)"
      R"({"id":"m2","label":"m2","sessionCount":1,"newestSessionAt":"2026-01-02T11:00:00Z"}],)"
      R"("sessionCount":2,"messageCount":7,"chunkCount":0,"redactionFindingCount":0,)"
      R"("sourceBackedCount":2,"normalizedOnlyCount":3,"backfillAvailableCount":0,"unavailableCount":1,"partial":true,"entries":[)"
      R"({"id":"session:s1","label":"t s1","kind":"session","classification":"normalized_only","machineId":"m2","sessionId":"s1","sourceType":"cline","capturedAt":"2026-01-02T11:00:00Z","lastActivityAt":"2026-01-02T11:00:00Z","reason":"no source","selectable":true},)"
      R"({"id":"artifact:a1","label":"codex · src-s1","kind":"artifact","classification":"source_backed","machineId":"m2","sessionId":"s1","artifactId":"a1","sourceType":"codex","capturedAt":"2026-01-02T10:00:00Z","selectable":true},)"
      R"({"id":"artifact:a2","label":"codex · src-s2","kind":"artifact","classification":"unavailable","machineId":"m1","sessionId":"s2","artifactId":"a2","sourceType":"codex","capturedAt":"2026-01-02T10:00:00Z","lastActivityAt":"2026-01-02T10:00:30Z","selectable":false},)"
      R"({"id":"session:s2","label":"t s2","kind":"session","classification":"normalized_only","machineId":"m1","sessionId":"s2","sourceType":"cline","capturedAt":"2026-01-02T11:00:00Z","lastActivityAt":"2026-01-02T11:00:00Z","reason":"no source","selectable":true},)"
      R"({"id":"entry:4","label":"","kind":"","classification":"backfill_available","reason":"local","selectable":true}]})");

  // With no session or artifact to name a machine, sourceMachines is null and not an empty array.
  // Readers of this JSON have to accept both forms.
  restore::Manifest bare;
  bare.Entries = {restore::Entry{.Classification = "unavailable"}};
  text = json::Marshal(restorePreviewFromManifest(bare));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("sourceMachines":null,"sessionCount":0,)"), std::string::npos) << *text;
}

// Two calls must differ, since a repeated key could make a server treat a new restore request as a
// replay of the old one.
TEST(RestoreIdempotencyKeyTest, FreshRandomHexKeys) {
  const std::string a = restoreIdempotencyKey();
  const std::string b = restoreIdempotencyKey();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), std::string("desktop-restore-").size() + 32);
  EXPECT_EQ(a.rfind("desktop-restore-", 0), 0u);
  // The prefix is 16 characters long, so the search for a character that is not lowercase hex
  // starts at index 16 and covers the 32 that follow.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 16), std::string::npos) << a;
}

// Blanks around a known state are removed, but an unknown or empty state becomes signed_out and is
// not passed through.
TEST(NormalizeCloudSessionStateTest, TrimsKnownStatesOnly) {
  const std::pair<const char*, const char*> cases[] = {{" active ", "active"},
                                                       {"revoked", "revoked"},
                                                       {"Expired", "signed_out"},
                                                       {"", "signed_out"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeCloudSessionState(in), want) << in;
}

// A cloud restore client that answers from a script and records its calls.
class FakeRestoreClient final : public CloudRestoreClient, public cloudRestoreBackfillClient {
 public:
  // Both manifest calls return this unchanged. The default is a successful empty manifest, so a
  // test that expects no preview would fail if the client were consulted by mistake.
  base::Result<restore::Manifest> reply = restore::Manifest{};
  int calls = 0;
  // Tells which of the two manifest calls came last. The list of session IDs passed to the
  // backfill call is not kept.
  bool with_backfill = false;
  restore::Scope scope;
  std::string key;

  base::Result<restore::Manifest> CreateRestoreManifest(const base::Context&,
                                                        const restore::Scope& s,
                                                        std::string_view k) override {
    return Record(s, k, false);
  }
  base::Result<restore::Manifest> CreateRestoreManifestWithBackfill(const base::Context&,
                                                                    const restore::Scope& s,
                                                                    const std::vector<std::string>&,
                                                                    std::string_view k) override {
    return Record(s, k, true);
  }
  base::Result<restore::DownloadResult> Download(const base::Context&,
                                                 const restore::DownloadOperation&, int64_t,
                                                 restore::DownloadWriter*) override {
    // The snapshot route only needs a manifest, so the download calls answer with an error that
    // would stand out if a test ever reached them.
    return base::Fail(base::NewError("not used"));
  }
  base::Result<restore::DownloadOperation> RefreshRestoreDownload(const base::Context&,
                                                                  std::string_view,
                                                                  std::string_view,
                                                                  uint64_t) override {
    return base::Fail(base::NewError("not used"));
  }

 private:
  base::Result<restore::Manifest> Record(const restore::Scope& s, std::string_view k,
                                         bool backfill) {
    // The count adds up over calls, while the scope, key and backfill flag hold just the latest
    // one.
    ++calls;
    scope = s;
    key = std::string(k);
    with_backfill = backfill;
    return reply;
  }
};

// Adds helpers for the cloud session, the machine identity and the snapshot request. They change
// the fixture's server and data directory, so a test calls the first two before Snapshot.
class BackupRestoreRouteTest : public testing::SourceRoutesTest {
 protected:
  void Session(const std::string& state, const std::string& failure = "",
               const std::string& endpoint = "", const std::string& token = "") {
    // The strings are captured by value because the resolver runs during a later request, after
    // the arguments are gone. The order inside CloudSession is state, endpoint, token, failure,
    // which is not the order of the parameters.
    server_.ResolveCloudSession = [=](const base::Context&) {
      return CloudSession{state, endpoint, token, failure};
    };
  }
  void SaveIdentity(const std::string& label) {
    machine::Identity id{.ID = "machine_local", .Label = label, .Hostname = "", .CreatedAt = kT0};
    auto st = machine::Save(machine::Path(data_dir_), id);
    // ASSERT_TRUE may only be used in a function that returns void, and it leaves just this
    // helper: the calling test runs on after a failed save.
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  backupRestoreSnapshotDTO Snapshot() {
    auto res = Get("/api/backup-restore");
    // EXPECT is used here because ASSERT cannot be used in a function that returns a value. The
    // check below keeps the status from being read when no response came.
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->status, 200) << res->body;
    }
    return Decode<backupRestoreSnapshotDTO>(res);
  }
};

// Compares the complete body, so it also fixes what is absent: there is no restorePreview or
// failure key, the machine list is an empty array when no identity was saved, and the text ends
// with a newline.
TEST_F(BackupRestoreRouteTest, SignedOutArchiveWithoutIdentity) {
  // An unreadable sync state reads as sync disabled.
  WriteText(data_dir_ + "/cloud-sync.json", "{broken");
  Import(Chat("s1", "first", "/work/app"));
  sqlite::ArtifactUpload row = Row("s1", "a", 1, "verified", kT0);
  ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, row).has_value());
  auto res = Get("/api/backup-restore");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(
      res->body,
      R"({"state":{"cloudSession":"signed_out","syncEnabled":false,"cloudAvailable":false,"machines":[],)"
      R"("sources":[{"id":"codex","label":"codex","kind":"source","backupState":"verified","artifactCount":1,"acknowledgedAt":"2026-01-02T10:00:00Z","pendingUploads":0,"rejectedUploads":0}],)"
      R"("projects":[{"id":"/work/app","label":"app","kind":"project","backupState":"verified","artifactCount":1,"acknowledgedAt":"2026-01-02T10:00:00Z","pendingUploads":0,"rejectedUploads":0}],)"
      R"("chats":[{"id":"s1","label":"first","kind":"chat","backupState":"verified","artifactCount":1,"acknowledgedAt":"2026-01-02T10:00:00Z","pendingUploads":0,"rejectedUploads":0}]},)"
      R"("localSessionCount":1})"
      "\n");
}

// Follows the whole path for an active session: the manifest request, the preview built from its
// reply, and the machine labels that the same request writes to the local store.
TEST_F(BackupRestoreRouteTest, ActiveSessionPreviewsTheRestoreAndRemembersMachines) {
  SaveIdentity("Work laptop");
  Import(Chat("s1"));
  // Sessions from two other machines are imported so the store can hold those machines when the
  // manifest brings labels for them.
  schema::Session other = Chat("s2");
  other.MachineID = "machine_other";
  Import(other);
  schema::Session blank = Chat("s3");
  blank.MachineID = "machine_blank";
  Import(blank);
  auto client = std::make_shared<FakeRestoreClient>();
  restore::Manifest m;
  m.ManifestID = "man_1";
  // Both machines are labelled, but only machine_other has an entry below. The preview therefore
  // lists one source machine, since a label alone does not create one.
  m.MachineLabels = {{"machine_other", "Desk"}, {"machine_blank", " "}};
  m.SourceBackedCount = 1;
  m.Entries = {ArtifactEntry("machine_other", "s9", "a9", kT0)};
  client->reply = m;
  server_.CloudRestoreClient = client;
  Session("active", "", "https://cloud.invalid", "t");
  // Enabling source artifacts together with the consent file makes the request go through the
  // backfill lookup. The consented roots are empty, so this test needs no captured file on disk.
  auto sync = cloudsync::Enable(data_dir_, cloudsync::State{}, {home_}, {"source_artifacts"});
  ASSERT_TRUE(sync.has_value()) << sync.error().message();
  WriteText(data_dir_ + "/consent.json",
            R"({"version":1,"consentedAt":"2026-01-02T10:00:00Z","sourceRoots":[]})");

  backupRestoreStateDTO state = Snapshot().State;
  EXPECT_EQ(state.CloudSession, "active");
  EXPECT_TRUE(state.CloudAvailable);
  EXPECT_TRUE(state.SyncEnabled);
  // Only the machine with the saved identity is listed here, although the store holds sessions
  // from two others.
  ASSERT_EQ(state.Machines.size(), 1u);
  EXPECT_EQ(state.Machines[0].ID, "machine_local");
  EXPECT_EQ(state.Machines[0].Label, "Work laptop");
  ASSERT_TRUE(state.RestorePreview.has_value());
  ASSERT_EQ(state.RestorePreview->SourceMachines.size(), 1u);
  EXPECT_EQ(state.RestorePreview->SourceMachines[0].Label, "Desk");
  EXPECT_EQ(state.RestorePreview->SessionCount, 1);
  EXPECT_FALSE(state.Failure.has_value());

  EXPECT_EQ(client->calls, 1);
  EXPECT_TRUE(client->with_backfill);
  // Compares the whole scope, so an extra field set by the route would fail the test as well.
  EXPECT_EQ(client->scope, (restore::Scope{.Mode = "whole",
                                           .ParserVersionPolicy = "reparse_current",
                                           .ConflictPolicy = "reject"}));
  EXPECT_EQ(client->key.rfind("desktop-restore-", 0), 0u) << client->key;

  // Read after the snapshot, because that request is what stores the labels. A manifest label of
  // blanks does not replace the name: machine_blank ends up labelled with its ID.
  auto machines = sqlite::LocalMachines(*store_);
  ASSERT_TRUE(machines.has_value()) << machines.error().message();
  std::map<std::string, std::string> labels;
  for (const auto& machine : *machines) labels[machine.ID] = machine.Label;
  EXPECT_EQ(labels["machine_other"], "Desk");
  EXPECT_EQ(labels["machine_blank"], "machine_blank");
}

// Separates three outcomes when there is no preview: the cloud is not asked, it is asked and
// offers no restores, or it is asked and fails. Only a failure of the access or of the restore
// reaches the user.
TEST_F(BackupRestoreRouteTest, CloudStatesAndManifestFailures) {
  struct Case {
    const char* name;
    std::string state;
    std::string failure;  // the session's failure text
    // Without an error the client keeps its successful empty manifest, so the missing preview in
    // those cases shows that the route did not ask.
    std::optional<base::Error> manifest_error;
    int calls;
    std::string cloud_session;
    std::string failure_json;  // "" when no failure
  };
  // This code means the cloud has no restore endpoint to offer. The route takes it as a normal
  // answer, with no preview and no failure.
  const base::Error unavailable = artifactsync::NewClientError(
      artifactsync::ClientError{.Code = artifactsync::kCodeEndpointUnavailable});
  // The wrapping puts "restore: " before the code, and the expected message carries that full text
  // after its own introduction.
  const base::Error quota = base::Wrap(
      artifactsync::NewClientError(artifactsync::ClientError{.Code = "quota_exceeded"}), "restore");
  const Case cases[] = {
      {"signed out with a failure", "signed_out", "login expired", std::nullopt, 0, "signed_out",
       R"({"stage":"cloud_access","message":"login expired"})"},
      {"active with blanks is not active", " active ", "", std::nullopt, 0, "active", ""},
      {"unknown state", "weird", "", std::nullopt, 0, "signed_out", ""},
      {"cloud offers no restores", "active", "", unavailable, 1, "active", ""},
      {"manifest failure replaces the access failure", "active", "stale token", quota, 1, "active",
       R"({"stage":"restore","message":"Cloud restore is temporarily unavailable: restore: quota_exceeded"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeRestoreClient>();
    if (c.manifest_error) client->reply = base::Fail(*c.manifest_error);
    server_.CloudRestoreClient = client;
    Session(c.state, c.failure);
    // Cleared on each pass, after the new client and session are set on server_ and before the
    // request that should see them.
    live_.reset();
    backupRestoreStateDTO state = Snapshot().State;
    EXPECT_EQ(state.CloudSession, c.cloud_session);
    // Availability needs the exact text "active". For " active " the displayed session is trimmed
    // to active, yet the cloud counts as unavailable and the client gets no call.
    EXPECT_EQ(state.CloudAvailable, c.state == "active");
    EXPECT_FALSE(state.RestorePreview.has_value());
    EXPECT_EQ(client->calls, c.calls);
    if (c.failure_json.empty()) {
      EXPECT_FALSE(state.Failure.has_value());
    } else {
      // There is room for one failure only. In the last case the stale token message is dropped in
      // favour of the restore error.
      ASSERT_TRUE(state.Failure.has_value());
      auto text = json::Marshal(*state.Failure);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.failure_json);
    }
  }
}

// The missing store is reported as a JSON error with status 500, and not as an empty snapshot that
// would look like a machine without backups.
TEST_F(BackupRestoreRouteTest, NoStoreIs500) {
  server_.Store = nullptr;
  auto res = Get("/api/backup-restore");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"error\":\"store is required\"}\n");
}

// The cloud artifact HTTP client is built from the session when the server
// has no restore client: a real request to a cloud on 127.0.0.1.
TEST_F(BackupRestoreRouteTest, WithoutClientAsksTheSessionsCloud) {
  httplib::Server cloud;
  // The handler runs on a thread of the cloud server while the test reads the recorded strings and
  // changes status, so both sides take this lock.
  std::mutex mu;
  std::string auth, key, body;
  int status = 200;
  cloud.Post("/v1/sync/restores", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth = req.get_header_value("Authorization");
    key = req.get_header_value("Idempotency-Key");
    body = req.body;
    res.status = status;
    if (status == 200) {
      res.set_content(
          R"({"manifestId":"man_7","machineLabels":{"m1":"Mini"},"entries":[],"partial":true})",
          "application/json");
    }
  });
  // Binding comes before the thread starts, because the port is picked by the system and the
  // session endpoint below needs it.
  const int port = cloud.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { cloud.listen_after_bind(); });
  // Waiting until the server runs also matters for the end of the test, where stop() must meet a
  // running server for the thread to finish.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return cloud.is_running(); }));
  // The endpoint ends in a slash on purpose. The handler is registered for /v1/sync/restores, so
  // the client must join the two without doubling the slash.
  Session("active", "", "http://127.0.0.1:" + std::to_string(port) + "/", "cloud-token");

  backupRestoreStateDTO state = Snapshot().State;
  ASSERT_TRUE(state.RestorePreview.has_value());
  EXPECT_TRUE(state.RestorePreview->Partial);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(auth, "Bearer cloud-token");
    EXPECT_EQ(key.rfind("desktop-restore-", 0), 0u) << key;
    // The exact body shows that unset scope fields are left out, and that no backfill list is sent
    // when there is nothing to offer.
    EXPECT_EQ(
        body,
        R"({"scope":{"mode":"whole","parserVersionPolicy":"reparse_current","conflictPolicy":"reject"}})");
    // From here the cloud answers 404, which must read as "no restores offered", the same outcome
    // as the endpoint_unavailable case with the scripted client.
    status = 404;
  }
  live_.reset();
  state = Snapshot().State;
  EXPECT_FALSE(state.RestorePreview.has_value());
  EXPECT_FALSE(state.Failure.has_value());

  // stop() makes listen_after_bind return, so the join can end. The join has to come before the
  // locals go away, since the handler refers to them and destroying a joinable std::thread ends
  // the program.
  cloud.stop();
  serving.join();
}

// Walks through the conditions in the order they are met: sync enabled for source artifacts, then
// a consent record, then the sources config, then the files. Each step writes just enough to reach
// the next one.
TEST_F(BackupRestoreRouteTest, BackfillIdsNeedSourceArtifactSyncAndConsent) {
  cloudsync::State off;
  cloudsync::State on;
  on.Enabled = true;
  on.DataClasses = {"source_artifacts"};
  cloudsync::State other = on;
  other.DataClasses = {"normalized_records"};

  // No consent file exists yet, so even the enabled state gives an empty list: missing consent
  // means nothing to offer and is not an error. An invalid record, as written next, is an error.
  for (const cloudsync::State* state : {&off, &other, &on}) {
    auto ids = localBackfillAvailableSessionIDs(server_, base::Context::Background(), *state);
    ASSERT_TRUE(ids.has_value()) << ids.error().message();
    EXPECT_TRUE(ids->empty());
  }
  WriteText(data_dir_ + "/consent.json", R"({"version":0})");
  auto ids = localBackfillAvailableSessionIDs(server_, base::Context::Background(), on);
  ASSERT_FALSE(ids.has_value());
  EXPECT_NE(ids.error().message().find("invalid consent record"), std::string::npos)
      << ids.error().message();
  // Not enabled for source artifacts: the consent file is never read.
  EXPECT_TRUE(localBackfillAvailableSessionIDs(server_, base::Context::Background(), other));

  // The consent must be valid at this point, or the call would fail on it and never reach the
  // broken sources config.
  WriteText(data_dir_ + "/consent.json",
            R"({"version":1,"consentedAt":"2026-01-02T10:00:00Z","sourceRoots":[]})");
  WriteText(data_dir_ + "/sources.json", "{not json");
  ids = localBackfillAvailableSessionIDs(server_, base::Context::Background(), on);
  ASSERT_FALSE(ids.has_value());
  EXPECT_NE(ids.error().message().find("parse sources config"), std::string::npos)
      << ids.error().message();

  // A captured file still present under a reviewed, consented root is
  // offered; one whose file is gone is not.
  const std::string root = data_dir_ + "/codex";
  std::filesystem::create_directories(root);
  WriteText(root + "/a.jsonl", "{}\n");
  // The same root has to appear here, in the consent record and in ReviewedSourceRoots below
  // before its files are offered.
  WriteText(data_dir_ + "/sources.json",
            R"({"sources":[{"source_type":"codex","root_path":")" + root + R"("}]})");
  WriteText(data_dir_ + "/consent.json", R"({"version":1,"consentedAt":"2026-01-02T10:00:00Z",)"
                                         R"("sourceRoots":[")" +
                                             root + R"("]})");
  schema::Session present = Chat("s1", "", "", root + "/a.jsonl");
  // Matches the source_type configured for the root, so the two sessions differ only in whether
  // their file exists.
  present.SourceType = "codex";
  schema::Session gone = Chat("s2", "", "", root + "/gone.jsonl");
  gone.SourceType = "codex";
  Import(present);
  Import(gone);
  on.ReviewedSourceRoots = {root};
  ids = localBackfillAvailableSessionIDs(server_, base::Context::Background(), on);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace strovia::api
