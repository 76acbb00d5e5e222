// The failure bundle: built from a database, read back by walking the copy.
#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/parsers/opencode/bundle_internal.h"
#include "core/parsers/opencode/opencode.h"
#include "core/parsers/opencode/opencode_testing.h"

namespace strovia::parsers::opencode {
namespace {

using testing::TestDB;

// Shared creation time of the rows; the round-trip test gives ses_2 kT0 + 1, so that its two
// sessions have different times.
constexpr int64_t kT0 = 1700000000000;

// Points TMPDIR at a directory of the test's own, so that whatever the
// bundle code leaves behind can be seen.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns a pointer into the environment that the setenv below may invalidate, so the
    // old value is copied into old_tmpdir_ first.
    const char* old = ::getenv("TMPDIR");
    // Kept apart from the value itself, because a variable that was unset must be unset again, not
    // set to an empty string.
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // Runs after each test of this fixture, so a directory left behind fails the test even where
    // its body never looks.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Names the entries of tmp_ that carry the bundle code's prefix; other entries do not count.
  // readdir gives no fixed order, which does not matter as long as callers only compare the result
  // with an empty list.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(tmp_.path().c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      // The name is copied because readdir may reuse its entry on the next call.
      std::string name = e->d_name;
      if (base::HasPrefix(name, "strovia-opencode-")) names.push_back(name);
    }
    ::closedir(d);
    return names;
  }

  // The default name matters: BrokenBundles expects "b.json" inside its error messages. Tests that
  // loop write the same path again and rely on the new text replacing the old.
  std::string WriteBundle(const std::string& text, const std::string& name = "b.json") {
    std::string path = files_.Join(name);
    EXPECT_TRUE(base::WriteFile(path, text).has_value());
    return path;
  }

  // TMPDIR points here during a test, and Leftovers lists it.
  testing::TempDir tmp_;
  // Holds the tests' own inputs, away from the watched directory.
  testing::TempDir files_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

// A round trip: the walk of the source database is the reference, and the sessions read back from
// the bundle must agree with it one by one. ses_1 uses message and part rows and ses_2 uses a
// session message row, so both ways of storing a transcript go through the copy.
TEST_F(BundleTest, BuiltBundleReadsBackTheSameSessions) {
  TestDB db;
  db.Session("ses_1", kT0, {{"title", dbwalk::Value::Text("<one> & two")}});
  db.Message("m1", "ses_1", kT0, R"({"role":"user","text":"hi"})");
  db.Part("p1", "m1", "ses_1", kT0,
          R"({"type":"tool","tool":"bash","state":{"status":"completed","output":"x"}})");
  db.Session("ses_2", kT0 + 1);
  db.SessionMessage("sm", "ses_2", "user", 1, kT0, R"({"text":"there"})");
  auto walked = testing::Walk(db.path());
  ASSERT_TRUE(walked.status.has_value());

  auto bundle = BuildFailureBundle(db.path());
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  // Pins the layout of the text as well as its content: two-space indentation, the format as the
  // first key, and exactly one newline after the closing brace.
  EXPECT_TRUE(
      base::HasPrefix(*bundle, "{\n  \"format\": \"strovia_opencode_failure_bundle_v1\",\n"));
  EXPECT_TRUE(base::HasSuffix(*bundle, "}\n"));
  EXPECT_FALSE(base::HasSuffix(*bundle, "\n\n"));
  auto doc = json::Parse(*bundle);
  ASSERT_TRUE(doc.has_value());
  json::Value root = doc->root();
  EXPECT_EQ(root.Find("original_source_path").String(), db.path());
  EXPECT_EQ(root.Find("database").Find("name").String(), "opencode.db");
  // VACUUM INTO writes one complete database file, so there is no log or shared-memory file to
  // carry along.
  EXPECT_FALSE(root.Find("wal").present());
  EXPECT_FALSE(root.Find("shm").present());
  auto bytes = base::Base64Decode(root.Find("database").Find("data").String());
  ASSERT_TRUE(bytes.has_value());
  // The length 16 is given because the file header's magic string ends in a zero byte, which a
  // view built from the bare literal would leave out.
  EXPECT_TRUE(base::HasPrefix(*bytes, std::string_view("SQLite format 3\0", 16)));

  FailureBundleParse read = ParseFailureBundleFile(WriteBundle(*bundle), {});
  EXPECT_TRUE(read.Matched);
  ASSERT_TRUE(read.Sessions.has_value()) << read.Sessions.error().message();
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(read.Sessions->size(), walked.sessions.size());
  for (size_t i = 0; i < walked.sessions.size(); ++i) {
    const ParsedSession& a = walked.sessions[i];
    const ParsedSession& b = (*read.Sessions)[i];
    EXPECT_EQ(b.Session.ID, a.Session.ID);
    EXPECT_EQ(b.Session.Title, a.Session.Title);
    EXPECT_EQ(b.Session.Metadata, a.Session.Metadata);
    EXPECT_EQ(testing::Render(b), testing::Render(a));
    // The path is the one recorded in the bundle, not that of the temporary file the copy was read
    // from.
    EXPECT_EQ(b.RawPath, db.path());
    // The offset is the size of the decoded database, not of the JSON or its base64 text.
    EXPECT_EQ(b.ParseOffset, static_cast<int64_t>(bytes->size()));
    EXPECT_NE(b.SourceSnapshot, nullptr);
  }
  // The source was only read.
  auto again = testing::Walk(db.path());
  EXPECT_EQ(again.sessions.size(), 2u);
}

TEST_F(BundleTest, BuildFailures) {
  // A path of spaces only counts as no path and is refused with a message of its own, without the
  // snapshot prefix.
  auto blank = BuildFailureBundle(" ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "opencode database path is required");

  // A missing file and a directory both fail in the snapshot step. Leftovers is checked inside the
  // loop so that SCOPED_TRACE names the path that left something.
  for (const std::string& path : {files_.Join("missing.db"), files_.path()}) {
    SCOPED_TRACE(path);
    auto failed = BuildFailureBundle(path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(base::HasPrefix(failed.error().message(),
                                "snapshot opencode database for failure bundle: "))
        << failed.error().message();
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }

  TestDB db;
  db.Session("s", kT0);
  // A limit of zero has run out before the copy can finish, so the outcome does not depend on how
  // fast the machine is.
  auto late = internal::buildFailureBundle(db.path(), std::chrono::milliseconds(0));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            "snapshot opencode database for failure bundle: context deadline exceeded");
  // The added prefix must not hide the cause: callers can still recognize the deadline through
  // base::Is.
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded));
}

TEST_F(BundleTest, SnapshotDSN) {
  // In a URI, a bare # or ? would end the path, so they become %23 and %3F, and the space becomes
  // %20.
  EXPECT_EQ(internal::failureSnapshotDSN("/data/a b#?.db"),
            "file:///data/a%20b%23%3F.db?_pragma=busy_timeout%285000%29&mode=ro");
  EXPECT_EQ(internal::failureSnapshotDSN("C:/x.db"),
            "file:///C:/x.db?_pragma=busy_timeout%285000%29&mode=ro");
}

TEST_F(BundleTest, OtherFilesAreNotMatched) {
  // In order: another format, a bundle object wrapped in an array, text that is not JSON, a format
  // that is not a string, and another version of the bundle format.
  const std::string cases[] = {
      R"({"format":"strovia_source_snapshot_v1","source_type":"opencode"})",
      R"([{"format":"strovia_opencode_failure_bundle_v1"}])",
      "plain text",
      R"({"format":5})",
      R"({"format":"strovia_opencode_failure_bundle_v2"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    FailureBundleParse read = ParseFailureBundleFile(WriteBundle(text), {});
    EXPECT_FALSE(read.Matched);
    // A file of another kind is no error: Matched is false and the result is an empty list.
    ASSERT_TRUE(read.Sessions.has_value());
    EXPECT_TRUE(read.Sessions->empty());
  }
  // A file that cannot be opened is not matched either, but it does carry an error, so Matched
  // alone does not tell the two apart.
  FailureBundleParse missing = ParseFailureBundleFile(files_.Join("none.json"), {});
  EXPECT_FALSE(missing.Matched);
  ASSERT_FALSE(missing.Sessions.has_value());
  EXPECT_TRUE(
      base::HasPrefix(missing.Sessions.error().message(), "open opencode failure bundle: "));
}

// Once the format is recognized, Matched stays true whatever fails afterwards, and IsMalformed
// separates a broken bundle from a readable one whose database lacks the session table.
TEST_F(BundleTest, BrokenBundles) {
  TestDB empty("CREATE TABLE session (id TEXT, time_created INTEGER);");
  TestDB no_tables("CREATE TABLE other (id TEXT);");
  auto data_of = [](const std::string& path) { return base::Base64Encode(*base::ReadFile(path)); };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: success with no sessions; "...": a prefix
    bool malformed;
  };
  // The "no database" case spells its key "Format" and must still match, so the case of that key
  // is ignored. For "@@@@" the reported byte is 0, the position of the first illegal character.
  const Case cases[] = {
      {"bad base64",
       R"({"format":"strovia_opencode_failure_bundle_v1","database":{"name":"opencode.db","data":"@@@@"}})",
       "parse opencode failure bundle b.json: illegal base64 data at input byte 0", true},
      {"empty data",
       R"({"format":"strovia_opencode_failure_bundle_v1","database":{"name":"opencode.db","data":""}})",
       "parse opencode failure bundle b.json: missing database bytes", true},
      {"no database", R"({"Format":"strovia_opencode_failure_bundle_v1"})",
       "parse opencode failure bundle b.json: missing database bytes", true},
      {"database of the wrong type",
       R"({"format":"strovia_opencode_failure_bundle_v1","database":"x"})",
       "parse opencode failure bundle b.json: ...", true},
      {"no sessions",
       R"({"format":"strovia_opencode_failure_bundle_v1","database":{"data":")" +
           data_of(empty.path()) + R"("}})",
       "", false},
      {"not an opencode database",
       R"({"format":"strovia_opencode_failure_bundle_v1","database":{"data":")" +
           data_of(no_tables.path()) + R"("}})",
       "parse opencode database: missing session table", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureBundleParse read = ParseFailureBundleFile(WriteBundle(c.text), {});
    EXPECT_TRUE(read.Matched);
    if (c.error.empty()) {
      ASSERT_TRUE(read.Sessions.has_value()) << read.Sessions.error().message();
      EXPECT_TRUE(read.Sessions->empty());
      continue;
    }
    ASSERT_FALSE(read.Sessions.has_value());
    const std::string& message = read.Sessions.error().message();
    // Dropping the three dots leaves the prefix to compare, here "parse opencode failure bundle
    // b.json: ", so the JSON reader's own wording stays open.
    if (base::HasSuffix(c.error, "...")) {
      EXPECT_TRUE(base::HasPrefix(message, c.error.substr(0, c.error.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    EXPECT_EQ(IsMalformed(read.Sessions.error()), c.malformed);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// An original path of two spaces counts as absent, and the sessions then carry the path of the
// bundle file itself.
TEST_F(BundleTest, BlankOriginalPathGivesTheBundlePath) {
  TestDB db;
  db.Session("s", kT0);
  std::string text =
      R"({"format":"strovia_opencode_failure_bundle_v1","original_source_path":"  ","database":{"data":")" +
      base::Base64Encode(*base::ReadFile(db.path())) + R"("}})";
  std::string path = WriteBundle(text);
  FailureBundleParse read = ParseFailureBundleFile(path, {});
  ASSERT_TRUE(read.Sessions.has_value()) << read.Sessions.error().message();
  ASSERT_EQ(read.Sessions->size(), 1u);
  EXPECT_EQ((*read.Sessions)[0].RawPath, path);
}

TEST_F(BundleTest, WriteAheadLogIsRestoredBesideTheDatabase) {
  testing::TempDir dir;
  std::string path = dir.Join("opencode.db");
  auto db = sql::Connection::Open(path);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->Exec("PRAGMA journal_mode = WAL").has_value());
  // Turns off automatic checkpoints, which could otherwise move the rows from the log into the
  // main file.
  ASSERT_TRUE(db->Exec("PRAGMA wal_autocheckpoint = 0").has_value());
  ASSERT_TRUE(db->Exec(testing::kSchema).has_value());
  ASSERT_TRUE(db->Exec("INSERT INTO session (id, time_created) VALUES ('in_wal', 1700000000000)")
                  .has_value());
  // The connection stays open: the rows live only in the log for now.
  std::string main = *base::ReadFile(path);
  // All three files must be read while db is open: closing the last connection normally
  // checkpoints the log and deletes it.
  std::string wal = *base::ReadFile(path + "-wal");
  std::string shm = *base::ReadFile(path + "-shm");
  ASSERT_FALSE(wal.empty());
  auto file = [](std::string_view name, const std::string& bytes) {
    return std::string(R"({"name":")") + std::string(name) + R"(","data":")" +
           base::Base64Encode(bytes) + "\"}";
  };
  std::string text =
      R"({"format":"strovia_opencode_failure_bundle_v1","original_source_path":"/orig/opencode.db","database":)" +
      file("opencode.db", main) + R"(,"wal":)" + file("opencode.db-wal", wal) + R"(,"shm":)" +
      file("opencode.db-shm", shm) + "}";
  FailureBundleParse read = ParseFailureBundleFile(WriteBundle(text), {});
  ASSERT_TRUE(read.Sessions.has_value()) << read.Sessions.error().message();
  ASSERT_EQ(read.Sessions->size(), 1u);
  // The schema was also written after the switch to WAL, so this session can be found only if the
  // log was put back beside the main file.
  EXPECT_EQ((*read.Sessions)[0].Session.SourceSessionID, "in_wal");
  EXPECT_EQ((*read.Sessions)[0].RawPath, "/orig/opencode.db");
  // The offset adds the sizes of the database and the log; the shared-memory file is not counted.
  EXPECT_EQ((*read.Sessions)[0].ParseOffset, static_cast<int64_t>(main.size() + wal.size()));
}

TEST_F(BundleTest, MaterializedFilesAreCreatedExclusively) {
  std::string path = files_.Join("x.db");
  ASSERT_TRUE(internal::writeBundleFile(path, "abc").has_value());
  auto info = base::Stat(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode & 0777, 0600u);
  // The second call must fail rather than replace the file, and the check below shows that the
  // first bytes are still there.
  auto again = internal::writeBundleFile(path, "def");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::HasPrefix(again.error().message(), "materialize opencode failure bundle: "));
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist));
  EXPECT_EQ(*base::ReadFile(path), "abc");
}

}  // namespace
}  // namespace strovia::parsers::opencode
