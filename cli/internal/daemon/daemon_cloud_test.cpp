#include "cli/internal/daemon/daemon_cloud.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/env_testing.h"
#include "core/base/files.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/machine/identity.h"
#include "core/storageopt/policy.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/source_offloads.h"
#include "core/store/tables/daemon_health.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::daemon {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Names the parser's test transcript and also its copy in the source tree. The date in the name
// matches the 2026/01/05 folders the constructor makes for it.
const std::string kRollout =
    "rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";

// A machine with one Codex transcript from long ago in a configured source,
// cloud sync on for source artifacts and the upload consent on record; its
// login comes from the environment, a stored login, or nowhere.
class Machine {
 public:
  // Both login variables start out unset, so a login in the environment of whoever runs the tests
  // cannot reach a pass. The file backend is chosen because StoreLogin and LoginStored work on the
  // credentials file in the data directory.
  Machine()
      : data_(dir_ / "data"),
        root_(dir_ / "codex"),
        backend_("STROVIA_CREDENTIALS_BACKEND", "file"),
        endpoint_env_(std::in_place, "STROVIA_CLOUD_ENDPOINT", std::nullopt),
        token_env_(std::in_place, "STROVIA_CLOUD_TOKEN", std::nullopt) {
    auto bytes = base::ReadFile(std::string(STROVIA_SOURCE_DIR) + "/core/parsers/codex/testdata/" +
                                kRollout);
    EXPECT_TRUE(bytes.has_value());
    transcript_bytes_ = bytes.value_or("");
    transcript_ = root_ + "/2026/01/05/" + kRollout;
    EXPECT_TRUE(base::MkdirAll(root_ + "/2026/01/05").has_value());
    EXPECT_TRUE(base::WriteFile(transcript_, transcript_bytes_).has_value());
    // The first entry is the access time and the second the modification time. They are set after
    // the write, which would otherwise leave the file with the current time.
    struct timespec old[2] = {{1767603600, 0}, {1767603600, 0}};  // 2026-01-05T09:00:00Z
    EXPECT_EQ(::utimensat(AT_FDCWD, transcript_.c_str(), old, 0), 0);
    EXPECT_TRUE(base::MkdirAll(data_).has_value());
    EXPECT_TRUE(
        base::WriteFile(data_ + "/sources.json",
                        R"({"sources":[{"source_type":"codex","root_path":")" + root_ + R"("}]})")
            .has_value());
    // The id is created before the token, because the token is issued for this very machine. The
    // pass finds the same id in the data directory.
    machine_id_ = machine::LoadOrCreate(data_).value().ID;
    auto state = cloudsync::EnsureDisabledMigration(data_, false);
    EXPECT_TRUE(state.has_value());
    // Sync is turned on for this one root and for source artifacts only. Together with the consent
    // record below, this opens both gates that heartbeatGateStatus checks.
    EXPECT_TRUE(cloudsync::Enable(data_, state.value_or(cloudsync::State{}), {root_},
                                  {"source_artifacts"}));
    EXPECT_TRUE(consent::Save(data_, consent::Record{.Version = 1,
                                                     .ConsentedAt = base::Time::Unix(1767340000),
                                                     .SourceRoots = {root_}}));
    token_ = cloud_->IssueToken(fakes::kDefaultAccount, machine_id_);
  }

  void LoginFromEnvironment() {
    // emplace destroys the guard it holds before it builds the new one, so no two guards for one
    // variable are alive at once.
    endpoint_env_.emplace("STROVIA_CLOUD_ENDPOINT", cloud_.url());
    token_env_.emplace("STROVIA_CLOUD_TOKEN", token_);
  }
  void StoreLogin() {
    credentials::FileStore store(data_);
    ASSERT_TRUE(store.Save({.Endpoint = cloud_.url(), .Token = token_, .StoredAt = base::Now()}));
  }
  // A failed check counts as a stored login, so a test that expects the login to be gone cannot
  // pass on an error.
  bool LoginStored() { return base::Exists(data_ + "/credentials.json").value_or(true); }

  struct Pass {
    int status;
    std::string out, err;
  };
  // Every call makes a fresh runtime over the same data directory. A second call therefore stands
  // for a restarted daemon that knows the first pass by what it left on disk.
  Pass Once() {
    std::ostringstream out, err;
    DaemonRuntime rt;
    rt.CloudWork = newDaemonCloudWork;
    const int status = runDaemonStartWith({"--once", "--data-dir", data_}, out, err, rt);
    return {status, out.str(), err.str()};
  }

  sqlite::DaemonHealth Health() {
    auto archive = lifecycle::openCLIStore(data_);
    EXPECT_TRUE(archive.has_value());
    auto got = sqlite::GetDaemonHealth(archive->store());
    // A fatal ASSERT needs a function returning void, so the failure is recorded here and an empty
    // row goes back to the caller.
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(sqlite::DaemonHealth{});
  }
  std::vector<sqlite::ArtifactUpload> Uploads() {
    auto archive = lifecycle::openCLIStore(data_);
    EXPECT_TRUE(archive.has_value());
    // A failed listing reads as no uploads, which the caller's check for exactly one row turns
    // into a test failure.
    return sqlite::ListArtifactUploads(archive->store())
        .value_or(std::vector<sqlite::ArtifactUpload>{});
  }

  fakes::CloudStandin& cloud() { return *cloud_; }
  const std::string& data() const { return data_; }
  const std::string& transcript() const { return transcript_; }
  const std::string& transcript_bytes() const { return transcript_bytes_; }

 private:
  TempDir dir_;
  std::string data_, root_, transcript_, transcript_bytes_, machine_id_, token_;
  ScopedEnv backend_;
  std::optional<ScopedEnv> endpoint_env_, token_env_;
  fakes::testing::Running cloud_;
};

// The marker keeps a key that was never written apart from one stored with an empty value. The
// upload test relies on this when it expects artifact_sync_last_error to be present and empty.
std::string Meta(const sqlite::DaemonHealth& h, const std::string& key) {
  auto it = h.Metadata.find(key);
  return it == h.Metadata.end() ? "<absent>" : it->second;
}

TEST(DaemonCloudPass, UploadsWhatTheCaptureFoundAndReportsIt) {
  Machine m;
  m.LoginFromEnvironment();
  Machine::Pass p = m.Once();
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out,
            "capture scanned=1 imported=1 skipped=0 failed=0\n"
            "artifact backup: state=verified planned=0 hashing=0 uploading=0 confirming=0 "
            "verified=1 blocked=0 "
            "retrying=0 threads=1/1 thread_uploading=0 thread_confirming=0 thread_queued=0 "
            "thread_attention=0\n");
  EXPECT_EQ(p.err, "");

  auto uploads = m.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The lookup uses the remote id from the local ledger, so it also proves that the ledger and the
  // cloud mean the same artifact before the bytes are compared.
  auto held = m.cloud().Artifact(uploads[0].RemoteArtifactID);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->State, "verified");
  EXPECT_EQ(held->Object, m.transcript_bytes());

  const sqlite::DaemonHealth h = m.Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(Meta(h, "artifact_sync_state"), "verified");
  EXPECT_EQ(Meta(h, "artifact_sync_verified"), "1");
  EXPECT_EQ(Meta(h, "artifact_sync_last_error"), "");
  EXPECT_EQ(Meta(h, "cloud_heartbeat"), "ok");
  ASSERT_EQ(m.cloud().Heartbeats().size(), 1u);
}

// The refusal comes at the upload's first call. The login is dropped within the same pass, so the
// heartbeat that follows has no token and sends nothing.
TEST(DaemonCloudPass, ARevokedMachineClearsTheStoredLogin) {
  Machine m;
  m.StoreLogin();
  m.cloud().InjectFault(fakes::endpoints::kArtifactsInitiate, fakes::Fault::MachineRevoked());
  Machine::Pass p = m.Once();
  // The backup did not go through, and the pass says why.
  EXPECT_EQ(p.status, 1);
  // After the prefix comes one line in the form describeDrainFailures gives: source type, path,
  // then code.
  EXPECT_EQ(p.err, "upload failed: codex " + m.transcript() + ": machine_revoked\n");
  EXPECT_FALSE(m.LoginStored());
  sqlite::DaemonHealth h = m.Health();
  EXPECT_EQ(Meta(h, "artifact_sync_last_error"), "machine_revoked");
  // The rest of the pass runs without the login.
  EXPECT_EQ(Meta(h, "cloud_heartbeat"), "not_configured");
  EXPECT_TRUE(m.cloud().Heartbeats().empty());

  // The first pass did call the cloud, so its requests must be forgotten before the next check can
  // show that the second pass made none.
  m.cloud().ClearRequests();
  p = m.Once();
  // Without a login no upload is tried, so there is nothing to fail and the status returns to 0
  // even though the transcript is still not backed up.
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(m.cloud().Requests().empty()) << "no login is left to call with";
  EXPECT_EQ(Meta(m.Health(), "cloud_heartbeat"), "not_configured");
}

TEST(DaemonCloudPass, ALoginFromTheEnvironmentOutlivesTheRevocation) {
  Machine m;
  m.StoreLogin();
  m.LoginFromEnvironment();
  m.cloud().InjectFault(fakes::endpoints::kArtifactsInitiate, fakes::Fault::MachineRevoked());
  EXPECT_EQ(m.Once().status, 1) << "the upload was refused";
  // The stored file goes even though the environment supplies a login too, and the rest of this
  // pass runs without either of them.
  EXPECT_FALSE(m.LoginStored());
  EXPECT_EQ(Meta(m.Health(), "cloud_heartbeat"), "not_configured");

  // The next pass still has the environment's login: the heartbeat goes out
  // and its success lifts the local machine gate again.
  EXPECT_EQ(m.Once().status, 0);
  EXPECT_EQ(Meta(m.Health(), "cloud_heartbeat"), "ok");
  auto archive = lifecycle::openCLIStore(m.data());
  ASSERT_TRUE(archive.has_value());
  // The gate is read for the id the data directory holds. A failed read counts as still revoked,
  // so an error cannot pass for a lifted gate.
  EXPECT_FALSE(sqlite::ArtifactMachineRevoked(archive->store(), machine::LoadOrCreate(m.data())->ID)
                   .value_or(true));
}

TEST(DaemonCloudPass, StorageOptimizationFollowsThePolicy) {
  struct Case {
    const char* name;
    bool login;
    std::optional<bool> policy_enabled;  // nullopt: a damaged policy file
    bool offloaded;
    // Whether the fixed failure line is expected on the error stream. The exit status is 0 in
    // every case, so a failed storage step does not fail the pass.
    bool failed_line;
  };
  const std::vector<Case> cases = {
      {"enabled policy", true, true, true, false},
      {"disabled policy", true, false, false, false},
      {"damaged policy", true, std::nullopt, false, true},
      {"enabled policy without a login", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, since an offload removes the transcript and leaves rows that
    // would change the next case.
    Machine m;
    if (c.login) m.LoginFromEnvironment();
    if (c.policy_enabled) {
      ASSERT_TRUE(storageopt::ConfigurePolicy(m.data(), storageopt::DefaultPolicy(),
                                              *c.policy_enabled, 30, base::Time()));
    } else {
      // The text is well-formed JSON, so it is refused as a policy for what it holds and not for
      // its syntax.
      ASSERT_TRUE(
          base::WriteFile(m.data() + "/storage-optimization.json", R"({"version":1,"keepDays":0})")
              .has_value());
    }
    Machine::Pass p = m.Once();
    EXPECT_EQ(p.status, 0) << p.err;
    // The size is formatted by the same helper the daemon's report is compared with, so this test
    // checks the byte count. The look of the text is pinned by the report test below, where 1536
    // bytes read as 1.5KiB.
    const std::string offload_line =
        "storage optimization offloaded=1 freed=" +
        formatByteSize(static_cast<int64_t>(m.transcript_bytes().size())) + " failed=0\n";
    if (c.offloaded) {
      // The storage pass reports before the pass's summary.
      EXPECT_THAT(p.out, StartsWith(offload_line + "capture scanned=1 imported=1"));
      // The fallback is true here and false in the other branch, so a failed existence check fails
      // the test either way.
      EXPECT_FALSE(base::Exists(m.transcript()).value_or(true));
      auto archive = lifecycle::openCLIStore(m.data());
      ASSERT_TRUE(archive.has_value());
      auto rows = sqlite::ListSourceOffloads(archive->store());
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].State, "cloud_only");
      EXPECT_EQ((*rows)[0].SourcePath, m.transcript());
      // The offload is on record as the policy's doing.
      auto audits = sqlite::ListSourceOffloadAudits(archive->store(), (*rows)[0].SessionID);
      ASSERT_TRUE(audits.has_value());
      // An empty list would make the loop over the actors pass without checking anything, and
      // back() needs an element.
      ASSERT_FALSE(audits->empty());
      EXPECT_EQ(audits->back().Action, "offloaded");
      for (const sqlite::SourceOffloadAudit& a : *audits)
        EXPECT_EQ(a.Actor, "storage_optimization_policy");
    } else {
      EXPECT_THAT(p.out, Not(HasSubstr("storage optimization")));
      EXPECT_TRUE(base::Exists(m.transcript()).value_or(false));
    }
    EXPECT_EQ(p.err, c.failed_line
                         ? "storage optimization failed safely; no unverified source was removed\n"
                         : "");
  }
}

TEST(StorageOptimizationReport, Lines) {
  struct Case {
    const char* name;
    base::Result<storageopt::ApplyResult> result;
    std::string out, err;
  };
  // Attempts alone print nothing; an offload or a failed item brings out the line with all three
  // values. In the third case 1536 / 1024 gives 1.5KiB.
  const std::vector<Case> cases = {
      {"nothing to do", storageopt::ApplyResult{}, "", ""},
      {"attempted only", storageopt::ApplyResult{.Attempted = 3}, "", ""},
      {"offloaded", storageopt::ApplyResult{.Attempted = 2, .Offloaded = 2, .FreedBytes = 1536},
       "storage optimization offloaded=2 freed=1.5KiB failed=0\n", ""},
      {"failed items", storageopt::ApplyResult{.Attempted = 1, .Failed = 1},
       "storage optimization offloaded=0 freed=0B failed=1\n", ""},
      {"pass failed",
       base::Fail(base::NewError("read storage optimization policy: /x/secret-path")), "",
       "storage optimization failed safely; no unverified source was removed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    reportStorageOptimizationResult(out, err, c.result);
    // Both streams are compared whole, so the path inside the failed pass's error would break the
    // test if it were printed.
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(DaemonCloudSettings, FromTheEnvironmentWithDefaultsForWhatIsNotADuration) {
  struct Case {
    std::optional<std::string> interval, timeout, stall;
    base::Duration want_interval, want_timeout, want_stall;
  };
  // The second row holds valid durations, with 1m30s read as 90 seconds. In the third, text that
  // is no duration, a negative value and a zero each give the default, which is 0 for the
  // interval.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 0, artifactsync::kDirectUploadTimeout,
       cloudcall::kStallTime},
      {"2s", "1m30s", "500ms", 2 * base::kSecond, 90 * base::kSecond, 500 * base::kMillisecond},
      {"soon", "-5s", "0s", 0, artifactsync::kDirectUploadTimeout, cloudcall::kStallTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.value_or("unset"));
    // The three guards live until the end of the iteration, so the settings are read while they
    // hold and the next case starts from its own values.
    base::testing::ScopedEnv interval(kUploadIntervalEnv.data(), c.interval);
    base::testing::ScopedEnv timeout(kUploadTimeoutEnv.data(), c.timeout);
    base::testing::ScopedEnv stall(kCloudStallTimeoutEnv.data(), c.stall);
    const DaemonCloudSettings got = daemonCloudSettingsFromEnv();
    EXPECT_EQ(got.UploadInterval, c.want_interval);
    EXPECT_EQ(got.UploadTimeout, c.want_timeout);
    EXPECT_EQ(got.StallTimeout, c.want_stall);
  }
}

TEST(DrainFailureLines, OnePerJobThenACount) {
  std::vector<artifactsync::DrainFailure> failures;
  // No failures give no lines at all, not a count of zero.
  EXPECT_TRUE(describeDrainFailures(failures).empty());
  for (int i = 1; i <= 4; ++i) {
    // Only the first job gets a different code, so a mix-up of order or of codes between jobs
    // would show.
    failures.push_back({.SourceType = "codex",
                        .SourcePath = "/s/" + std::to_string(i) + ".jsonl",
                        .Code = i == 1 ? "quota_exceeded" : "direct_upload_unavailable"});
  }
  EXPECT_EQ(describeDrainFailures(failures, 4),
            (std::vector<std::string>{"codex /s/1.jsonl: quota_exceeded",
                                      "codex /s/2.jsonl: direct_upload_unavailable",
                                      "codex /s/3.jsonl: direct_upload_unavailable",
                                      "codex /s/4.jsonl: direct_upload_unavailable"}));
  // With a limit of 2, two of the four jobs get a line and the rest become "2 more". A limit equal
  // to the number of jobs, as above, adds no count line.
  EXPECT_EQ(describeDrainFailures(failures, 2),
            (std::vector<std::string>{"codex /s/1.jsonl: quota_exceeded",
                                      "codex /s/2.jsonl: direct_upload_unavailable", "2 more"}));
}

}  // namespace
}  // namespace strovia::daemon
