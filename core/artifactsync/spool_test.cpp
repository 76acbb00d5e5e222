/*
 * Checks the spool against real files in the fixture's temporary directory. Most tests create
 * files through createSpool, some plant extra files by hand, and then compare the names left in
 * the directory, so a stray temporary file shows up as a difference. The cleanup test also
 * compares the ledger rows, since removing a file must change its job as well.
 */
#include "core/artifactsync/spool.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/artifactsync/planner.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/planner_testing.h"
#include "core/artifactsync/spool_path.h"
#include "core/base/lock.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {
namespace {

using testing::Hex;
using testing::PlannerTest;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error code overload keeps a missing directory from throwing; it then looks the same as an
  // empty one.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.insert(e.path().filename());
  return out;
}

projectionWriter Bytes(std::string bytes) {
  // The writer owns its copy of the bytes, so it can run after the caller's string is gone.
  return [bytes = std::move(bytes)](byteSink& sink) { return writeBytes(sink, bytes); };
}

std::string CodeOf(const base::Error& err) { return plannerErrorCode(err, "<none>"); }

class SpoolTest : public PlannerTest {
 protected:
  std::string Spool() const { return spoolDirectory(data_dir_); }
  // With the default limits the budget is 512 MiB and free space is not tested.
  base::Result<spoolFile> Create(const std::string& id, std::string bytes,
                                 spoolLimits limits = {}) {
    return createSpool(data_dir_, id, limits, Bytes(std::move(bytes)));
  }
};

TEST_F(SpoolTest, WritesHashesAndRenamesIntoPlace) {
  auto f = Create("job1", "projection bytes");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->path, Spool() + "/job1.bin");
  EXPECT_EQ(f->bytes, 16);
  EXPECT_EQ(f->checksum, Hex("projection bytes"));
  // The comparison covers the whole directory, so it also proves that "job1.tmp" is gone.
  EXPECT_EQ(Entries(Spool()), (std::set<std::string>{"job1.bin"}));
  struct stat st;
  ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Spool().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A leftover of an interrupted write is replaced, and so is the older file.
  Write(Spool() + "/job1.tmp", "half");
  // Without the removal of the planted "job1.tmp" the exclusive open would fail here.
  auto again = Create("job1", "newer");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Entries(Spool()), (std::set<std::string>{"job1.bin"}));
  EXPECT_EQ(again->checksum, Hex("newer"));
}

TEST_F(SpoolTest, BudgetAndFreeSpaceRefuseWithDiskPressure) {
  // These 100 bytes stay in the spool for the whole test and are the usage that the limits below
  // build on.
  ASSERT_TRUE(Create("full", std::string(100, 'x')));
  // Usage 100 plus 0 does not exceed 100, so the first budget check passes and the refusal comes
  // from the room being 0.
  const spoolLimits exactly_full{.limit = 100};
  struct Case {
    const char* name;
    spoolLimits limits;
    std::string bytes;
  };
  const Case cases[] = {
      {"usage equal to the limit: refused before a file is made", exactly_full, "a"},
      {"a projection larger than the room: refused while it is written",
       {.limit = 150},
       std::string(51, 'y')},
      {"free space below the minimum, however empty the spool",
       {.limit = 1 << 20,
        .min_free = 1000,
        .free_space = [](std::string_view) { return std::optional<int64_t>(999); }},
       "b"},
  };
  // The second case leaves 150 - 100 = 50 bytes of room for 51 bytes, so the sink refuses them
  // after the ".tmp" file was opened. In the third, 999 free bytes are one short of the minimum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Create("next", c.bytes, c.limits);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), errDiskPressure));
    EXPECT_EQ(CodeOf(f.error()), "disk_pressure");
    EXPECT_EQ(Entries(Spool()), (std::set<std::string>{"full.bin"})) << "no .tmp file stays behind";
  }

  // Room for exactly the bytes, and a free-space query that cannot answer,
  // let it through.
  auto fits = Create("next", std::string(50, 'z'),
                     {.limit = 150, .min_free = 1000, .free_space = [](std::string_view) {
                        return std::optional<int64_t>();
                      }});
  // The 50 bytes fill the room exactly, and the second check compares 100 + 50 with 150, which
  // passes.
  ASSERT_TRUE(fits) << fits.error().message();
  auto usage = spoolUsage(Spool());
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, 150);
}

TEST_F(SpoolTest, AWriterFailureLeavesNoFileAndComesBackUnchanged) {
  const base::Error broken = base::NewError("cline task file changed while it was read");
  auto f = createSpool(data_dir_, "job", {}, [&](byteSink& sink) -> base::Status {
    // Bytes have reached the ".tmp" file before the failure, so the empty directory below shows
    // that the file was removed.
    TRY(sink.Write("partial"));
    return base::Fail(broken);
  });
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), broken));
  EXPECT_TRUE(Entries(Spool()).empty());

  // Joined to the spool directory, this id would name "outside.bin" in the data directory, the
  // path checked below.
  auto escaping = Create("../outside", "x");
  ASSERT_FALSE(escaping);
  EXPECT_EQ(CodeOf(escaping.error()), "spool_unavailable");
  EXPECT_FALSE(std::filesystem::exists(data_dir_ + "/outside.bin"));
}

TEST_F(SpoolTest, CleanupKeepsTheFilesOfJobsStillToBeSent) {
  // Makes a spool file and a ledger row that points to it, so that only the state decides whether
  // cleanup keeps the file.
  auto job = [&](const std::string& id, const std::string& state) {
    auto f = Create(id, "bytes of " + id);
    EXPECT_TRUE(f);
    sqlite::ArtifactUpload j;
    j.ID = id;
    j.SourceType = "cline";
    j.SourcePath = dir_ + "/cline/" + id;
    j.SourceID = "src-" + id;
    j.Generation = 1;
    j.State = state;
    j.SpoolPath = f ? f->path : "";
    EXPECT_TRUE(sqlite::UpsertArtifactUpload(*store_, j));
  };
  job("retrying", "retrying");
  job("verified", "verified");
  // The three planted files have no ledger row. The first two carry spool extensions and must go,
  // while "notes.txt" must survive even the run without the keep flag.
  Write(Spool() + "/orphan.bin", "no job");
  Write(Spool() + "/writing.tmp", "interrupted");
  Write(Spool() + "/notes.txt", "not ours");

  planner p = newPlanner(Config());
  ASSERT_TRUE(p.cleanupSpool(base::Context::Background(), true));
  EXPECT_EQ(Entries(Spool()), (std::set<std::string>{"retrying.bin", "notes.txt"}));
  auto ledger = Ledger();
  // The row itself stays in the ledger; only its path is emptied.
  EXPECT_EQ(ledger["verified"].SpoolPath, "");
  EXPECT_EQ(ledger["retrying"].SpoolPath, Spool() + "/retrying.bin");

  // Without the keep flag (a gate closed) every spool file goes.
  ASSERT_TRUE(p.cleanupSpool(base::Context::Background(), false));
  EXPECT_EQ(Entries(Spool()), (std::set<std::string>{"notes.txt"}));
  EXPECT_EQ(Ledger()["retrying"].SpoolPath, "");
}

TEST_F(SpoolTest, OneDrainAtATimeHoldsTheSpool) {
  auto first = lockSpool(data_dir_);
  ASSERT_TRUE(first) << first.error().message();
  // Both attempts come from one process and each opens the directory anew, so the lock has to keep
  // apart holders within a process too.
  auto second = lockSpool(data_dir_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrLocked));
  first->Unlock();
  // The lock taken here belongs to a temporary and is released at the end of the statement.
  EXPECT_TRUE(lockSpool(data_dir_));
}

}  // namespace
}  // namespace strovia::artifactsync::internal
