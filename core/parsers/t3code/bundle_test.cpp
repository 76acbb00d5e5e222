/*
 * Checks the round trip of a failure bundle: BuildFailureBundle packs a database into a JSON
 * document holding a base64 copy, and ParseFailureBundleFile turns that document back into
 * sessions, which are compared with a direct walk of the same database. The fixture points TMPDIR
 * into its own directory, so a test can tell after a build or a parse whether scratch files
 * remain. Other tests feed files that are not T3 Code bundles, bundles that are recognized but
 * broken, and sources that cannot be copied. The last two reach the internal helpers directly, for
 * the copy's deadline, the connection string and the file modes.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/sql/sql.h"
#include "core/parsers/t3code/bundle_internal.h"
#include "core/parsers/t3code/t3code.h"
#include "core/parsers/t3code/t3code_testing.h"

namespace strovia::parsers::t3code {
namespace {

using dbwalk::testing::ReadFile;
using dbwalk::testing::RunSQL;
using dbwalk::testing::TempDir;
using testing::Canonical;
using testing::WalkAll;
using testing::Walked;

// Used where only the head of a message is fixed and the rest may vary. A message shorter than n
// comes back whole, so the comparison fails instead of throwing.
std::string Prefix(const base::Error& err, size_t n) { return err.message().substr(0, n); }

// Points the system's temporary directory at a directory of the test's own,
// so that leftovers can be seen.
class T3CodeBundle : public ::testing::Test {
 protected:
  // The old TMPDIR has to be read before it is overwritten, and tmp_ has to exist before a test
  // asks whether it is empty.
  void SetUp() override {
    const char* old = ::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    std::filesystem::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // The schema script also inserts rows: a walk of this database gives three sessions.
    RunSQL(db_, testing::kSchema);
  }
  // A variable that was not set is removed again, not set to an empty string, so later tests in
  // the process see the environment unchanged.
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // is_empty throws when the directory does not exist, so this depends on SetUp having created it.
  bool TmpEmpty() const { return std::filesystem::is_empty(tmp_); }
  // Replaces an existing file of that name, which lets loops reuse one name for each case.
  std::string Write(const std::string& name, const std::string& data) {
    std::string path = dir_.Join(name);
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // path is returned.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Must stay the first member: tmp_ and db_ are initialized from it, in order of declaration. The
  // database and the files from Write lie beside tmp_, not in it, and so never count as leftovers.
  TempDir dir_;
  std::string tmp_ = dir_.Join("tmp");
  std::string db_ = dir_.Join("state.sqlite");
  // Holds nothing when TMPDIR was not set, which differs from set but empty.
  std::optional<std::string> old_tmpdir_;
};

TEST_F(T3CodeBundle, BuildAndReadBackGiveTheWalkSessions) {
  auto bundle = BuildFailureBundle(db_);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_TRUE(TmpEmpty());

  // The document's layout: members in order, two-space indentation, one
  // trailing newline.
  auto doc = json::Parse(*bundle);
  ASSERT_TRUE(doc.has_value());
  // The encoded copy is taken from the document itself and put into the expected text below, as
  // its bytes cannot be written down in advance.
  std::string data(doc->root().Find("database").Find("data").String());
  auto copy = base::Base64Decode(data);
  ASSERT_TRUE(copy.has_value());
  // The explicit length of 16 keeps the closing NUL of the SQLite header: 15 characters and the
  // zero byte.
  EXPECT_EQ(copy->substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(
      *bundle,
      "{\n  \"format\": \"strovia_t3_code_failure_bundle_v1\",\n  \"original_source_path\": \"" +
          db_ + "\",\n  \"database\": {\n    \"name\": \"state.sqlite\",\n    \"data\": \"" + data +
          "\"\n  }\n}\n");

  std::string path = Write("bundle.json", *bundle);
  FailureBundleParse parsed = ParseFailureBundleFile(path, {});
  EXPECT_TRUE(parsed.Matched);
  ASSERT_TRUE(parsed.Sessions.has_value()) << parsed.Sessions.error().message();
  EXPECT_TRUE(TmpEmpty());

  // The direct walk of the source is the reference for count, order and content of the sessions.
  Walked walked = WalkAll(db_);
  ASSERT_TRUE(walked.status.has_value());
  ASSERT_EQ(parsed.Sessions->size(), walked.sessions.size());
  for (size_t i = 0; i < walked.sessions.size(); ++i) {
    const ParsedSession& from_bundle = (*parsed.Sessions)[i];
    SCOPED_TRACE(from_bundle.Session.ID);
    // The path is that of the original database, read from the bundle, not that of bundle.json.
    EXPECT_EQ(from_bundle.RawPath, db_);
    // The offset counts the bytes of the decoded database, not those of the larger JSON file.
    EXPECT_EQ(from_bundle.ParseOffset, static_cast<int64_t>(copy->size()));
    EXPECT_EQ(Canonical(from_bundle), Canonical(walked.sessions[i]));
    EXPECT_EQ(from_bundle.SourceSnapshot->Data, walked.sessions[i].SourceSnapshot->Data);
  }
}

TEST_F(T3CodeBundle, CopyHoldsWhatOnlyTheWriteAheadLogHolds) {
  // T3 Code keeps the database open in WAL mode; rows it wrote may not be in
  // the main file yet.
  RunSQL(db_, "PRAGMA journal_mode = WAL");
  // This connection stays open until the test ends. Closing the last connection would checkpoint
  // the log into the main file, and the test would no longer show anything.
  auto writer = sql::Connection::Open(db_);
  ASSERT_TRUE(writer.has_value());
  // Zero turns automatic checkpoints off, so the insert below stays in the log.
  ASSERT_TRUE(writer->Exec("PRAGMA wal_autocheckpoint = 0").has_value());
  ASSERT_TRUE(
      writer
          ->Exec("INSERT INTO projection_threads (thread_id, project_id, title, created_at, "
                 "updated_at) "
                 "VALUES ('t4', 'p1', 'Late', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z')")
          .has_value());
  // Guards the premise: the log must hold something when the bundle is built.
  ASSERT_GT(std::filesystem::file_size(db_ + "-wal"), 0u);

  auto bundle = BuildFailureBundle(db_);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  FailureBundleParse parsed = ParseFailureBundleFile(Write("b.json", *bundle), {});
  ASSERT_TRUE(parsed.Sessions.has_value()) << parsed.Sessions.error().message();
  // Three threads from the schema script and t4 from the log.
  ASSERT_EQ(parsed.Sessions->size(), 4u);
  EXPECT_EQ(parsed.Sessions->back().Session.Title, "Late");
}

TEST_F(T3CodeBundle, OtherFilesAreNotMatched) {
  const std::pair<const char*, std::string> cases[] = {
      {"an OpenCode bundle",
       R"({"format": "strovia_opencode_failure_bundle_v1", "database": {"data": "AA=="}})"},
      {"a snapshot envelope", R"({"format": "strovia_source_snapshot_v1", "source": {}})"},
      {"not JSON", "SQLite format 3"},
      {"a list", R"(["strovia_t3_code_failure_bundle_v1"])"},
      {"a format that is not a string", R"({"format": 1})"},
      {"no format", R"({"database": {"data": "AA=="}})"},
      {"empty", ""},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    FailureBundleParse parsed = ParseFailureBundleFile(Write("other.json", text), {});
    // A file of another kind is no error: it gives no match and an empty list, so a caller can go
    // on to try other formats.
    EXPECT_FALSE(parsed.Matched);
    ASSERT_TRUE(parsed.Sessions.has_value());
    EXPECT_TRUE(parsed.Sessions->empty());
  }

  FailureBundleParse missing = ParseFailureBundleFile(dir_.Join("missing.json"), {});
  EXPECT_FALSE(missing.Matched);
  ASSERT_FALSE(missing.Sessions.has_value());
  // The 29 characters are the whole fixed prefix. The system's reason after it is not compared.
  EXPECT_EQ(Prefix(missing.Sessions.error(), 29), "open T3 Code failure bundle: ");
  // A file that cannot be opened says nothing about its content, so it does not count as
  // malformed.
  EXPECT_FALSE(IsMalformed(missing.Sessions.error()));
}

TEST_F(T3CodeBundle, BrokenBundlesAreMatchedAndMalformed) {
  // A real SQLite file without projection_threads. It passes the base64 step, so the failure has
  // to come from reading the database.
  RunSQL(dir_.Join("threadless.sqlite"),
         "CREATE TABLE projection_projects (project_id TEXT, workspace_root TEXT)");
  const std::string threadless = base::Base64Encode(ReadFile(dir_.Join("threadless.sqlite")));
  // The object is left open on purpose; each case adds its remaining members and the closing
  // brace.
  const std::string head = R"({"format": "strovia_t3_code_failure_bundle_v1", )";
  struct Case {
    const char* label;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"data that is not base64", head + R"("database": {"data": "!!!!"}})",
       "parse T3 Code failure bundle b.json: illegal base64 data at input byte 0"},
      {"data that is not a string", head + R"("database": {"data": 5}})",
       "parse T3 Code failure bundle b.json: "},
      {"no database", head + R"("original_source_path": "/x"})",
       "parse T3 Code failure bundle b.json: missing database bytes"},
      {"empty data", head + R"("database": {"name": "state.sqlite", "data": ""}})",
       "parse T3 Code failure bundle b.json: missing database bytes"},
      {"a database without threads", head + R"("database": {"data": ")" + threadless + R"("}})",
       "T3 Code database is missing required table projection_threads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FailureBundleParse parsed = ParseFailureBundleFile(Write("b.json", c.text), {});
    EXPECT_TRUE(parsed.Matched);
    ASSERT_FALSE(parsed.Sessions.has_value());
    // Compares as many characters as the case gives, so a case may stop after the colon where the
    // decoder's wording follows.
    EXPECT_EQ(Prefix(parsed.Sessions.error(), c.message.size()), c.message);
    EXPECT_TRUE(IsMalformed(parsed.Sessions.error()));
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(T3CodeBundle, NameIgnoredSourcePathFallsBackToTheBundle) {
  const std::string data = base::Base64Encode(ReadFile(db_));
  // The source path is blank, the name tries to climb out of its directory, and the members "wal"
  // and "note" are unknown. None of these may make the parse fail.
  std::string text =
      R"({"format": "strovia_t3_code_failure_bundle_v1", "original_source_path": "  ",
    "database": {"name": "../../elsewhere.db", "data": ")" +
      data + R"(", "wal": "ignored"}, "note": [1]})";
  std::string path = Write("kept.json", text);
  FailureBundleParse parsed = ParseFailureBundleFile(path, {});
  EXPECT_TRUE(parsed.Matched);
  ASSERT_TRUE(parsed.Sessions.has_value()) << parsed.Sessions.error().message();
  ASSERT_EQ(parsed.Sessions->size(), 3u);
  // With a blank original path, the bundle file's own path stands in for it, both here and in the
  // metadata.
  EXPECT_EQ((*parsed.Sessions)[0].RawPath, path);
  EXPECT_EQ((*parsed.Sessions)[0].Session.Metadata.at("source_path"), path);
  // From a scratch directory directly under tmp_, "../../elsewhere.db" would resolve to this path,
  // so a file here would mean the name had been used.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("elsewhere.db")));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(T3CodeBundle, BuildFailuresLeaveNothingBehind) {
  struct Case {
    std::string path;
    std::string message;
  };
  // An existing file that is not a database. It gets past the opening and fails only at the copy,
  // hence the different message in its case below.
  Write("bundle.json", "{}");
  const Case cases[] = {
      {" ", "T3 Code database path is required"},
      // The source is opened read-only: a missing file is never created.
      {dir_.Join("missing.sqlite"), "open T3 Code database for failure snapshot: "},
      {dir_.path(), "open T3 Code database for failure snapshot: "},
      {dir_.Join("bundle.json"),
       "snapshot T3 Code database for failure bundle: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto bundle = BuildFailureBundle(c.path);
    ASSERT_FALSE(bundle.has_value());
    EXPECT_EQ(Prefix(bundle.error(), c.message.size()), c.message);
    // Failures to build are not reported as malformed input, even for a file that is not a
    // database.
    EXPECT_FALSE(IsMalformed(bundle.error()));
    EXPECT_TRUE(TmpEmpty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("missing.sqlite")));  // never created
}

TEST_F(T3CodeBundle, SnapshotDeadline) {
  // Already past before the copy starts, and running out while a copy of a
  // few megabytes is being written.
  std::string large = dir_.Join("large.sqlite");
  // The recursion yields i from 1 to 40000, so 40000 blobs of 200 bytes make about 8 MB, too much
  // to copy within a millisecond.
  RunSQL(large,
         "CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
         "FROM n "
         "WHERE i < 40000) INSERT INTO filler SELECT randomblob(200) FROM n;");
  for (const auto& [path, timeout] :
       {std::pair{db_, base::Duration{0}}, std::pair{large, base::kMillisecond}}) {
    SCOPED_TRACE(path);
    auto copy = internal::sqliteSnapshot(path, timeout);
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().message(),
              "snapshot T3 Code database for failure bundle: context deadline exceeded");
    // The added message text must not hide the cause: callers can still test for the deadline
    // error.
    EXPECT_TRUE(base::Is(copy.error(), base::ErrDeadlineExceeded));
    EXPECT_TRUE(TmpEmpty());
  }
  // The same file copies well with enough time, so the failure above came from the deadline and
  // not from the database.
  EXPECT_TRUE(internal::sqliteSnapshot(large, 30 * base::kSecond).has_value());
}

TEST_F(T3CodeBundle, PrivateFilesAndConnectionString) {
  // The space and the "#" of the path must be escaped. A bare "#" would start the URI's fragment
  // and cut off the query with mode=ro.
  EXPECT_EQ(internal::failureSnapshotDSN("/data/my state#1.sqlite"),
            "file:///data/my%20state%231.sqlite?_pragma=busy_timeout%285000%29&mode=ro");
  {
    // The directory lives as long as this object. The enclosing block ends its life before the
    // last check of tmp_.
    auto dir = internal::PrivateTempDir::Create("strovia-t3-code-bundle-");
    ASSERT_TRUE(dir.has_value());
    // 24 is the slash and the 23 characters of the prefix; the rest of the name is not checked.
    EXPECT_EQ(dir->path().substr(0, tmp_.size() + 24), tmp_ + "/strovia-t3-code-bundle-");
    struct stat st;
    ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string file = dir->path() + "/state.sqlite";
    ASSERT_TRUE(internal::writeBundleFile(file, "abc").has_value());
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(file), "abc");
    // Never over an existing file.
    EXPECT_FALSE(internal::writeBundleFile(file, "other").has_value());
    // The refused write must also leave the old content whole, not truncated.
    EXPECT_EQ(ReadFile(file), "abc");
  }
  // The directory went away together with the file inside it.
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
}  // namespace strovia::parsers::t3code
