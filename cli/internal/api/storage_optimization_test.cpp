// The storage-optimization routes over a scratch home, an archive and the
// cloud stand-in: transcripts backed up to the stand-in as the uploader
// does, offloaded through the apply route and brought back, byte for byte,
// through the restore route.
#include "cli/internal/api/storage_optimization.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cli/internal/api/restore_manifest.h"
#include "cli/internal/api/source_routes_testing.h"
#include "core/artifactsync/client/client.h"
#include "core/artifactsync/client/client_error.h"
#include "core/base/encoding.h"
#include "core/base/files_testing.h"
#include "core/base/json/json.h"
#include "core/base/path.h"
#include "core/base/sha256.h"
#include "core/capture/sources_file.h"
#include "core/cloudsync/state.h"
#include "core/storageopt/policy.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/source_offloads.h"
#include "core/store/sqlite/store.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/fakes/standin_testing.h"

namespace strovia::api {

using apiserve::errorResponse;

namespace {

namespace fp = base::filepath;
const base::Context kOptimizeCtx = base::Context::Background();

// Hashes before encoding: the result is the 64 hex digits of the input's SHA-256, not the input
// itself in hex. Checksums, source ids and expected review ids in these tests are built from it.
std::string Hex(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

// Old enough for any keep window the tests use.
base::Time LongAgo() { return base::Now().UTC().Add(-400 * 24 * base::kHour); }

// Sets the access and modification times of `path` to `t`, since the keep window is tested through
// file age. It returns void because ASSERT_EQ can be used only in void functions; a failure here
// ends this helper, not the calling test.
void SetModTime(const std::string& path, base::Time t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = t.UnixSeconds();
  times[0].tv_nsec = times[1].tv_nsec = t.Nanosecond();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A transcript of `n` bytes that differs at every line.
std::string Transcript(std::string_view id, size_t lines) {
  // The result has `lines` + 1 lines: the session_meta line, then turns numbered from 0. With id
  // "whole" and 40 turns that is 37 + 10*22 + 30*23 = 947 bytes. The running number makes the
  // turns differ, so a lost or swapped piece changes the checksum.
  std::string out = "{\"type\":\"session_meta\",\"id\":\"" + std::string(id) + "\"}\n";
  for (size_t i = 0; i < lines; ++i) out += "{\"type\":\"turn\",\"n\":" + std::to_string(i) + "}\n";
  return out;
}

class StorageOptimizationRouteTest : public testing::SourceRoutesTest {
 protected:
  // The base class goes first because home_, used to form root_, comes from it. The sources file
  // written here is what the routes read to find the codex folder, so root_ has to be set before
  // it is saved.
  void SetUp() override {
    SourceRoutesTest::SetUp();
    root_ = home_ + "/.codex/sessions";
    MakeDir(root_ + "/2025/01/02");
    capture::LocalSourcesConfig sources;
    capture::LocalSource codex;
    codex.SourceType = "codex";
    codex.RootPath = root_;
    codex.Enabled = true;
    sources.Sources.push_back(codex);
    sources.SourcesListed = true;
    ASSERT_TRUE(capture::SaveLocalSourcesFile(fp::Join(data_dir_, "sources.json"), sources));
    // The token is issued for "machine_a", the same machine that AddSession and Back write into
    // sessions and manifests.
    token_ = cloud_->IssueToken(fakes::kDefaultAccount, "machine_a");
  }

  void SignIn() {
    server_.ResolveCloudSession = [url = cloud_.url(), token = token_](const base::Context&) {
      return CloudSession{"active", url, token, ""};
    };
  }
  // Saves cloud sync as enabled for root_ with the "source_artifacts" scope, the other half of
  // readiness next to SignIn. The state lies in a file under data_dir_, so it stays until a test
  // removes cloudsync::Path.
  void EnableCloudSourceBackup() {
    auto st = cloudsync::Enable(data_dir_, cloudsync::State{}, {root_}, {"source_artifacts"});
    ASSERT_TRUE(st) << st.error().message();
  }

  // The one place that forms a transcript's location. AddSession writes there and stores the path
  // in the session's metadata, and Back hashes the same path into the source id, so the three must
  // agree for a backup to belong to its file.
  std::string Path(std::string_view id) const {
    return root_ + "/2025/01/02/rollout-" + std::string(id) + ".jsonl";
  }

  // A Codex session whose transcript is `bytes`, idle for a long time.
  std::string AddSession(const std::string& id, const std::string& bytes) {
    const std::string path = Path(id);
    WriteText(path, bytes);
    // Has to follow the write, which sets the modification time to now and would put the session
    // inside the keep window.
    SetModTime(path, LongAgo());
    schema::Session s = Session(id);
    s.SourceSessionID = "src-" + id;
    s.MachineID = "machine_a";
    s.UpdatedAt = LongAgo();
    // Links the archived session to its transcript on disk.
    s.Metadata["source_path"] = path;
    Import(s);
    return path;
  }

  // Backs `bytes[from, to)` up to the stand-in as the uploader's job does,
  // and records the verified upload in the archive's ledger.
  void Back(const std::string& id, const std::string& bytes, size_t from, size_t to,
            uint64_t generation, bool complete) {
    artifactsync::HTTPClient client = artifactsync::NewHTTPClient(cloud_.url(), token_);
    const std::string part = bytes.substr(from, to - from);
    artifactsync::Manifest m;
    m.Identity = {.MachineID = "machine_a",
                  .SourceType = "codex",
                  .SourceID = Hex(Path(id)),
                  .SourceSessionID = "src-" + id,
                  .SessionID = id};
    // A complete file and a segment of a growing one differ in kind, coverage mode and the Final
    // flag, all three taken from `complete`.
    m.ArtifactKind = complete ? "immutable_file" : "growing_log_segment";
    m.Generation = generation;
    // The prefix hash covers the transcript from byte 0 up to `to`, while the manifest's checksum
    // below covers just this part. For the second segment of "grown" the checkpoint reads
    // bytes:700:1407:prefix: and the hash of all 1407 bytes, though the part has 707.
    const std::string checkpoint =
        fmt::format("bytes:{}:{}:prefix:{}", from, to, Hex(bytes.substr(0, to)));
    m.Coverage = {.Mode = complete ? "complete" : "segment", .Checkpoint = checkpoint};
    // The first generation has no parent to name; generation 2 names 1. Segments have to be backed
    // up with consecutive generations for this chain to hold.
    if (generation > 1) m.Coverage.ParentGeneration = generation - 1;
    m.Coverage.Final = complete;
    m.ByteLength = static_cast<int64_t>(part.size());
    m.Checksum = {.Algorithm = "sha256", .Value = Hex(part)};
    m.CapturedAt = LongAgo();
    m.ParserHint = {
        .ParserKey = "codex", .ParserVersion = "7", .SourceFormat = "jsonl", .Encoding = "utf-8"};
    m.ContentType = "application/x-ndjson";
    // Derived from id and generation, so two segments of one session get different keys; the
    // suffixes keep the initiate and complete calls apart.
    const std::string key =
        "strovia-artifact-" + Hex(id + std::to_string(generation)).substr(0, 40);
    auto plan = client.Initiate(kOptimizeCtx, m, key + "-initiate");
    ASSERT_TRUE(plan) << plan.error().message();
    // The receipts of the uploaded parts are what Complete needs to close the artifact, so the
    // three steps cannot be reordered.
    auto receipts = fakes::testing::UploadParts(client, *plan, part);
    auto done =
        client.Complete(kOptimizeCtx, plan->Artifact.ArtifactID, receipts, key + "-complete");
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(done->Artifact.State, "verified");

    sqlite::ArtifactUpload u;
    u.ID = "job_" + id + "_" + std::to_string(generation);
    u.SourceType = "codex";
    u.SourceRoot = root_;
    u.SourcePath = Path(id);
    u.SourceID = m.Identity.SourceID;
    u.SourceSessionID = "src-" + id;
    u.SessionID = id;
    u.Generation = generation;
    u.ParentGeneration = generation - 1;
    u.Kind = m.ArtifactKind;
    u.Coverage = m.Coverage.Mode;
    u.Checkpoint = checkpoint;
    u.ByteLength = m.ByteLength;
    u.Checksum = Hex(part);
    u.RemoteArtifactID = plan->Artifact.ArtifactID;
    u.State = "verified";
    ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, u));
  }

  httplib::Result PostBody(const std::string& target, const std::string& body) {
    return PostJSON(target, body);
  }

  // Fetches and decodes the snapshot, with `query` including its question mark. It uses EXPECT
  // because it returns a value; a failed request is reported and the test goes on.
  storageOptimizationSnapshotDTO Snapshot(const std::string& query = "") {
    auto res = Get("/api/storage-optimization" + query);
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->status, 200) << res->body;
    }
    return Decode<storageOptimizationSnapshotDTO>(res);
  }

  // Reads the offload record straight from the archive, to check what a route stored and not just
  // what it answered. A failed lookup is reported and gives a default record.
  sqlite::SourceOffload Offload(const std::string& id) {
    auto got = sqlite::GetSourceOffload(*store_, id);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(sqlite::SourceOffload{});
  }

  // Gives the "error" text of an answer, or "no reply" when the request itself failed. The parse
  // result is ignored, so a body without that text compares as empty.
  static std::string Error(const httplib::Result& res) {
    if (!res) return "no reply";
    errorResponse e;
    (void)json::Unmarshal(res->body, e);
    return e.error;
  }

  fakes::testing::Running cloud_;
  std::string token_;
  // The codex folder listed in sources.json. An offload record whose SourceRoot is not a
  // configured folder cannot be restored.
  std::string root_;
};

// Follows four sessions through preview, enabling, offload and restore. Two may go (947 and 1407
// bytes, 2354 together) and two must stay, each held back for a different reason.
TEST_F(StorageOptimizationRouteTest, OffloadsVerifiedTranscriptsAndRestoresThemByteForByte) {
  SignIn();
  EnableCloudSourceBackup();
  const std::string whole = Transcript("whole", 40);
  const std::string whole_path = AddSession("whole", whole);
  // An unusual mode, so that its return after the restore shows it was recorded and not taken from
  // a default.
  ASSERT_EQ(::chmod(whole_path.c_str(), 0640), 0);
  SetModTime(whole_path, LongAgo());
  Back("whole", whole, 0, whole.size(), 1, true);
  // A growing transcript backed up in two segments.
  const std::string grown = Transcript("grown", 60);
  AddSession("grown", grown);
  // The cut at 700 falls inside a line: the turn numbered 29 starts at byte 694. Restoring must
  // therefore join the segments as bytes, 700 + 707 = 1407, without regard to lines.
  Back("grown", grown, 0, 700, 1, false);
  Back("grown", grown, 700, grown.size(), 2, false);
  // Refused, each with its reason, and left on disk.
  const std::string recent = Transcript("recent", 5);
  const std::string recent_path = AddSession("recent", recent);
  // This session is fully backed up, which leaves its age as the one thing that holds it back.
  SetModTime(recent_path, base::Now());
  Back("recent", recent, 0, recent.size(), 1, true);
  const std::string changed = Transcript("changed", 5);
  const std::string changed_path = AddSession("changed", changed);
  Back("changed", changed, 0, changed.size(), 1, true);
  // Adds a turn after the backup, so the bytes on disk no longer match what the cloud holds and
  // deleting the file would lose that turn.
  WriteText(changed_path, changed + "{\"type\":\"turn\",\"n\":99}\n");
  // The rewrite moved the modification time to now. Setting it back keeps the keep window from
  // being the reason this session is held.
  SetModTime(changed_path, LongAgo());

  storageOptimizationSnapshotDTO before = Snapshot();
  EXPECT_TRUE(before.cloudReady);
  EXPECT_EQ(before.cloudSession, "active");
  EXPECT_FALSE(before.policy.Enabled);
  EXPECT_EQ(before.preview.EligibleSessions, 2);
  EXPECT_EQ(before.preview.EligibleBytes, static_cast<int64_t>(whole.size() + grown.size()));
  std::map<std::string, std::string> reasons;
  // Joins state and reason into one text per session; an eligible entry has an empty reason, hence
  // "eligible/".
  for (const auto& e : before.preview.Entries) reasons[e.SessionID] = e.State + "/" + e.Reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"whole", "eligible/"},
                         {"grown", "eligible/"},
                         {"recent", "recent/within_keep_window"},
                         {"changed", "blocked/source_changed_after_backup"}}));

  // Enabling needs the exact review of what may go.
  auto res = PostBody(
      "/api/storage-optimization/configure",
      R"({"enabled":true,"keepDays":30,"confirmOffload":true,"reviewId":"storage-review-0"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(
      Error(res),
      "The exact sessions or storage estimate changed; review the latest preview before enabling");
  // keepDays is left out, which means 30, the window the preview was taken with. The review id
  // from that preview therefore still matches.
  res =
      PostBody("/api/storage-optimization/configure",
               R"({"enabled":true,"confirmOffload":true,"reviewId":")" + before.reviewId + R"("})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(Decode<storageOptimizationSnapshotDTO>(res).policy.Enabled);

  res = Post("/api/storage-optimization/apply");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto applied = Decode<storageOptimizationApplyResponse>(res);
  // Sessions that are held back do not count as attempts: two of the four are tried and both go.
  EXPECT_EQ(applied.result.Attempted, 2);
  EXPECT_EQ(applied.result.Offloaded, 2);
  EXPECT_EQ(applied.result.FreedBytes, static_cast<int64_t>(whole.size() + grown.size()));
  EXPECT_EQ(applied.snapshot.preview.CloudOnlySessions, 2);
  EXPECT_FALSE(*base::Exists(whole_path));
  EXPECT_FALSE(*base::Exists(Path("grown")));
  EXPECT_EQ(base::testing::MustRead(recent_path), recent);
  // The record stays behind as "cloud_only" after the file is gone; the restore starts from it.
  EXPECT_EQ(Offload("whole").State, "cloud_only");

  for (const auto& [id, bytes] :
       {std::pair{std::string("whole"), whole}, std::pair{std::string("grown"), grown}}) {
    SCOPED_TRACE(id);
    res = PostBody("/api/storage-optimization/sessions/" + id + "/restore",
                   R"({"confirmRestore":true})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Compared as raw text, trailing newline included, so the order of the fields is checked too,
    // as is the absence of cleanupPending when it is false.
    EXPECT_EQ(res->body, R"({"sessionId":")" + id +
                             R"(","state":"available_local","restoredBytes":)" +
                             std::to_string(bytes.size()) + R"(,"keptLocal":true})" + "\n");
    EXPECT_EQ(base::testing::MustRead(Path(id)), bytes);
  }
  // Nothing of the restores is left in the agent's folder or in the data
  // directory's restore area.
  struct stat st {};
  // Deleting and recreating the file must bring back the 0640 set at the start.
  ASSERT_EQ(::stat(whole_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/2025/01/02"))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"rollout-whole.jsonl", "rollout-grown.jsonl",
                                          "rollout-recent.jsonl", "rollout-changed.jsonl"}));
  EXPECT_TRUE(std::filesystem::is_empty(fp::Join(data_dir_, "restored-source-artifacts")));

  // Restored files are kept on this machine from now on.
  storageOptimizationSnapshotDTO after = Snapshot();
  // Both transcripts are backed up and on disk again, yet neither is eligible: the restore pins
  // them, so the next pass does not send them away again.
  EXPECT_EQ(after.preview.PinnedSessions, 2);
  EXPECT_EQ(after.preview.EligibleSessions, 0);
  // The record of "whole" is now "available_local", and a restore needs an offloaded session, so a
  // second request is refused and the file is left as it is.
  res = PostBody("/api/storage-optimization/sessions/whole/restore", R"({"confirmRestore":true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(Error(res), "This session is not available for Cloud restore");
}

TEST_F(StorageOptimizationRouteTest, KeepDaysOverrideOnlyThePreviewsWindow) {
  struct Case {
    const char* query;
    int status;
    int64_t window;  // the preview's own keepDays when 200
  };
  // An explicit 0 is refused, while an empty or missing value means the saved window. %20 is a
  // space, which is trimmed, and %2B is a plus sign, which is an accepted sign. 36500 and 36501
  // lie on either side of the upper limit.
  const Case cases[] = {
      {"?keepDays=0", 400, 0},    {"?keepDays=36501", 400, 0},     {"?keepDays=x", 400, 0},
      {"?keepDays=-5", 400, 0},   {"?keepDays=36500", 200, 36500}, {"?keepDays=%207%20", 200, 7},
      {"?keepDays=%2B7", 200, 7}, {"?keepDays=", 200, 30},         {"", 200, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get(std::string("/api/storage-optimization") + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, c.status) << res->body;
    if (c.status != 200) {
      EXPECT_EQ(Error(res), "Keep days must be between 1 and 36500");
      continue;
    }
    auto snap = Decode<storageOptimizationSnapshotDTO>(res);
    EXPECT_EQ(snap.preview.Policy.KeepDays, c.window);
    // The saved policy keeps its 30 days even when the preview was made for 7 or 36500.
    EXPECT_EQ(snap.policy.KeepDays, 30);
    EXPECT_EQ(snap.cloudSession, "signed_out");
    EXPECT_FALSE(snap.cloudReady);
  }
  // No eligible entry and the default window: the review of "nothing".
  auto snap = Snapshot();
  // With nothing eligible the hashed text has null for the entries, while the answer's own list is
  // [] as checked below. The size check guards the literal, and 32 hex digits are the first 16
  // bytes of the hash.
  const std::string text = R"({"keepDays":30,"entries":null})";
  ASSERT_EQ(text.size(), 30u);
  EXPECT_EQ(snap.reviewId, "storage-review-" + Hex(text).substr(0, 32));
  // The window is part of the hashed text, so a review made for 30 days does not hold for 7 even
  // when both have nothing to offload.
  EXPECT_NE(Snapshot("?keepDays=7").reviewId, snap.reviewId);
  auto raw = Get("/api/storage-optimization");
  ASSERT_TRUE(raw);
  EXPECT_NE(
      raw->body.find(R"("enabledAt":"0001-01-01T00:00:00Z","disabledAt":"0001-01-01T00:00:00Z")"),
      std::string::npos)
      << raw->body;
  EXPECT_NE(raw->body.find(R"("entries":[])"), std::string::npos) << raw->body;
}

// Calls the id function directly, without a request, so one field can be changed at a time. The
// expected JSON is written out by hand: a change in key order or spacing would alter the ids and
// fail here.
TEST_F(StorageOptimizationRouteTest, TheReviewIdFollowsExactlyWhatMayGo) {
  storageopt::Preview p;
  p.Policy.KeepDays = 30;
  storageopt::Entry e;
  e.SessionID = "s1";
  e.State = "eligible";
  e.Bytes = 10;
  e.SourceChecksum = "ab";
  e.ArtifactIDs = {"a1"};
  p.Entries = {e};
  const std::string base = storageOptimizationReviewID(p);
  EXPECT_EQ(
      base,
      "storage-review-" +
          Hex(R"({"keepDays":30,"entries":[{"sessionId":"s1","bytes":10,"sourceChecksum":"ab","artifactIds":["a1"]}]})")
              .substr(0, 32));
  struct Case {
    const char* name;
    std::function<void(storageopt::Preview&)> change;
    bool same;
  };
  // Entries that are not eligible, and fields the user's decision does not rest on, such as a
  // title, leave the id alone. The window and an eligible entry's size, checksum or artifacts
  // change it.
  const Case cases[] = {
      {"a blocked entry added",
       [](auto& q) {
         storageopt::Entry blocked;
         blocked.SessionID = "s2";
         blocked.State = "blocked";
         q.Entries.push_back(blocked);
       },
       true},
      {"a title changed", [](auto& q) { q.Entries[0].Title = "new"; }, true},
      {"the window", [](auto& q) { q.Policy.KeepDays = 31; }, false},
      {"the size", [](auto& q) { q.Entries[0].Bytes = 11; }, false},
      {"the checksum", [](auto& q) { q.Entries[0].SourceChecksum = "ac"; }, false},
      {"the artifacts", [](auto& q) { q.Entries[0].ArtifactIDs.push_back("a2"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy, so a change made by one case does not carry over to the next.
    storageopt::Preview q = p;
    c.change(q);
    EXPECT_EQ(storageOptimizationReviewID(q) == base, c.same);
  }
}

// Runs configure requests that must be refused without leaving a policy file, then two that turn
// the feature off and must save one.
TEST_F(StorageOptimizationRouteTest, ConfigureRefusesUntilEverythingIsConfirmed) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string body;
    int status;
    std::string error;  // "" for 200
  };
  // The cases also fix the order of the checks. Without confirmation the answer is about
  // confirming, though the cloud is not ready either; with review id "x" and half of the readiness
  // missing, it is about the cloud. The review id is reached only once both halves are present.
  const Case cases[] = {
      {"an empty body", nullptr, "", 400, "Invalid storage optimization request"},
      {"two objects", nullptr, R"({"enabled":false} {"enabled":false})", 400,
       "Invalid storage optimization request"},
      {"an unknown key", nullptr, R"({"enabled":false,"keep":3})", 400,
       "Invalid storage optimization request"},
      {"a window too long", nullptr, R"({"enabled":false,"keepDays":36501})", 400,
       "Keep days must be between 1 and 36500"},
      {"no confirmation", nullptr, R"({"enabled":true})", 409,
       "Confirm the exact local sessions and storage that may become Cloud-only"},
      {"cloud sync off", [this] { SignIn(); },
       R"({"enabled":true,"confirmOffload":true,"reviewId":"x"})", 409,
       "Cloud source backup must be enabled and signed in before storage optimization can be "
       "turned on"},
      {"signed out", [this] { EnableCloudSourceBackup(); },
       R"({"enabled":true,"confirmOffload":true,"reviewId":"x"})", 409,
       "Cloud source backup must be enabled and signed in before storage optimization can be "
       "turned on"},
      {"a blank review id",
       [this] {
         // Both halves of readiness are set, so the blank review id is the one thing left to
         // refuse.
         SignIn();
         EnableCloudSourceBackup();
       },
       R"({"enabled":true,"confirmOffload":true,"reviewId":"  "})", 409,
       "The exact sessions or storage estimate changed; review the latest preview before enabling"},
      {"turning it off needs nothing", nullptr, R"({"enabled":false,"keepDays":0})", 200, ""},
      {"null is an empty request", nullptr, "null \n", 200, ""},
  };
  // Policy, cloud state and session resolver are cleared first, since files left by one case would
  // decide the next. Removing a file that does not exist is no error. live_ is dropped before the
  // setup runs, so the setup's changes to server_ reach the handler.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ResolveCloudSession = nullptr;
    std::filesystem::remove(cloudsync::Path(data_dir_));
    std::filesystem::remove(storageopt::PolicyPath(data_dir_));
    live_.reset();
    if (c.setup) c.setup();
    auto res = PostBody("/api/storage-optimization/configure", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (!c.error.empty()) {
      EXPECT_EQ(Error(res), c.error);
      EXPECT_FALSE(std::filesystem::exists(storageopt::PolicyPath(data_dir_)));
      continue;
    }
    // A bare null leaves the request at its defaults, enabled false and keepDays 0, and so does
    // the same as turning the feature off: 0 is saved as 30 and the time of disabling is set.
    auto saved = storageopt::LoadPolicy(data_dir_);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->Enabled);
    EXPECT_EQ(saved->KeepDays, 30);
    EXPECT_FALSE(saved->DisabledAt.IsZero());
  }
}

TEST_F(StorageOptimizationRouteTest, ApplyRunsOnlyWhenEnabledAndReady) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int status;
    std::string error;
  };
  // An unreadable policy counts as not enabled, the same 409 as having none. The last two cases
  // have the policy on, so they get past that check to the cloud state and then to the sources.
  const Case cases[] = {
      {"no policy", nullptr, 409, "Storage optimization is not enabled"},
      {"an unparsable policy", [this] { WriteText(storageopt::PolicyPath(data_dir_), "{"); }, 409,
       "Storage optimization is not enabled"},
      {"enabled but signed out",
       [this] {
         // Saves the policy directly; going through the configure route would need a ready cloud
         // and a matching review id.
         ASSERT_TRUE(
             storageopt::ConfigurePolicy(data_dir_, storageopt::DefaultPolicy(), true, 30, {}));
         EnableCloudSourceBackup();
       },
       409,
       "Cloud source backup must be enabled and signed in before local files can be optimized"},
      {"an unparsable sources file",
       [this] {
         ASSERT_TRUE(
             storageopt::ConfigurePolicy(data_dir_, storageopt::DefaultPolicy(), true, 30, {}));
         EnableCloudSourceBackup();
         SignIn();
         // The loop does not write sources.json again, so a case added after this one would still
         // find the broken file.
         WriteText(fp::Join(data_dir_, "sources.json"), "{");
       },
       500, "Storage optimization is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ResolveCloudSession = nullptr;
    std::filesystem::remove(cloudsync::Path(data_dir_));
    std::filesystem::remove(storageopt::PolicyPath(data_dir_));
    live_.reset();
    if (c.setup) c.setup();
    auto res = Post("/api/storage-optimization/apply");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(Error(res), c.error);
  }
}

// A cloud restore client whose manifest request fails with a cloud error.
class RefusingRestoreClient final : public CloudRestoreClient {
 public:
  // Ends up behind the colon in the route's error text and also decides the status: "forbidden"
  // answers 401, "auth_required" 503.
  std::string code;
  int calls = 0;
  base::Result<artifactsync::restore::Manifest> CreateRestoreManifest(
      const base::Context&, const artifactsync::restore::Scope&, std::string_view) override {
    ++calls;
    return base::Fail(artifactsync::NewClientError(artifactsync::ClientError{.Code = code}));
  }
  base::Result<artifactsync::restore::DownloadResult> Download(
      const base::Context&, const artifactsync::restore::DownloadOperation&, int64_t,
      artifactsync::restore::DownloadWriter*) override {
    return base::Fail(base::NewError("not used"));
  }
  base::Result<artifactsync::restore::DownloadOperation> RefreshRestoreDownload(
      const base::Context&, std::string_view, std::string_view, uint64_t) override {
    return base::Fail(base::NewError("not used"));
  }
};

// Each case builds an offloaded session by hand (backed up, file removed, record stored), lets its
// setup spoil one thing, and asks for a restore. In these cases the record must keep its state,
// and a file at the path must not be overwritten.
TEST_F(StorageOptimizationRouteTest, RestoreFailuresAnswerAndSettleTheRecord) {
  const std::string bytes = Transcript("s", 10);
  struct Case {
    const char* name;
    std::function<void(sqlite::SourceOffload&)> setup;  // the row before it is stored
    std::string body;
    int status;
    std::string error;
    std::string state_after;  // the record's state and last error afterwards
    std::string file_after;   // what is at the path afterwards; "" for nothing
  };
  // An empty error code after the slash means the request was refused without a failure being
  // recorded. Once a restore has begun and failed, the record stays "cloud_only" with a code, so
  // the session still counts as offloaded.
  const Case cases[] = {
      {"not confirmed", nullptr, R"({"confirmRestore":false})", 409,
       "Confirm restore to recreate this session in Codex", "cloud_only/", ""},
      {"a bad body", nullptr, R"({"confirmRestore":true,"x":1})", 400, "Invalid restore request",
       "cloud_only/", ""},
      {"signed out", [this](auto&) { server_.ResolveCloudSession = nullptr; },
       R"({"confirmRestore":true})", 401,
       "An active Cloud session is required to restore this Codex session", "cloud_only/", ""},
      {"the file came back meanwhile",
       [&](auto& row) { WriteText(row.SourcePath, "agent's own\n"); }, R"({"confirmRestore":true})",
       409, "Codex already has a file at this session location; Strovia did not overwrite it",
       "cloud_only/", "agent's own\n"},
      {"already local",
       [](auto& row) {
         row.State = "available_local";
         row.KeepLocal = true;
       },
       R"({"confirmRestore":true})", 409, "This session is not available for Cloud restore",
       "available_local/", ""},
      {"the root is no longer configured", [](auto& row) { row.SourceRoot = "/elsewhere"; },
       R"({"confirmRestore":true})", 409,
       "The original Codex source folder is no longer configured on this Mac", "cloud_only/", ""},
      {"the cloud holds other bytes",
       [&](auto& row) {
         // Changes one byte of 253, at index 126, to a letter the transcript does not contain. The
         // length stays equal, so the checksum is what tells the record and the cloud's bytes
         // apart.
         std::string other = bytes;
         other[bytes.size() / 2] = 'Z';
         row.SourceChecksum = Hex(other);
       },
       R"({"confirmRestore":true})", 502,
       "Cloud restore bytes did not match the verified offload record",
       "cloud_only/checksum_mismatch", ""},
      {"the cloud refuses the manifest",
       [&](auto&) {
         auto refusing = std::make_shared<RefusingRestoreClient>();
         refusing->code = "forbidden";
         server_.CloudRestoreClient = refusing;
       },
       R"({"confirmRestore":true})", 401, "Cloud restore is temporarily unavailable: forbidden",
       "cloud_only/restore", ""},
      // An expired cloud login answers as on the backup-restore route.
      {"the cloud no longer takes the login",
       [&](auto&) {
         auto refusing = std::make_shared<RefusingRestoreClient>();
         refusing->code = "auth_required";
         server_.CloudRestoreClient = refusing;
       },
       R"({"confirmRestore":true})", 503, "Cloud restore is temporarily unavailable: auth_required",
       "cloud_only/restore", ""},
  };
  SignIn();
  EnableCloudSourceBackup();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case, s1, s2 and so on, gives each its own path, uploads and record in the
    // archive they share.
    const std::string id = "s" + std::to_string(++n);
    // An earlier case may have cleared the resolver or put in a refusing client; both are put back
    // before the next setup.
    SignIn();
    server_.CloudRestoreClient = nullptr;
    live_.reset();  // the handler keeps its own copy of the server record
    const std::string path = AddSession(id, bytes);
    Back(id, bytes, 0, bytes.size(), 1, true);
    // Has to follow the backup and come before the setup, as one setup writes a file of its own at
    // this path.
    ASSERT_TRUE(std::filesystem::remove(path));
    std::string remote;
    auto uploads = sqlite::ListArtifactUploads(*store_);
    ASSERT_TRUE(uploads);
    // The list still holds the uploads of earlier cases. This session was backed up once, so one
    // row matches.
    for (const auto& u : *uploads) {
      if (u.SessionID == id) remote = u.RemoteArtifactID;
    }
    // Describes a finished offload of the file just removed, as if a pass had made it. Generation,
    // size and checksum match the single upload, so without a setup's change nothing in the record
    // would stand in the way.
    sqlite::SourceOffload row;
    row.SessionID = id;
    row.SourceType = "codex";
    row.SourceRoot = root_;
    row.SourcePath = path;
    row.SourceSessionID = "src-" + id;
    row.MachineID = "machine_a";
    row.ArtifactIDs = {remote};
    row.LatestGeneration = 1;
    row.SourceBytes = static_cast<int64_t>(bytes.size());
    row.SourceChecksum = Hex(bytes);
    row.SourceMode = 0600;
    row.State = "cloud_only";
    row.OffloadedAt = row.CreatedAt = row.UpdatedAt = LongAgo();
    if (c.setup) c.setup(row);
    ASSERT_TRUE(sqlite::UpsertSourceOffload(*store_, row));

    // The encoded spaces around the id show that the route trims it before looking up the record.
    auto res = PostBody("/api/storage-optimization/sessions/%20" + id + "%20/restore", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(Error(res), c.error);
    sqlite::SourceOffload after = Offload(id);
    EXPECT_EQ(after.State + "/" + after.LastErrorCode, c.state_after);
    if (c.file_after.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(base::testing::MustRead(path), c.file_after);
    }
  }
}

}  // namespace
}  // namespace strovia::api
