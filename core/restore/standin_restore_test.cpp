// Restores through the real cloud client against the stateful cloud
// stand-in: one machine captures sessions and backs their sources up as the
// uploader does (growing-transcript segments, a Cline task tar, a database
// session's snapshot); another machine restores them from a manifest. Also
// the transfers that go wrong: a dropped connection, an expired signed URL
// and a server that stalls.
#include <thread>

#include <gtest/gtest.h>

#include "core/agents/agents.h"
#include "core/artifactsync/client/client.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/importer/routes_testing.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/restore/runner.h"
#include "core/restore/runner_testing.h"
#include "core/store/cloudledger/restore_state.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::restore {
namespace {

namespace fp = base::filepath;
using artifactsync::HTTPClient;
using importer::testing::SessionView;

const base::Context kCtx = base::Context::Background();
constexpr int64_t kTailWindow = 65536;

std::string Hex(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

std::string Fixture(std::string_view rel) {
  return base::testing::MustRead(fp::Join(STROVIA_SOURCE_DIR, rel));
}

// One machine: a home for the agents' files, a data directory and an archive.
struct Machine {
  explicit Machine(std::string id) : id(std::move(id)) {
    auto opened = sqlite::Store::Open(fp::Join(dir.path(), "data/strovia.db"));
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) store = std::move(*opened);
  }
  std::string Path(std::string_view rel) const { return fp::Join(dir.path(), rel); }
  std::string Write(std::string_view rel, std::string_view bytes) const {
    const std::string p = Path(rel);
    EXPECT_TRUE(base::MkdirAll(fp::Dir(p)));
    EXPECT_TRUE(base::WriteFile(p, bytes));
    return p;
  }
  // What capture does with a source file.
  importer::ImportResult Import(std::string_view type, const std::string& path) {
    importer::ImportOptions options;
    options.SourceType = std::string(type);
    options.Path = path;
    options.MachineID = id;
    auto r = importer::ImportFile(kCtx, store.get(), std::move(options));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(importer::ImportResult{});
  }

  base::testing::TempDir dir{"machine"};
  std::string id;
  std::unique_ptr<sqlite::Store> store;
};

// An artifact generation as the uploader describes it.
struct Upload {
  std::string type, path, kind, coverage, checkpoint, parser_version, content_type;
  uint64_t generation = 1;
  std::string bytes;
};

class StandinRestoreTest : public ::testing::Test {
 protected:
  StandinRestoreTest() : source_(NewClient("machine_a")), restorer_(NewClient("machine_b")) {}

  HTTPClient NewClient(const std::string& machine,
                       std::optional<http::Client> base = std::nullopt) {
    return artifactsync::NewHTTPClient(
        cloud_.url(), cloud_->IssueToken(fakes::kDefaultAccount, machine), std::move(base));
  }

  // Initiate, upload and complete, as the uploader's job does; the session
  // is the one the capture stored for the file.
  void Back(const schema::Session& session, const Upload& u) {
    artifactsync::Manifest m;
    m.Identity = {.MachineID = session.MachineID,
                  .SourceType = u.type,
                  .SourceID = Hex(u.type + std::string(1, '\0') + u.path),
                  .SourceSessionID = session.SourceSessionID,
                  .SessionID = session.ID};
    m.ArtifactKind = u.kind;
    m.Generation = u.generation;
    m.Coverage = {.Mode = u.coverage, .Checkpoint = u.checkpoint};
    if (u.generation > 1) m.Coverage.ParentGeneration = u.generation - 1;
    m.Coverage.Final = !(u.coverage == "segment" && u.kind != "source_native_projection");
    m.ByteLength = static_cast<int64_t>(u.bytes.size());
    m.Checksum = {.Algorithm = "sha256", .Value = Hex(u.bytes)};
    m.CapturedAt = testing::kNow;
    m.ParserHint = {.ParserKey = u.type,
                    .ParserVersion = u.parser_version,
                    .SourceFormat = u.kind,
                    .Encoding = u.content_type == "application/x-tar" ? "" : "utf-8"};
    m.ContentType = u.content_type;
    // The uploader's job id names the source session and the generation.
    const std::string job =
        Hex(fmt::format("{}\x1f{}\x1f{}", u.path, session.SourceSessionID, u.generation));
    const std::string key = "strovia-artifact-" + job.substr(0, 40);
    auto plan = source_.Initiate(kCtx, m, key + "-initiate");
    ASSERT_TRUE(plan) << plan.error().message();
    auto receipts = fakes::testing::UploadParts(source_, *plan, u.bytes);
    auto done = source_.Complete(kCtx, plan->Artifact.ArtifactID, receipts, key + "-complete");
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(done->Artifact.State, "verified");
  }

  // The growing-log segments of a transcript that grew to each of `ends`.
  void BackSegments(const schema::Session& session, std::string_view type, const std::string& path,
                    const std::string& whole, const std::vector<size_t>& ends) {
    size_t start = 0;
    uint64_t generation = 1;
    for (size_t end : ends) {
      const std::string prefix = whole.substr(0, end);
      const size_t tail_from = end > kTailWindow ? end - kTailWindow : 0;
      Back(session, Upload{.type = std::string(type),
                           .path = path,
                           .kind = "growing_log_segment",
                           .coverage = "segment",
                           .checkpoint = fmt::format("bytes:{}:{}:prefix:{}:tail:{}", start, end,
                                                     Hex(prefix), Hex(prefix.substr(tail_from))),
                           .parser_version = importer::ParserVersionForPath(type, path),
                           .content_type = "application/x-ndjson",
                           .generation = generation++,
                           .bytes = whole.substr(start, end - start)});
      start = end;
    }
  }

  Manifest AskForManifest(HTTPClient& client, std::string_view key = "strovia-restore-1") {
    auto m = client.CreateRestoreManifest(kCtx, Scope{.Mode = "whole"}, key);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(Manifest{});
  }

  Runner NewRestoreRunner(Machine& m) {
    auto r = NewRunner({.Store = m.store.get(), .DataDir = m.Path("data")});
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }

  fakes::testing::Running cloud_;
  HTTPClient source_;
  HTTPClient restorer_;
  Machine a_{"machine_a"};
  Machine b_{"machine_b"};
};

// The session as both archives hold it, but for what restore itself adds:
// where the source (or its snapshot) was read from and the provenance keys.
SessionView Comparable(sqlite::Store& store, const std::string& id) {
  SessionView v = importer::testing::ReadSession(store, id);
  std::erase_if(v.Session.Metadata, [](const auto& kv) {
    return kv.first == "source_path" || kv.first.starts_with("restore_") ||
           kv.first.starts_with("snapshot_");
  });
  return v;
}

void ExpectSameSession(sqlite::Store& original, sqlite::Store& restored, const std::string& id) {
  SessionView want = Comparable(original, id);
  SessionView got = Comparable(restored, id);
  // The content hash is that of the raw source an import keeps: only an
  // archive that keeps raw sources has one.
  importer::testing::SessionDifferences raw_kept_or_not;
  raw_kept_or_not.session = {"ContentHash"};
  importer::testing::ExpectSameSession(got, want, raw_kept_or_not);
}

TEST_F(StandinRestoreTest, GrowingTranscriptSegmentsRestoreTheSessionsOfTheOriginalImport) {
  struct Case {
    std::string type, file, transcript;
  };
  std::string claude;
  for (int i = 0; i < 9; ++i)
    claude += i % 3 == 2 ? importer::testing::ClaudeCommand("c-1", i, "running it", "go test ./...")
                         : importer::testing::ClaudeUser("c-1", i, fmt::format("step {}", i));
  const Case cases[] = {
      {"codex",
       "codex/sessions/rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
       Fixture("core/parsers/codex/testdata/"
               "rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl")},
      {"claude_code", "claude/projects/shop/c-1.jsonl", claude},
  };
  std::vector<std::string> sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string path = a_.Write(c.file, c.transcript);
    importer::ImportResult imported = a_.Import(c.type, path);
    ASSERT_GT(imported.Messages, 0);
    auto session = a_.store->GetSession(imported.SessionID);
    ASSERT_TRUE(session);
    // The transcript as the uploader saw it grow: three segments, each
    // ending after a complete line.
    const std::string& t = c.transcript;
    const size_t first = t.find('\n', t.size() / 3) + 1;
    const size_t second = t.find('\n', 2 * t.size() / 3) + 1;
    BackSegments(*session, c.type, path, t, {first, second, t.size()});
    sessions.push_back(imported.SessionID);
  }

  Manifest manifest = AskForManifest(restorer_);
  ASSERT_EQ(manifest.Entries.size(), 6u);
  Runner runner = NewRestoreRunner(b_);
  ApplyOutcome out = runner.Apply(kCtx, &restorer_, manifest);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result.StagedArtifacts, 6);
  EXPECT_EQ(out.Result.RestoredArtifacts, 6);
  EXPECT_EQ(out.Result.Sessions, 2);
  EXPECT_EQ(out.Result.Failed, 0);
  for (const std::string& id : sessions) {
    SCOPED_TRACE(id);
    ExpectSameSession(*a_.store, *b_.store, id);
  }
  auto row = sqlite::GetRestoreManifestState(*b_.store, manifest.ManifestID);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->State, "completed");
}

// A Cline task goes up as a tar of its files, numbered in path order.
std::string ClineProjection(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<testing::TarMember> members;
  for (size_t i = 0; i < files.size(); ++i)
    members.push_back(
        {.name = fmt::format("files/{:04}-{}", i, files[i].first), .body = files[i].second});
  return testing::Tar(members);
}

TEST_F(StandinRestoreTest, AClineTaskTarIsUnpackedAndImported) {
  // The current layout: the messages file and the manifest beside it.
  const std::string manifest_json = Fixture("core/parsers/cline/testdata/sdk/parent/parent.json");
  const std::string messages_json =
      Fixture("core/parsers/cline/testdata/sdk/parent/parent.messages.json");
  a_.Write("cline/sessions/parent/parent.json", manifest_json);
  const std::string current = a_.Write("cline/sessions/parent/parent.messages.json", messages_json);
  importer::ImportResult imported = a_.Import("cline", current);
  auto session = a_.store->GetSession(imported.SessionID);
  ASSERT_TRUE(session);
  Back(*session, Upload{.type = "cline",
                        .path = current,
                        .kind = "source_native_projection",
                        .coverage = "projection",
                        .checkpoint = "source:related-sha256:1",
                        .parser_version = "cline:cline-v1",
                        .content_type = "application/x-tar",
                        .bytes = ClineProjection({{"parent.json", manifest_json},
                                                  {"parent.messages.json", messages_json}})});

  // The older layout: the task directory and the shared task history.
  const std::string legacy_dir = "core/parsers/cline/testdata/legacy/data/";
  const std::string ui = Fixture(legacy_dir + "tasks/1731234567890/ui_messages.json");
  const std::string api = Fixture(legacy_dir + "tasks/1731234567890/api_conversation_history.json");
  a_.Write("cline-legacy/state/taskHistory.json", Fixture(legacy_dir + "state/taskHistory.json"));
  a_.Write("cline-legacy/tasks/1731234567890/ui_messages.json", ui);
  const std::string legacy =
      a_.Write("cline-legacy/tasks/1731234567890/api_conversation_history.json", api);
  imported = a_.Import("cline", legacy);
  auto legacy_session = a_.store->GetSession(imported.SessionID);
  ASSERT_TRUE(legacy_session);
  Back(*legacy_session,
       Upload{.type = "cline",
              .path = legacy,
              .kind = "source_native_projection",
              .coverage = "projection",
              .checkpoint = "source:related-sha256:2",
              .parser_version = "cline:cline-v1",
              .content_type = "application/x-tar",
              .bytes = ClineProjection({{"taskHistory.json", "[{\"id\":\"1731234567890\"}]\n"},
                                        {"api_conversation_history.json", api},
                                        {"ui_messages.json", ui}})});

  Runner runner = NewRestoreRunner(b_);
  ApplyOutcome out = runner.Apply(kCtx, &restorer_, AskForManifest(restorer_));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result.Sessions, 2);
  EXPECT_EQ(out.Result.RestoredArtifacts, 2);
  ExpectSameSession(*a_.store, *b_.store, session->ID);

  // Of the older layout the API history is parsed, as its capture did, so
  // the messages come back as they were captured (the task history of this
  // projection is cut down, so the session's own fields may differ).
  auto restored = b_.store->GetSession(legacy_session->ID);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->Metadata["format"], "cline_legacy_api_history");
  {
    SessionView want = Comparable(*a_.store, legacy_session->ID);
    SessionView got = Comparable(*b_.store, legacy_session->ID);
    ASSERT_EQ(got.Messages.size(), want.Messages.size());
    for (size_t i = 0; i < want.Messages.size(); ++i) {
      EXPECT_EQ(got.Messages[i].Role, want.Messages[i].Role);
      EXPECT_EQ(got.Messages[i].Text, want.Messages[i].Text);
    }
  }
  EXPECT_GT(restored->MessageCount, 0);
  EXPECT_EQ(restored->SourceSessionID, legacy_session->SourceSessionID);
  // The extracted files are gone with their group.
  auto extracted = b_.Path("data/restore-staging/" + safeID(out.Result.ManifestID));
  EXPECT_FALSE(*base::Exists(extracted));
}

TEST_F(StandinRestoreTest, DatabaseSessionsAndOpenCodeSessionFilesRestoreFromTheirSnapshots) {
  const std::string db = a_.Path("hermes/state.db");
  ASSERT_TRUE(base::MkdirAll(fp::Dir(db)));
  ASSERT_TRUE(importer::testing::ExecSQL(db, importer::testing::kHermesSQL));
  a_.Import("hermes", db);
  // The projection is the session's snapshot as the walk hands it out.
  const agents::Agent* hermes = agents::Find("hermes");
  ASSERT_NE(hermes, nullptr);
  parsers::ParseOptions machine_a;
  machine_a.MachineID = "machine_a";
  std::vector<parsers::ParsedSession> parsed;
  ASSERT_TRUE(hermes->Database->Walk(
      db, db,
      [&](parsers::ParsedSession p) {
        parsed.push_back(std::move(p));
        return base::Ok();
      },
      machine_a));
  ASSERT_EQ(parsed.size(), 2u);
  for (const parsers::ParsedSession& p : parsed) {
    ASSERT_TRUE(p.SourceSnapshot);
    auto session = a_.store->GetSession(p.Session.ID);
    ASSERT_TRUE(session) << session.error().message();
    Back(*session, Upload{.type = "hermes",
                          .path = db,
                          .kind = "source_native_projection",
                          .coverage = "projection",
                          .checkpoint = "source:1:2:wal:missing",
                          .parser_version = "hermes:source-native-projection",
                          .content_type = "application/json",
                          .bytes = p.SourceSnapshot->Data});
  }

  // A session of OpenCode's older split-JSON storage goes up as its
  // snapshot too.
  a_.Write("opencode/storage/message/s1/m1.json",
           R"({"id":"m1","role":"user","time":{"created":1700000100}})");
  a_.Write("opencode/storage/part/m1/a.json", R"({"type":"text","text":"legacy hello"})");
  const std::string legacy = a_.Write(
      "opencode/storage/session/p1/s1.json",
      R"({"id":"s1","title":"Legacy","time":{"created":1700000000,"updated":1700000500}})");
  const std::string legacy_id = a_.Import("opencode", legacy).SessionID;
  auto legacy_parsed = parsers::opencodelegacy::ParseSessionFile(legacy, machine_a);
  ASSERT_TRUE(legacy_parsed) << legacy_parsed.error().message();
  ASSERT_TRUE(legacy_parsed->SourceSnapshot);
  auto legacy_session = a_.store->GetSession(legacy_id);
  ASSERT_TRUE(legacy_session) << legacy_session.error().message();
  Back(*legacy_session, Upload{.type = "opencode",
                               .path = legacy,
                               .kind = "source_native_projection",
                               .coverage = "projection",
                               .checkpoint = "source:related-sha256:3",
                               .parser_version = "opencode_legacy:opencode-legacy-json-v1",
                               .content_type = "application/json",
                               .bytes = legacy_parsed->SourceSnapshot->Data});

  Runner runner = NewRestoreRunner(b_);
  ApplyOutcome out = runner.Apply(kCtx, &restorer_, AskForManifest(restorer_));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Result.Sessions, 3);
  for (const std::string& id : {parsed[0].Session.ID, parsed[1].Session.ID, legacy_id}) {
    SCOPED_TRACE(id);
    ExpectSameSession(*a_.store, *b_.store, id);
  }
}

// One transcript backed up whole, for the transfer tests.
class TransferTest : public StandinRestoreTest {
 protected:
  void SetUp() override {
    std::string t = importer::testing::CodexMeta("0194a1b2-0000-7000-8000-0000000000aa");
    for (int i = 1; i < 400; ++i)
      t += importer::testing::CodexMessage(i, i % 2 ? "user" : "assistant",
                                           fmt::format("message {}", i));
    transcript_ = t;
    const std::string path = a_.Write("codex/sessions/rollout-a.jsonl", t);
    session_id_ = a_.Import("codex", path).SessionID;
    auto session = a_.store->GetSession(session_id_);
    ASSERT_TRUE(session);
    BackSegments(*session, "codex", path, t, {t.size()});
  }
  std::string PartFile(const Manifest& m) {
    const Artifact& a = *m.Entries.at(0).Artifact;
    return b_.Path("data/restore-staging/artifacts/" +
                   safeID(fmt::format("{}\x1f{}\x1f{}", a.ArtifactID, a.Generation, a.Checksum)) +
                   ".part");
  }
  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (const fakes::LoggedRequest& r : cloud_->Requests(fakes::endpoints::kStorageDownload))
      out.push_back(r.Header("Range"));
    return out;
  }

  std::string transcript_;
  std::string session_id_;
};

// A 5xx, a connection dropped mid-way and a stall: each is asked for again
// within the run, from the first byte that had not arrived.
TEST_F(TransferTest, ThreeTransferFaultsAreRetriedWithinOneRun) {
  HTTPClient impatient = NewClient(
      "machine_b", http::Client({.low_speed_limit = 1024, .low_speed_time = base::kSecond}));
  Manifest m = AskForManifest(impatient);
  cloud_->InjectFault(fakes::endpoints::kStorageDownload, fakes::Fault::Status(503));
  cloud_->InjectFault(fakes::endpoints::kStorageDownload, fakes::Fault::DropAfter(5000));
  cloud_->InjectFault(fakes::endpoints::kStorageDownload,
                      fakes::Fault::StallAfter(3000, base::kMinute));
  Runner runner = NewRestoreRunner(b_);
  ApplyOutcome out = runner.Apply(kCtx, &impatient, m);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  // The stall was abandoned at the stall time and asked for again from
  // where it stopped; a stall waited out would have ended its own request.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "", "bytes=5000-", "bytes=8000-"}));
  EXPECT_EQ(out.Result.Sessions, 1);
  ExpectSameSession(*a_.store, *b_.store, session_id_);
}

// A transfer that keeps breaking gives up as a single request would, and
// the next run goes on from what arrived.
TEST_F(TransferTest, ATransferThatKeepsBreakingIsResumedByTheNextRun) {
  Manifest m = AskForManifest(restorer_);
  cloud_->InjectFault(fakes::endpoints::kStorageDownload, fakes::Fault::DropAfter(1000), 5);
  Runner runner = NewRestoreRunner(b_);
  ApplyOutcome first = runner.Apply(kCtx, &restorer_, m);
  ASSERT_FALSE(first.Err);
  EXPECT_EQ(first.Err.error().message(), "download_unavailable");
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=1000-", "bytes=2000-", "bytes=3000-",
                                                "bytes=4000-"}));
  EXPECT_EQ(base::testing::MustRead(PartFile(m)), transcript_.substr(0, 5000));
  EXPECT_EQ(sqlite::GetRestoreManifestState(*b_.store, m.ManifestID)->State, "failed");

  ApplyOutcome second = runner.Apply(kCtx, &restorer_, m);
  ASSERT_TRUE(second.Err) << second.Err.error().message();
  EXPECT_EQ(Ranges().back(), "bytes=5000-");
  EXPECT_EQ(second.Result.Sessions, 1);
  ExpectSameSession(*a_.store, *b_.store, session_id_);
}

TEST_F(TransferTest, AnExpiredSignedURLIsRenewed) {
  cloud_->InjectFault(fakes::endpoints::kRestoresCreate, fakes::Fault::Expired());
  Manifest m = AskForManifest(restorer_);
  ASSERT_TRUE(m.Entries.at(0).Download);
  ASSERT_TRUE(m.Entries[0].Download->ExpiresAt.Before(base::Now()));
  Runner runner = NewRestoreRunner(b_);
  ApplyOutcome out = runner.Apply(kCtx, &restorer_, m);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kRestoresRefresh).size(), 1u);
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kStorageDownload).size(), 1u);
  ExpectSameSession(*a_.store, *b_.store, session_id_);
}

// Storage keeps its own clock: a signed URL it calls expired before the
// expiry the manifest gave is asked for again, once, and the download
// completes.
TEST_F(TransferTest, AURLThatStorageRefusesEarlyIsRenewed) {
  Manifest m = AskForManifest(restorer_);
  cloud_->InjectFault(fakes::endpoints::kStorageDownload, fakes::Fault::Expired());
  Runner runner = NewRestoreRunner(b_);
  ApplyOutcome out = runner.Apply(kCtx, &restorer_, m);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kRestoresRefresh).size(), 1u);
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kStorageDownload).size(), 2u);
  ExpectSameSession(*a_.store, *b_.store, session_id_);
}

// Restores side by side (a double click, or more) share an artifact's
// staging by name: one fills it, the others wait and reuse it whole, and
// every run ends as a single restore does.
TEST_F(TransferTest, RestoresSideBySideEndAsOneDoes) {
  for (int n : {2, 4, 16}) {
    SCOPED_TRACE(n);
    Machine c("machine_c");
    std::vector<Manifest> manifests;
    for (int i = 0; i < n; ++i)
      manifests.push_back(AskForManifest(restorer_, fmt::format("strovia-restore-{}-{}", n, i)));
    // A slow first transfer, so that the others arrive while it is filled.
    cloud_->InjectFault(fakes::endpoints::kStorageDownload,
                        fakes::Fault::StallAfter(3000, base::kSecond));
    std::vector<ApplyOutcome> outcomes(n);
    std::vector<std::thread> runs;
    for (int i = 0; i < n; ++i) {
      runs.emplace_back([&, i] {
        auto runner = NewRunner({.Store = c.store.get(), .DataDir = c.Path("data")});
        ASSERT_TRUE(runner) << runner.error().message();
        HTTPClient client = NewClient("machine_c");
        outcomes[i] = runner->Apply(kCtx, &client, manifests[i]);
      });
    }
    for (std::thread& t : runs) t.join();
    int64_t sessions = 0;
    for (const ApplyOutcome& out : outcomes) {
      ASSERT_TRUE(out.Err) << out.Err.error().message();
      EXPECT_EQ(out.Result.Conflicts, 0);
      EXPECT_FALSE(out.Result.Partial);
      sessions += out.Result.Sessions;
    }
    EXPECT_GE(sessions, 1);
    ExpectSameSession(*a_.store, *c.store, session_id_);
    EXPECT_EQ(c.store->ListSessions().value().size(), 1u);
  }
}

TEST_F(TransferTest, AServerThatKeepsStallingIsAbandonedAndTheNextRunResumes) {
  HTTPClient impatient = NewClient(
      "machine_b", http::Client({.low_speed_limit = 1024, .low_speed_time = base::kSecond}));
  Manifest m = AskForManifest(impatient);
  cloud_->InjectFault(fakes::endpoints::kStorageDownload,
                      fakes::Fault::StallAfter(3000, base::kMinute), 5);
  Runner runner = NewRestoreRunner(b_);
  ApplyOutcome stalled = runner.Apply(kCtx, &impatient, m);
  ASSERT_FALSE(stalled.Err);
  EXPECT_EQ(stalled.Err.error().message(), "download_unavailable");
  EXPECT_TRUE(base::Is(stalled.Err.error(), http::ErrStalled));
  EXPECT_EQ(
      sqlite::GetRestoreStagingState(*b_.store, m.ManifestID, m.Entries[0].Artifact->ArtifactID, 1)
          ->State,
      "interrupted");

  ApplyOutcome resumed = runner.Apply(kCtx, &impatient, m);
  ASSERT_TRUE(resumed.Err) << resumed.Err.error().message();
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=3000-", "bytes=6000-", "bytes=9000-",
                                                "bytes=12000-", "bytes=15000-"}));
  ExpectSameSession(*a_.store, *b_.store, session_id_);
}

}  // namespace
}  // namespace strovia::restore
