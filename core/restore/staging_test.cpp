// Staging one artifact version: fresh downloads, reuse, resume and the
// failures of each step, with the rows they leave.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/restore/runner.h"
#include "core/restore/runner_testing.h"
#include "core/store/cloudledger/restore_state.h"

namespace strovia::restore {
namespace {

using testing::FakeDownloader;
using testing::ManifestOf;
using testing::RefreshingDownloader;
using testing::SourceEntry;

// A hundred bytes that cycle through the alphabet: byte 25 is 'z', byte 26 is 'a' again and the
// last, byte 99, is 'v'. The tests write the length 100 out as a literal, so a change here must be
// carried to them.
const std::string kObject = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}();

// Holds one entry and a downloader that serves its bytes. The tables below call SetUp again for
// every case, because a verified row or durable file left by the case before would satisfy staging
// without a download.
class StagingTest : public testing::RunnerFixture {
 protected:
  // Replacing down_ drops the calls it logged and a serve function set on it, and rebuilding
  // entry_ undoes what a case spoiled. Put comes last because it registers the bytes for the new
  // entry.
  void SetUp() override {
    RunnerFixture::SetUp();
    down_ = FakeDownloader();
    entry_ = SourceEntry("art-1", kObject);
    down_.Put(entry_, kObject);
  }
  // The manifest is recorded under the same id that staging receives, so a test can look the row
  // up with Row(manifest_id, entry_). A test may call this twice with one id, as a second run
  // would.
  base::Result<StagedFile> Stage(std::string_view manifest_id = "rm_1") {
    RecordManifest(manifest_id);
    return runner().stageEntry(ctx_, entry_, &down_,
                               ManifestOf({entry_}, std::string(manifest_id)));
  }

  Entry entry_;
  FakeDownloader down_;
};

// Refusals are compared by their whole message. The second half checks what NewRunner fills in
// when only the store and data directory are given.
TEST(NewRunner, RefusesBadOptionsAndMakesTheDataArea) {
  base::testing::TempDir dir;
  auto store = sqlite::Store::Open(":memory:");
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    Options o;
    const char* want;
  };
  // Each case is valid but for the field it tests, so the expected message can come from that
  // field alone. The blank directory is a space and a tab, which shows that blank counts as not
  // given.
  const Case cases[] = {
      {"no store", {.DataDir = dir.path()}, "restore store is required"},
      {"blank data dir",
       {.Store = store->get(), .DataDir = " \t"},
       "restore data directory is required"},
      {"policy compared exactly",
       {.Store = store->get(), .DataDir = dir.path(), .ConflictPolicy = "Replace"},
       "restore conflict policy is invalid"},
      {"unknown parser policy",
       {.Store = store->get(), .DataDir = dir.path(), .ParserVersionPolicy = "latest"},
       "restore parser version policy is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewRunner(c.o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }

  // Neither "nested" nor "data" exists yet, so NewRunner has to create the missing parents too.
  const std::string data = base::filepath::Join(dir.path(), "nested/data");
  auto runner = NewRunner({.Store = store->get(), .DataDir = data});
  ASSERT_TRUE(runner) << runner.error().message();
  EXPECT_EQ(runner->options().ConflictPolicy, "reject");
  EXPECT_EQ(runner->options().ParserVersionPolicy, "reparse_current");
  EXPECT_EQ(runner->options().MaxArtifactBytes, kDefaultMaxArtifactBytes);
  EXPECT_EQ(runner->options().MaxStagingBytes, kDefaultMaxStagingBytes);
  for (const char* name : {"restore-staging", "restored-source-artifacts"}) {
    auto info = base::Stat(base::filepath::Join(data, name));
    ASSERT_TRUE(info) << name;
    EXPECT_TRUE(info->IsDir());
    // The mask drops the file type bits that mode also carries and leaves the permissions: owner
    // only.
    EXPECT_EQ(info->mode & 0777, 0700u) << name;
  }
  // The blob store is not restore's: it keeps each artifact once, as its
  // verified file.
  EXPECT_FALSE(*base::Exists(base::filepath::Join(data, "blobs")));
}

TEST_F(StagingTest, ADownloadIsVerifiedAndPromotedToTheDurableFile) {
  auto got = Stage();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (StagedFile{DurablePath(entry_), 100, /*Fetched=*/true}));
  EXPECT_EQ(base::testing::MustRead(got->Path), kObject);
  EXPECT_EQ(base::Stat(got->Path)->mode & 0777, 0600u);
  // Promotion leaves no part file behind; the row now points at the durable file instead.
  EXPECT_FALSE(*base::Exists(PartPath(entry_)));
  auto row = Row("rm_1", entry_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "verified");
  EXPECT_EQ(row->Path, got->Path);
  EXPECT_EQ(row->ReceivedBytes, 100);
  EXPECT_EQ(row->UpdatedAt, testing::kNow);
  ASSERT_EQ(down_.calls().size(), 1u);
  EXPECT_EQ(down_.calls()[0].offset, 0);
}

TEST_F(StagingTest, AVerifiedVersionIsDownloadedOncePerDataDirectory) {
  ASSERT_TRUE(Stage("rm_1"));
  // Another manifest finds the verified row of the first.
  auto again = Stage("rm_2");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Path, DurablePath(entry_));
  auto row = Row("rm_2", entry_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "verified");

  // With the rows gone, the durable file alone is found.
  ASSERT_TRUE(sqlite::DeleteRestoreStagingState(*store_, "rm_1"));
  // Both rows have to go: either one, still verified, would answer the third staging before the
  // durable file was looked for.
  ASSERT_TRUE(sqlite::DeleteRestoreStagingState(*store_, "rm_2"));
  auto third = Stage("rm_3");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(Row("rm_3", entry_)->Path, DurablePath(entry_));
  // Three stagings under three manifests, one request: the first.
  EXPECT_EQ(down_.calls().size(), 1u);
}

TEST_F(StagingTest, APartFileDecidesWhereTheDownloadStarts) {
  struct Case {
    const char* name;
    std::string part;              // what the part file holds before staging
    std::vector<int64_t> offsets;  // the downloads made
  };
  // The length is judged first, then the checksum. With 40 of 100 bytes the request starts at 40.
  // With 100 bytes the hash decides between no request and a fresh start at 0. The last case holds
  // 105 bytes, and although its first 100 are right it is not cut back but fetched again from 0.
  const Case cases[] = {
      {"resumed after 40 bytes", kObject.substr(0, 40), {40}},
      {"complete and verified: no request", kObject, {}},
      {"complete but wrong: emptied", std::string(100, 'x'), {0}},
      {"longer than the artifact: emptied", kObject + "extra", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // No staging has run in this case yet, so the test makes the part file's directory itself.
    ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(PartPath(entry_))));
    ASSERT_TRUE(base::WriteFile(PartPath(entry_), c.part));
    auto got = Stage();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(base::testing::MustRead(got->Path), kObject);
    std::vector<int64_t> offsets;
    for (const auto& call : down_.calls()) offsets.push_back(call.offset);
    EXPECT_EQ(offsets, c.offsets);
  }
}

TEST_F(StagingTest, FailedDownloadsLeaveARowThatSaysWhy) {
  struct Case {
    const char* name;
    FakeDownloader::Serve serve;
    std::string want_error;
    std::string want_state;
    std::string want_code;
    int64_t want_received;
    std::string want_part;  // the part file afterwards
  };
  // Builds a serve function that writes n bytes from the requested offset and then fails with
  // code. From offset 0 with n = 30 it delivers bytes 0 to 29.
  auto fails_after = [](int64_t n, const char* code) -> FakeDownloader::Serve {
    return [n, code](const DownloadOperation&, int64_t off,
                     DownloadWriter* w) -> base::Result<DownloadResult> {
      TRY(w->Write(kObject.substr(static_cast<size_t>(off), static_cast<size_t>(n))));
      return base::Fail(base::NewError(code));
    };
  };
  // The last two cases return the same error, so only the row tells them apart. 60 bytes of 100
  // are merely incomplete: they stay, and the row is "interrupted". A full 100 bytes with the
  // wrong hash can't be completed by resuming, so the part file is emptied, while the row still
  // reports the 100 bytes received.
  const Case cases[] = {
      {"broken transfer keeps its bytes", fails_after(30, "download_unavailable"),
       "download_unavailable", "interrupted", "download_unavailable", 30, kObject.substr(0, 30)},
      {"ends short without an error",
       [](const DownloadOperation&, int64_t, DownloadWriter* w) -> base::Result<DownloadResult> {
         TRY(w->Write(kObject.substr(0, 60)));
         return DownloadResult{0, 60};
       },
       "source-backed restore checksum mismatch", "interrupted", "size_mismatch", 60,
       kObject.substr(0, 60)},
      {"wrong bytes are thrown away",
       [](const DownloadOperation&, int64_t, DownloadWriter* w) -> base::Result<DownloadResult> {
         TRY(w->Write(std::string(100, 'z')));
         return DownloadResult{0, 100};
       },
       "source-backed restore checksum mismatch", "checksum_failed", "checksum_mismatch", 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    down_.SetServe(c.serve);
    auto got = Stage();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
    auto row = Row("rm_1", entry_);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, c.want_state);
    EXPECT_EQ(row->ErrorCode, c.want_code);
    EXPECT_EQ(row->ReceivedBytes, c.want_received);
    EXPECT_EQ(row->Path, PartPath(entry_));
    EXPECT_EQ(base::testing::MustRead(PartPath(entry_)), c.want_part);
    EXPECT_FALSE(*base::Exists(DurablePath(entry_)));
  }

  // The next run resumes from what the broken transfer kept.
  SetUp();
  down_.SetServe(fails_after(30, "download_unavailable"));
  ASSERT_FALSE(Stage());
  // Clearing the serve function returns the fake to the bytes given to Put. Its call log is kept,
  // so the resumed request is calls()[1].
  down_.SetServe(nullptr);
  auto resumed = Stage();
  ASSERT_TRUE(resumed) << resumed.error().message();
  ASSERT_EQ(down_.calls().size(), 2u);
  EXPECT_EQ(down_.calls()[1].offset, 30);
  EXPECT_EQ(Row("rm_1", entry_)->State, "verified");
}

TEST_F(StagingTest, AMissingOrExpiredDownloadIsRenewedWhenTheDownloaderCan) {
  struct Case {
    const char* name;
    std::function<void(Entry&)> spoil;
    bool refresher;
    std::string want;  // "" for success
  };
  // Expiry is set to exactly the fixture's current time, so a download counts as expired at that
  // instant and not only after it.
  const Case cases[] = {
      {"no download, cannot renew", [](Entry& e) { e.Download.reset(); }, false,
       "download_unavailable"},
      {"blank URL, cannot renew", [](Entry& e) { e.Download->URL = " "; }, false,
       "download_unavailable"},
      {"expired, cannot renew", [](Entry& e) { e.Download->ExpiresAt = testing::kNow; }, false,
       "download_expired"},
      {"expired, renewed", [](Entry& e) { e.Download->ExpiresAt = testing::kNow; }, true, ""},
      {"no download, renewed", [](Entry& e) { e.Download.reset(); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RefreshingDownloader refreshing;
    refreshing.refresh = [](std::string_view id,
                            uint64_t generation) -> base::Result<DownloadOperation> {
      return DownloadOperation{.URL = fmt::format("mem://fresh/{}/{}", id, generation),
                               .ContentLength = 100};
    };
    refreshing.Put("mem://fresh/art-1/1", kObject);
    FakeDownloader plain;
    c.spoil(entry_);
    // The cast gives both branches the common type Downloader*. The plain downloader holds no
    // bytes and must not be asked for them: these failures come before a request is made.
    Downloader* d = c.refresher ? static_cast<Downloader*>(&refreshing) : &plain;
    RecordManifest("rm_1");
    auto got = runner().stageEntry(ctx_, entry_, d, ManifestOf({entry_}));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(refreshing.refreshes, 1);
      ASSERT_EQ(refreshing.calls().size(), 1u);
      EXPECT_EQ(refreshing.calls()[0].url, "mem://fresh/art-1/1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(plain.calls().empty());
    }
  }

  SetUp();
  RefreshingDownloader failing;
  // The refresher's own "not_found" does not reach the caller, who sees the same code as when no
  // renewal is possible.
  failing.refresh = [](std::string_view, uint64_t) -> base::Result<DownloadOperation> {
    return base::Fail(base::NewError("not_found"));
  };
  entry_.Download.reset();
  RecordManifest("rm_1");
  auto got = runner().stageEntry(ctx_, entry_, &failing, ManifestOf({entry_}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download_unavailable");
}

TEST_F(StagingTest, TheArtifactsLengthBoundsTheDownload) {
  entry_.Download->ContentLength = 1 << 30;  // the signed download claims far more
  ASSERT_TRUE(Stage());
  ASSERT_EQ(down_.calls().size(), 1u);
  // The request asks for the artifact's 100 bytes, not the 1073741824 that the download claims.
  EXPECT_EQ(down_.calls()[0].content_length, 100);
}

TEST_F(StagingTest, EntriesThatCannotBeStaged) {
  struct Case {
    const char* name;
    std::function<void(Entry&)> spoil;
    std::string want_code;
  };
  // Without a checksum the entry is refused as a mismatch, so bytes that can't be verified never
  // count as staged.
  const Case cases[] = {
      {"no artifact", [](Entry& e) { e.Artifact.reset(); }, "restore_failed"},
      {"blank artifact id", [](Entry& e) { e.Artifact->ArtifactID = "  "; }, "restore_failed"},
      // The store refuses a row for generation 0.
      {"generation 0", [](Entry& e) { e.Artifact->Generation = 0; }, "restore_failed"},
      {"no checksum to verify against", [](Entry& e) { e.Artifact->Checksum = ""; },
       "checksum_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Only the copy is spoiled, and it is passed both as the entry and inside the manifest so that
    // the two agree.
    Entry e = entry_;
    c.spoil(e);
    RecordManifest("rm_1");
    auto got = runner().stageEntry(ctx_, e, &down_, ManifestOf({e}));
    ASSERT_FALSE(got);
    EXPECT_EQ(restoreErrorCode(got.error()), c.want_code) << got.error().message();
  }
}

// Ids name no file: whatever an id holds, the files it leads to are named
// by its hash inside the data area.
TEST_F(StagingTest, HostileIdsNeverBecomePaths) {
  // The same string serves as artifact id and manifest id, so both ways an id could reach a path
  // are tried.
  for (const char* id : {"../../../outside", "/etc/passwd", "a/../../b", "..", "x\ny"}) {
    SCOPED_TRACE(id);
    SetUp();
    Entry e = SourceEntry(id, kObject);
    down_.Put(e, kObject);
    RecordManifest(id);
    auto got = runner().stageEntry(ctx_, e, &down_, ManifestOf({e}, id));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Path, DurablePath(e));
    // DurablePath is computed by a helper, so agreeing with it is not proof enough; containment is
    // checked on its own.
    EXPECT_TRUE(ensureWithin(Data("restored-source-artifacts"), got->Path));
    for (const std::string& p : Tree()) {
      // A prefix match on the database name also admits the side files SQLite keeps next to it,
      // such as the write-ahead log.
      EXPECT_TRUE(p == "data" || p.starts_with("data/") || p.starts_with("strovia.db")) << p;
    }
  }
}

}  // namespace
}  // namespace strovia::restore
