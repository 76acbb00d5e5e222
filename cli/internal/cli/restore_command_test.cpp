#include "cli/internal/cli/restore_command.h"

#include <errno.h>
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error.h"
#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/restore/restore_errors.h"
#include "core/store/sqlite/store.h"
#include "core/syncbatch/sync_batch.h"
#include "core/syncclient/client.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace arestore = artifactsync::restore;

const base::Context kCtx = base::Context::Background();
const base::Time kT0 = base::Time::Unix(1767348000);  // 2026-01-02T10:00:00Z
const std::string kUUID = "5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";

struct RestoreOutcome {
  int status;
  std::string out, err;
};

RestoreOutcome RunRestoreCommand(base::Status (*run)(const Args&, std::ostream&, std::ostream&),
                                 const Args& args) {
  std::ostringstream out, err;
  const int status = clibase::ExitStatus(run(args, out, err), err);
  return {status, out.str(), err.str()};
}

std::string Transcript(const std::string& uuid, const std::string& words) {
  return R"({"parentUuid":null,"isSidechain":false,"cwd":"/home/dev/api","sessionId":")" + uuid +
         R"(","type":"user","message":{"role":"user","content":")" + words +
         R"("},"uuid":"u-1","timestamp":"2026-03-02T09:00:00.000Z"})"
         "\n"
         R"({"parentUuid":"u-1","isSidechain":false,"cwd":"/home/dev/api","sessionId":")" +
         uuid +
         R"(","message":{"id":"msg_1","type":"message","role":"assistant",)"
         R"("content":[{"type":"text","text":"Done."}]},"type":"assistant","uuid":"a-1",)"
         R"("timestamp":"2026-03-02T09:00:02.000Z"})"
         "\n";
}

TEST(SplitRestoreIDsTest, TrimsDropsRepeatsAndSorts) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {" ,b, a,,a", {"a", "b"}},
      {"m2,m10,m1", {"m1", "m10", "m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitRestoreIDs(c.text), c.ids);
  }
}

TEST(RestoreIdempotencyKeyTest, NamesTheCommandAndTheTime) {
  const int64_t before = base::Now().UnixNanoseconds();
  const std::string key = restoreIdempotencyKey();
  ASSERT_THAT(key, MatchesRegex("strovia-restore-[0-9]+"));
  EXPECT_GE(std::stoll(key.substr(16)), before);
}

TEST(ParsePullArgsTest, PositionalIdAndOptions) {
  ScopedEnv endpoint("STROVIA_CLOUD_ENDPOINT", "https://env.example");
  ScopedEnv token("STROVIA_CLOUD_TOKEN", "env-token");
  ScopedEnv data("STROVIA_DATA_DIR", "/env/data");
  struct Case {
    Args args;
    std::string error;  // empty: parsed
    PullArgs want{};
  } cases[] = {
      {{}, "session id is required"},
      {{"a", "b"}, "unexpected argument \"b\""},
      {{"", "b"}, "session id is required"},
      {{"  "}, "session id is required"},
      {{"s1", "--token"}, "--token requires a value"},
      {{"s1", "-data-dir"}, "-data-dir requires a value"},
      {{"s1", "--token=x"}, "unknown flag \"--token=<redacted>\""},
      {{"s1", "--json"}, "unknown flag \"--json\""},
      {{"s1", "-h"},
       "pull usage: strovia pull <session-id> [--endpoint <url>] [--token <token>] [--data-dir "
       "<path>]"},
      {{"--help", "s1"},
       "pull usage: strovia pull <session-id> [--endpoint <url>] [--token <token>] [--data-dir "
       "<path>]"},
      {{" s1 "}, "", {"s1", "/env/data", "https://env.example", "env-token"}},
      {{"-endpoint", "-odd", "s1", "--token", " t ", "--data-dir", "/d"},
       "",
       {"s1", "/d", "-odd", " t "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parsePullArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->SessionID, c.want.SessionID);
    EXPECT_EQ(got->DataDir, c.want.DataDir);
    EXPECT_EQ(got->Endpoint, c.want.Endpoint);
    EXPECT_EQ(got->Token, c.want.Token);
  }
}

TEST(RestorePrintTest, PreviewListsEveryEntryAndTheResultLine) {
  arestore::Manifest m;
  m.ManifestID = "man_1";
  m.SourceBackedCount = 1;
  m.NormalizedOnlyCount = 1;
  m.UnavailableCount = 1;
  arestore::Artifact a{.ArtifactID = "art_1",
                       .MachineID = "machine_a",
                       .SourceType = "codex",
                       .Generation = 3,
                       .ParserKey = "codex",
                       .ParserVersion = "codex-v7",
                       .ByteLength = 42,
                       .Checksum = "sha256:ab"};
  m.Entries = {arestore::Entry{.Artifact = a, .Classification = "source_backed"},
               arestore::Entry{.Session =
                                   arestore::LegacySession{
                                       .SessionID = "s2", .MachineID = "m2", .MessageCount = 7},
                               .Classification = "normalized_only"},
               arestore::Entry{.Classification = "unavailable"}};
  const std::string tail =
      "artifact: id=art_1 generation=3 source=codex machine=machine_a bytes=42 checksum=sha256:ab "
      "parser=codex@codex-v7 classification=source_backed\n"
      "session: id=s2 machine=m2 messages=7 classification=normalized_only\n"
      "restore behavior: verified source artifacts download into Strovia's private data area, are "
      "checksum-verified, reparsed, and never written to third-party live source directories\n";
  struct Case {
    base::Time expires;
    std::string expires_text;
  } cases[] = {{base::Time(), "unknown"},
               {kT0.Add(1500 * base::kMillisecond), "2026-01-02T10:00:01Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_text);
    m.ExpiresAt = c.expires;
    std::ostringstream out;
    printSourceRestorePreview(out, m);
    EXPECT_EQ(out.str(),
              "restore preview: scope=source_backed_private_archive manifest=man_1 expires=" +
                  c.expires_text +
                  " source_backed=1 normalized_only=1 backfill_available=0 unavailable=1\n" + tail);
  }

  restore::Result r{.ManifestID = "man_1",
                    .StagedArtifacts = 2,
                    .DownloadedArtifacts = 1,
                    .ReusedArtifacts = 1,
                    .RestoredArtifacts = 3,
                    .Sessions = 4,
                    .Messages = 5,
                    .Events = 6,
                    .Chunks = 7,
                    .Unavailable = 8,
                    .Conflicts = 9,
                    .Partial = true,
                    .Skipped = 10};
  std::ostringstream out;
  printSourceRestoreResult(out, r);
  EXPECT_EQ(
      out.str(),
      "restore complete: scope=source_backed_private_archive manifest=man_1 source_artifacts=3 "
      "downloaded=1 sessions=4 messages=5 events=6 chunks=7 conflicts=9 unavailable=8 partial=true "
      "raw_source_files_restored=3 reused=1 skipped=10\n");
}

// Two machines of one account against the cloud stand-in: A imports a Claude
// Code session and backs its transcript up (and its records, for pull); B
// restores into a data directory of its own.
class RestoreCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_a_ = cloud_->IssueToken(fakes::kDefaultAccount, "machine_a");
    token_b_ = cloud_->IssueToken(fakes::kDefaultAccount, "machine_b");
    ASSERT_TRUE(base::MkdirAll(home_));
  }

  // A's capture of one transcript; returns the archive's session.
  schema::Session CaptureOnA(const std::string& words) {
    const std::string file = tmp_ / "a-source/session.jsonl";
    EXPECT_TRUE(base::MkdirAll(tmp_ / "a-source"));
    transcript_ = Transcript(kUUID, words);
    EXPECT_TRUE(base::WriteFile(file, transcript_));
    std::ostringstream out, err;
    EXPECT_EQ(cli::Run({"import", "--source", "claude_code", "--path", file, "--data-dir", a_data_},
                       out, err),
              0)
        << err.str();
    auto store = sqlite::Store::Open(a_data_ + "/strovia.db");
    EXPECT_TRUE(store.has_value());
    auto sessions = (*store)->ListSessions();
    EXPECT_TRUE(sessions.has_value() && sessions->size() == 1u);
    return sessions && !sessions->empty() ? sessions->front() : schema::Session{};
  }

  // A's upload of the transcript as one verified artifact.
  void BackUpOnA(const schema::Session& s) {
    artifactsync::HTTPClient client = artifactsync::NewHTTPClient(cloud_.url(), token_a_);
    artifactsync::Manifest m = fakes::testing::ManifestFor(transcript_, "machine_a", s.ID);
    m.Identity.SourceType = "claude_code";
    m.Identity.SourceID = "src-" + s.ID;
    m.Identity.SourceSessionID = s.SourceSessionID;
    m.ParserHint = {
        .ParserKey = "claude_code", .ParserVersion = "claude_code-v3", .SourceFormat = "jsonl"};
    auto plan = client.Initiate(kCtx, m, "initiate-" + s.ID);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    auto receipts = fakes::testing::UploadParts(client, *plan, transcript_);
    auto done = client.Complete(kCtx, plan->Artifact.ArtifactID, receipts, "complete-" + s.ID);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // A's record sync of its archive.
  void SyncRecordsOnA() {
    auto store = sqlite::Store::Open(a_data_ + "/strovia.db");
    ASSERT_TRUE(store.has_value());
    auto entries = sqlite::PlanSyncQueue(**store);
    ASSERT_TRUE(entries.has_value() && entries->size() == 1u);
    auto batch = sqlite::BuildSyncBatch(**store, entries->front(), "machine_a");
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    const syncclient::Client client{.Endpoint = cloud_.url(), .Token = token_a_};
    auto accepted = client.UploadBatch(kCtx, *batch);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  }

  RestoreOutcome OnB(base::Status (*run)(const Args&, std::ostream&, std::ostream&), Args args) {
    for (const char* extra : {"--endpoint", cloud_.url().c_str(), "--token", token_b_.c_str()}) {
      args.push_back(extra);
    }
    if (std::find(args.begin(), args.end(), "--data-dir") == args.end()) {
      args.push_back("--data-dir");
      args.push_back(b_data_);
    }
    return RunRestoreCommand(run, args);
  }

  std::vector<schema::Session> SessionsOnB(const std::string& data_dir) {
    auto store = sqlite::Store::Open(data_dir + "/strovia.db");
    EXPECT_TRUE(store.has_value());
    if (!store) return {};
    return (*store)->ListSessions().value_or(std::vector<schema::Session>{});
  }

  std::vector<std::string> TextsIn(const std::string& data_dir, const std::string& id) {
    auto store = sqlite::Store::Open(data_dir + "/strovia.db");
    EXPECT_TRUE(store.has_value());
    std::vector<std::string> out;
    if (!store) return out;
    for (const schema::Message& m :
         (*store)->ListMessages(id).value_or(std::vector<schema::Message>{}))
      out.push_back(m.Text);
    return out;
  }

  TempDir tmp_;
  std::string home_ = tmp_ / "home";
  ScopedEnv home_env_{"HOME", home_};
  ScopedEnv no_endpoint_{"STROVIA_CLOUD_ENDPOINT", ""};
  ScopedEnv no_token_{"STROVIA_CLOUD_TOKEN", ""};
  ScopedEnv file_credentials_{"STROVIA_CREDENTIALS_BACKEND", "file"};
  std::string a_data_ = tmp_ / "a-data";
  std::string b_data_ = tmp_ / "b-data";
  fakes::testing::Running cloud_;
  std::string token_a_, token_b_, transcript_;
};

TEST_F(RestoreCommandTest, UsageErrorsComeBeforeAnyCloudCall) {
  ScopedEnv secret("STROVIA_CLOUD_TOKEN", "env-secret-token");
  struct Case {
    Args args;
    std::string err;  // whole text, or how it starts
    bool prefix = false;
  } cases[] = {
      {{"--conflict", "Replace", "--endpoint", "http://127.0.0.1:1"},
       "restore failed: --conflict must be \"reject\" or \"replace\"\n"},
      {{"--conflict", " reject"}, "restore failed: --conflict must be \"reject\" or \"replace\"\n"},
      {{"-h"}, "Usage of restore:\n", true},
      {{"--bogus"}, "flag provided but not defined: -bogus\nUsage of restore:\n", true},
      {{"--data-dir", b_data_},
       "restore failed: --endpoint, STROVIA_CLOUD_ENDPOINT, or a stored login is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RestoreOutcome got = RunRestoreCommand(runRestore, c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    if (c.prefix) {
      EXPECT_THAT(got.err, StartsWith(c.err));
    } else {
      EXPECT_EQ(got.err, c.err);
    }
    EXPECT_THAT(got.err, Not(HasSubstr("env-secret-token")));
  }
  EXPECT_TRUE(cloud_->Requests().empty());
  EXPECT_FALSE(*base::Exists(b_data_ + "/strovia.db"));

  RestoreOutcome pull = RunRestoreCommand(runPull, {"-h"});
  EXPECT_EQ(pull.status, 2);
  EXPECT_EQ(
      pull.err,
      "pull failed: pull usage: strovia pull <session-id> [--endpoint <url>] [--token <token>] "
      "[--data-dir <path>]\n");
  RestoreOutcome no_cloud = RunRestoreCommand(runPull, {"s1", "--data-dir", b_data_});
  EXPECT_EQ(no_cloud.status, 2);
  EXPECT_EQ(no_cloud.err,
            "pull failed: --endpoint, STROVIA_CLOUD_ENDPOINT, or a stored login is required\n");
}

TEST_F(RestoreCommandTest, RestoresTheBackedUpTranscriptIntoTheResolvedDataDirectory) {
  const schema::Session a = CaptureOnA("Fix the flaky test");
  BackUpOnA(a);

  // "~" in --data-dir names the home directory for the archive, the runner
  // and its private data area alike; nothing lands under a literal "~".
  const std::string work = tmp_ / "work";
  ASSERT_TRUE(base::MkdirAll(work));
  clibase::testing::ScopedCwd cwd(work);
  RestoreOutcome got = OnB(runRestore, {"--data-dir", "~/b-data"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_THAT(got.out,
              MatchesRegex("restore complete: scope=source_backed_private_archive manifest=[^ ]+ "
                           "source_artifacts=1 downloaded=1 sessions=1 messages=2 events=[0-9]+ "
                           "chunks=[1-9][0-9]* conflicts=0 unavailable=0 partial=false "
                           "raw_source_files_restored=1 reused=0 skipped=0\n"));
  EXPECT_FALSE(*base::Exists(work + "/~"));
  EXPECT_TRUE(*base::Exists(home_ + "/b-data/restored-source-artifacts"));
  std::vector<schema::Session> restored = SessionsOnB(home_ + "/b-data");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].ID, a.ID);
  EXPECT_EQ(restored[0].MessageCount, a.MessageCount);

  auto requests = cloud_->Requests(fakes::endpoints::kRestoresCreate);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(fakes::CarriesBearer(requests[0], token_b_));
  EXPECT_THAT(requests[0].Header("Idempotency-Key"), MatchesRegex("strovia-restore-[0-9]+"));
  EXPECT_EQ(
      requests[0].body,
      R"({"scope":{"mode":"whole","parserVersionPolicy":"reparse_current","conflictPolicy":"reject"}})");

  // Restoring again finds the same session and, rejecting conflicts, leaves it.
  RestoreOutcome again = OnB(runRestore, {"--data-dir", home_ + "/b-data"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(" sessions=0 "));
}

TEST_F(RestoreCommandTest, PreviewAndSelectiveScopeChangeNothingLocally) {
  const schema::Session a = CaptureOnA("Write the changelog");
  BackUpOnA(a);

  RestoreOutcome got =
      OnB(runRestore, {"--preview", "--partial", "--conflict", "replace", "--session",
                       " zz," + a.ID + ",," + a.ID, "--machine", "machine_a"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out,
              MatchesRegex("restore preview: scope=source_backed_private_archive manifest=[^ ]+ "
                           "expires=[0-9T:-]+Z source_backed=1 normalized_only=0 "
                           "backfill_available=0 unavailable=1\n"
                           "artifact: id=[^ ]+ generation=1 source=claude_code machine=machine_a "
                           "bytes=[0-9]+ checksum=[^ ]+ parser=claude_code@claude_code-v3 "
                           "classification=source_backed\n"
                           "(.|\n)*restore behavior: (.|\n)*"));
  EXPECT_TRUE(SessionsOnB(b_data_).empty());
  EXPECT_FALSE(*base::Exists(b_data_ + "/restored-source-artifacts"));
  EXPECT_TRUE(cloud_->Requests(fakes::endpoints::kStorageDownload).empty());
  auto requests = cloud_->Requests(fakes::endpoints::kRestoresCreate);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].body,
      R"({"scope":{"mode":"selective","machineIds":["machine_a"],"sessionIds":[")" + a.ID +
          R"(","zz"],"allowPartial":true,"parserVersionPolicy":"reparse_current","conflictPolicy":"replace"}})");
}

TEST_F(RestoreCommandTest, FailuresNameTheirStage) {
  // Backfill without sync enabled is refused before a manifest is asked for.
  RestoreOutcome backfill = OnB(runRestore, {"--backfill"});
  EXPECT_EQ(backfill.status, 1);
  EXPECT_EQ(backfill.err, "restore backfill failed: cloud sync is disabled\n");
  EXPECT_TRUE(cloud_->Requests(fakes::endpoints::kRestoresCreate).empty());

  // One 503 is asked again: the cloud answers the second try.
  cloud_->InjectFault(fakes::endpoints::kRestoresCreate, fakes::Fault::Status(503));
  RestoreOutcome cloud = OnB(runRestore, {});
  EXPECT_EQ(cloud.status, 0) << cloud.err;
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kRestoresCreate).size(), 2u);

  // A session the cloud does not hold is a selection of nothing: no rest to
  // keep, with or without --partial.
  for (bool with_partial : {false, true}) {
    SCOPED_TRACE(with_partial);
    std::vector<std::string> args = {"--session", "ghost"};
    if (with_partial) args.push_back("--partial");
    RestoreOutcome ghost = OnB(runRestore, args);
    EXPECT_EQ(ghost.status, 1);
    EXPECT_EQ(ghost.err,
              "restore failed at source-backed restore: nothing in the backup matches the "
              "selection (session ghost); strovia restore --preview lists what the backup holds\n");
    EXPECT_EQ(ghost.out, "");
  }

  // A data directory the archive cannot live in.
  ASSERT_TRUE(base::WriteFile(tmp_ / "file", "x"));
  RestoreOutcome archive = OnB(runRestore, {"--data-dir", tmp_ / "file/data"});
  EXPECT_EQ(archive.status, 1);
  EXPECT_THAT(archive.err, StartsWith("restore failed at local restore: open local archive: "));
}

TEST_F(RestoreCommandTest, PullImportsOneSessionsRecords) {
  const schema::Session a = CaptureOnA("Tidy the imports");
  SyncRecordsOnA();

  RestoreOutcome got = OnB(runPull, {" " + a.ID + " "});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, MatchesRegex("pulled session=" + a.ID +
                                    " watermark=[^ ]+ sessions=1 messages=2 "
                                    "chunks=[1-9][0-9]* redactions=0 raw_blobs_restored=0\n"));
  std::vector<schema::Session> pulled = SessionsOnB(b_data_);
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0].ID, a.ID);
  auto fetches = cloud_->Requests(fakes::endpoints::kRecordSnapshot);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(a.ID, "claude_code:" + kUUID);
  EXPECT_EQ(fetches[0].path, "/v1/sync/sessions/claude_code%3A" + kUUID)
      << "the trimmed id, escaped";

  // A fetch that fails names the session and writes nothing.
  const std::string fresh = tmp_ / "fresh-data";
  RestoreOutcome missing = OnB(runPull, {"ghost", "--data-dir", fresh});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err,
              StartsWith("pull failed: session ghost: sync session snapshot returned 404: "));
  EXPECT_TRUE(SessionsOnB(fresh).empty());
}

TEST_F(RestoreCommandTest, APullNeverReplacesCapturedHistoryAndGivesWayToTheSource) {
  const schema::Session a = CaptureOnA("Rotate AKIAIOSFODNN7EXAMPLE today");
  BackUpOnA(a);
  SyncRecordsOnA();
  const std::vector<std::string> captured = TextsIn(a_data_, a.ID);
  ASSERT_THAT(captured.at(0), HasSubstr("AKIAIOSFODNN7EXAMPLE"));

  // Pulled back onto A: the cloud's copy joins the captured file's, which
  // holds every message of it, and with its own text.
  RestoreOutcome back = RunRestoreCommand(
      runPull, {a.ID, "--endpoint", cloud_.url(), "--token", token_a_, "--data-dir", a_data_});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_THAT(back.out, StartsWith("pulled session=" + a.ID + " "));
  std::vector<schema::Session> on_a = SessionsOnB(a_data_);
  ASSERT_EQ(on_a.size(), 1u);
  EXPECT_EQ(on_a[0].Metadata, a.Metadata);
  EXPECT_EQ(on_a[0].MessageCount, a.MessageCount);
  EXPECT_EQ(TextsIn(a_data_, a.ID), captured);
  EXPECT_EQ(cloud_->Requests(fakes::endpoints::kRecordSnapshot).size(), 1u);

  // Pulled onto B: the normalized copy, marked as such; the source-backed
  // restore then takes its place without a conflict.
  RestoreOutcome pulled = OnB(runPull, {a.ID});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  std::vector<schema::Session> on_b = SessionsOnB(b_data_);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].Metadata, (schema::StringMap{{"restore_classification", "pulled"}}));
  {
    // The pull's copy is no agent's file for a reprocess to read.
    std::ostringstream out, err;
    EXPECT_EQ(cli::Run({"reprocess", "--source", "import", "--data-dir", b_data_}, out, err), 0)
        << err.str();
    EXPECT_EQ(err.str(), "");
  }
  RestoreOutcome restored = OnB(runRestore, {});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" sessions=1 "));
  EXPECT_THAT(restored.out, HasSubstr(" conflicts=0 "));
  on_b = SessionsOnB(b_data_);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].Metadata["restore_classification"], "source_backed");

  // Pulling again now joins the restored copy, whose text stays.
  const std::vector<std::string> restored_texts = TextsIn(b_data_, a.ID);
  EXPECT_EQ(restored_texts, captured);
  RestoreOutcome again = OnB(runPull, {a.ID});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, StartsWith("pulled session=" + a.ID + " "));
  on_b = SessionsOnB(b_data_);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].Metadata["restore_classification"], "source_backed");
  EXPECT_EQ(TextsIn(b_data_, a.ID), restored_texts);
}

TEST(RestoreMessagesTest, FailuresNameWhatFailedAndWhatResolvesIt) {
  const restore::ItemError conflict{"art_1", "claude_code:s1", "conflict"};
  const restore::ItemError download{"art_2", "codex:s2", "download_unavailable"};
  struct Case {
    const char* name;
    restore::Result result;
    base::Error err;
    std::string want;
  } cases[] = {
      {"a conflict", restore::Result{.Items = {conflict}}, restore::ErrRestoreConflict,
       "artifact art_1 of session claude_code:s1: source-backed restore conflict; the archive "
       "already holds "
       "session claude_code:s1; rerun with --conflict replace to overwrite it, or with --partial "
       "to restore the "
       "rest"},
      {"a download", restore::Result{.Items = {conflict, download}},
       base::NewError("download_unavailable"),
       "artifact art_2 of session codex:s2: download_unavailable; run strovia restore again to "
       "resume the "
       "download"},
      // A copy that arrives whole and wrong does so on every run.
      {"a copy that never verifies",
       restore::Result{.Items = {{"art_6", "codex:s6", "checksum_mismatch"}}},
       restore::ErrRestoreChecksumMismatch,
       "artifact art_6 of session codex:s6: source-backed restore checksum mismatch; the copy the "
       "cloud sent does not match the backup's checksum; run strovia restore again to fetch it "
       "anew, and if it fails the same way, rerun with --partial to restore the rest"},
      {"a source archive", restore::Result{.Items = {{"art_3", "", "source_archive_invalid"}}},
       base::NewError("source_archive_invalid"),
       "artifact art_3: source_archive_invalid; rerun with --partial to restore the rest"},
      {"an unavailable session", restore::Result{.Items = {{"s9", "s9", "unavailable"}}},
       restore::itemFailure("s9", "unavailable"),
       "restore s9: unavailable; the cloud holds no restorable copy of it; rerun with --partial to "
       "restore the "
       "rest"},
      {"too much to stage", restore::Result{}, restore::itemFailure("man_1", "staging_limit"),
       "restore man_1: staging_limit; the artifacts exceed what one restore stages; restore fewer "
       "at once with "
       "--machine, --session or --artifact"},
      {"an expired manifest", restore::Result{}, restore::itemFailure("man_1", "manifest_expired"),
       "restore man_1: manifest_expired; run strovia restore again for a new manifest"},
      {"the archive", restore::Result{},
       base::NewError("persist restore manifest state: disk full"),
       "persist restore manifest state: disk full"},
      // This machine's disk: the file it refused, never a cloud fault.
      {"a full disk under a download",
       restore::Result{.Items = {{"art_4", "codex:s4", "local_write_failed"}}},
       restore::codeError(restore::kCodeStagingUnavailable,
                          base::ErrnoError("write", "/d/restore-staging/artifacts/a.part", EFBIG)),
       "artifact art_4 of session codex:s4: local_write_failed: write "
       "/d/restore-staging/artifacts/a.part: file too large; free space on this machine (or make "
       "the data directory writable) and run strovia restore again to resume the download"},
      {"the archive's own full disk",
       restore::Result{.Items = {{"art_5", "codex:s5", "local_write_failed"}}},
       base::Wrap(base::WithPayload("database or disk is full",
                                    sql::SqliteError{SQLITE_FULL, SQLITE_FULL}),
                  "parse_restore_source"),
       "artifact art_5 of session codex:s5: local_write_failed: write /d/strovia.db: database or "
       "disk is full; free space on this machine (or make the data directory writable) and run "
       "strovia restore again to resume the download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeRestoreFailure(c.result, c.err, "/d/strovia.db"), c.want);
  }
  EXPECT_EQ(describeRestoreItem(conflict, /*partial=*/true),
            "artifact art_1 of session claude_code:s1: conflict; the archive already holds session "
            "claude_code:s1; "
            "rerun with --conflict replace to overwrite it");
  EXPECT_EQ(describeRestoreItem({"art_6", "codex:s6", "checksum_mismatch"}, true),
            "artifact art_6 of session codex:s6: checksum_mismatch; the copy the cloud sent does "
            "not match the backup's checksum; run strovia restore again to fetch it anew");
  EXPECT_EQ(describeRestoreItem({"\"../a\"", "\"../../s\"", "manifest_id_invalid"}, true),
            "artifact \"../a\" of session \"../../s\": manifest_id_invalid; the cloud's manifest "
            "names it by an id this archive does not take");
  EXPECT_EQ(describeRestoreItem(download, true),
            "artifact art_2 of session codex:s2: download_unavailable; run strovia restore again "
            "to resume the "
            "download");

  // The manifest request: an endpoint refused for want of https, and a
  // login the cloud no longer takes.
  artifactsync::HTTPClient insecure = artifactsync::NewHTTPClient("http://10.0.0.7:8080", "tok");
  auto refused = insecure.CreateRestoreManifest(kCtx, arestore::ManifestRequest{}, "key");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(describeManifestFailure(refused.error()),
            "endpoint_unavailable: insecure cloud endpoint: https is required except for loopback "
            "hosts; give an "
            "https --endpoint or run strovia login");
  EXPECT_EQ(describeManifestFailure(
                artifactsync::NewClientError(artifactsync::ClientError{.Code = "auth_required"})),
            "auth_required: the cloud refused this login; run strovia login");

  // The cloud's status and code when it answered, the network only when it
  // did not; a code that is no plain code is never shown.
  const struct {
    artifactsync::ClientError ce;
    const char* want;
  } answered[] = {
      {{.Code = "control_unavailable", .Retryable = true, .StatusCode = 503},
       "control_unavailable: the cloud answered 503 on every try; run strovia restore again later"},
      {{.Code = "quota_exceeded", .Retryable = true, .StatusCode = 429},
       "quota_exceeded: the cloud answered 429"},
      {{.Code = "control_unavailable", .Retryable = true},
       "control_unavailable: the cloud did not answer, or broke off its answer; check the network "
       "connection and run strovia restore again"},
      {{.Code = "see https://x.example/p?sig=s3cr3t", .StatusCode = 500},
       "cloud_error: the cloud answered 500 on every try; run strovia restore again later"},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describeManifestFailure(artifactsync::NewClientError(c.ce)), c.want);
  }
}

}  // namespace
}  // namespace strovia::cli
