// Planning source-native projections: Cline tasks, OpenCode legacy sessions
// and the sessions of agent databases, a few per pass.
#include <filesystem>

#include "core/artifactsync/cline_tar.h"
#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/spool_path.h"
#include "core/artifactsync/uploader_testing.h"
#include "core/base/text.h"
#include "core/store/cloudledger/artifact_uploads.h"

namespace strovia::artifactsync::internal {
namespace {

using testing::Hex;

using testing::StringSink;

// Binary mode keeps the bytes as they are on disk, so they can be compared with a projection and
// its hash. A file that can't be opened reads as an empty string rather than failing here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProjectionTest : public testing::UploaderTest {
 protected:
  // Builds a new planner for each pass, so what one pass hands to the next is only what the store,
  // the spool directory and the memo hold. Without a memo nothing is remembered about earlier
  // database walks.
  base::Result<std::vector<sqlite::ArtifactUpload>> Plan(int64_t max_jobs = 4,
                                                         databaseWalkMemo* memo = nullptr) {
    uploaderState s = MakeState();
    PlannerConfig c = s.plannerConfig();
    c.MaxJobs = max_jobs;
    c.WalkMemo = memo;
    planner p = newPlanner(c);
    return p.plan(ctx_);
  }
  // A Hermes database of `n` sessions, all imported.
  std::string HermesSessions(int n) {
    // The ids are h1 to hn, each with one message of its own, so every session has something to
    // project.
    std::string sql = R"(
CREATE TABLE sessions (id, source TEXT, started_at REAL, title TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, timestamp);)";
    for (int i = 1; i <= n; ++i) {
      sql += fmt::format(
          "INSERT INTO sessions VALUES ('h{0}', 'cli', 1767340000, 'Session {0}');\n", i);
      sql += fmt::format(
          "INSERT INTO messages (session_id, role, content, timestamp) "
          "VALUES ('h{0}', 'user', 'question {0}', 1767340001);\n",
          i);
    }
    return AddDatabase("hermes", sql.c_str());
  }
  // A job counts only once it has both a checksum and the state planned; a row still being hashed
  // is left out.
  size_t Current(const std::string& db) {
    size_t n = 0;
    for (const auto& j : JobsOf("hermes", db)) n += !j.Checksum.empty() && j.State == "planned";
    return n;
  }
};

TEST_F(ProjectionTest, AClineTaskIsSpooledAsItsTar) {
  const std::string task = AddClineTask("1767340000000");
  auto planned = Plan();
  ASSERT_TRUE(planned) << planned.error().message();
  auto jobs = JobsOf("cline", task);
  ASSERT_EQ(jobs.size(), 1u);
  const sqlite::ArtifactUpload& job = jobs[0];
  EXPECT_EQ(job.State, "planned");
  EXPECT_EQ(job.Kind, "source_native_projection");
  EXPECT_EQ(job.Coverage, "projection");
  EXPECT_TRUE(job.Checkpoint.starts_with("source:related-sha256:")) << job.Checkpoint;
  // The checkpoint is the watermark behind a fixed prefix, so a changed watermark gives a changed
  // checkpoint.
  EXPECT_EQ(job.Checkpoint, "source:" + job.Watermark);
  EXPECT_EQ(job.SpoolPath, spoolDirectory(data_dir_) + "/" + job.ID + ".bin");
  // The tar is built a second time and compared byte for byte, which holds only as long as writing
  // the same task twice gives the same bytes. A time of writing or an unstable file order in the
  // tar would break this test.
  StringSink tar;
  ASSERT_TRUE(writeClineProjection(tar, task));
  EXPECT_EQ(ReadFile(job.SpoolPath), tar.data);
  EXPECT_EQ(job.Checksum, Hex(tar.data));
  EXPECT_EQ(job.ByteLength, static_cast<int64_t>(tar.data.size()));

  // Unchanged: current, without writing the spool again or taking a slot.
  const auto before = std::filesystem::last_write_time(job.SpoolPath);
  // With one slot only, the task must still end up with its single job, and no second generation
  // may appear.
  auto again = Plan(/*max_jobs=*/1);
  ASSERT_TRUE(again);
  ASSERT_EQ(JobsOf("cline", task).size(), 1u);
  // The spool file's modification time is the witness here: writing equal bytes again would leave
  // the content the same but move the time.
  EXPECT_EQ(std::filesystem::last_write_time(job.SpoolPath), before);
}

TEST_F(ProjectionTest, AFewDatabaseSessionsPerPass) {
  const std::string db = HermesSessions(5);
  // Two slots per pass over five sessions: the first pass finishes 2, the second finds those 2
  // current and adds 2 for 4, the third adds the last one for 5. If current sessions took slots,
  // the count would stay at 2.
  for (size_t expected : {2u, 4u, 5u}) {
    auto planned = Plan(/*max_jobs=*/2);
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(planned->size(), expected) << "current ones are counted without a slot";
    EXPECT_EQ(Current(db), expected);
  }
  for (const auto& j : JobsOf("hermes", db)) {
    SCOPED_TRACE(j.SessionID);
    EXPECT_EQ(j.ParserHint, "hermes:source-native-projection");
    EXPECT_EQ(j.ContentType, "application/json");
    EXPECT_TRUE(base::Contains(ReadFile(j.SpoolPath), "strovia_source_snapshot_v1"));
  }
}

TEST_F(ProjectionTest, SessionsNotInTheArchivePassUnnoticed) {
  const std::string db = HermesSessions(2);
  // Goes into the agent's database alone, after the import of h1 and h2, so h3 has no archived
  // session to belong to.
  testing::UploaderTest::RunSQL(
      db, "INSERT INTO sessions VALUES ('h3', 'cli', 1767340000, 'Not imported');");
  auto planned = Plan();
  ASSERT_TRUE(planned) << planned.error().message();
  // The session without an archive entry is skipped without an error and without a job, and the
  // other two are planned as usual.
  EXPECT_EQ(planned->size(), 2u);
  for (const auto& j : JobsOf("hermes", db)) EXPECT_NE(j.SourceSessionID, "h3");
}

TEST_F(ProjectionTest, AnUnchangedDatabaseIsNotReadAgain) {
  const std::string db = HermesSessions(2);
  // Lives outside the planners, since each pass makes a new one; this is how the second pass knows
  // what the first one found.
  databaseWalkMemo memo;
  auto first = Plan(4, &memo);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);

  // Same size and time, other bytes: a walk would fail on them.
  auto info = base::Stat(db);
  ASSERT_TRUE(info);
  // The database is no longer readable as SQLite but keeps its length, so a pass can succeed only
  // by not opening it.
  Write(db, std::string(static_cast<size_t>(info->size), 'x'));
  // utimensat takes the access time first and the modification time second. The whole seconds go
  // in here and the remainder below a second is added next, so the time is put back in full and
  // not cut to the second.
  struct timespec times[2] = {{info->mod_time.UnixSeconds(), 0}, {info->mod_time.UnixSeconds(), 0}};
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>(info->mod_time.UnixNanoseconds() % base::kSecond);
  ASSERT_EQ(utimensat(AT_FDCWD, db.c_str(), times, 0), 0);

  auto second = Plan(4, &memo);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->size(), 2u);
  // Without what the last walk found, the database is read, and fails.
  databaseWalkMemo empty;
  // The control for the pass before: the same file with an empty memo must fail, which proves that
  // the memo and not some leniency in reading made the second pass succeed.
  auto fresh = Plan(4, &empty);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(plannerErrorCode(fresh.error(), ""), "snapshot_failed");
}

TEST_F(ProjectionTest, ALegacySessionThatNoLongerParsesStaysHashing) {
  const std::string info = AddOpenCodeLegacySession();
  // Cut off after the first field, so the file exists and can be read but is not valid JSON.
  Write(info, "{\"id\":\"legacy1\",");
  auto planned = Plan();
  ASSERT_FALSE(planned);
  EXPECT_EQ(plannerErrorCode(planned.error(), ""), "snapshot_failed");
  auto jobs = JobsOf("opencode", info);
  ASSERT_EQ(jobs.size(), 1u);
  // The job is recorded before its projection is built, so the failure leaves a row behind. Its
  // empty checksum tells it apart from a finished one.
  EXPECT_EQ(jobs[0].State, "hashing");
  EXPECT_EQ(jobs[0].Checksum, "");
  EXPECT_EQ(jobs[0].ParserHint, "opencode_legacy:opencode-legacy-json-v1");
}

}  // namespace
}  // namespace strovia::artifactsync::internal
