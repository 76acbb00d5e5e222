/*
 * Exercises Save, Load and Covers against real files in temporary directories, with a fixed clock
 * so that the written text can be compared byte for byte. Damaged or hand-made records are written
 * directly, since Save would normalise them first. The failure cases block one step of Save at a
 * time and use the error's prefix to tell which step stopped it.
 */
#include "core/consent/record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "tests/support/clock.h"

namespace strovia::consent {
namespace {

// The half second shows that fractions of a second survive both the written text and the reload.
const testsupport::FakeClock kClock(base::Time::Unix(1767348000,
                                                     500000000));  // 2026-01-02T10:00:00.5Z

using base::testing::MustRead;
using base::testing::MustWrite;
using base::testing::TempDir;

TEST(ConsentRecordTest, MissingFileIsNotRecorded) {
  TempDir dir;
  auto loaded = Load(dir.path());
  ASSERT_FALSE(loaded.has_value());
  // SameAs is asked for here, not base::Is, because Load promises the sentinel itself and not an
  // error wrapped around it.
  EXPECT_TRUE(loaded.error().SameAs(ErrConsentNotRecorded)) << loaded.error().message();
  EXPECT_EQ(loaded.error().message(), "upload consent not recorded");
}

TEST(ConsentRecordTest, SaveNormalisesRootsAndFillsVersionAndTime) {
  struct Case {
    std::string name;
    std::vector<std::string> roots;
    std::string want_roots;  // the file's text for the list
    std::vector<std::string> want_loaded;
  };
  const std::vector<Case> cases = {
      {"trimmed, blank dropped, sorted, duplicates kept",
       {"/r/z", " /r/a\t", "/r/a", "  "},
       "[\n    \"/r/a\",\n    \"/r/a\",\n    \"/r/z\"\n  ]",
       {"/r/a", "/r/a", "/r/z"}},
      {"no roots", {}, "[]", {}},
      {"only blanks", {"", " \n"}, "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Save has to create "new" itself, so the 0700 check below looks at its own directory and not
    // at one made by TempDir.
    const std::string data_dir = base::filepath::Join(tmp.path(), "new");
    // Version 0 and a zero time are left in place, so both values in the expected text must come
    // from Save.
    Record record;
    record.SourceRoots = c.roots;
    const Record before = record;

    ASSERT_TRUE(Save(data_dir, record, kClock).has_value());
    EXPECT_EQ(record, before) << "the caller's record must stay as it was";
    EXPECT_EQ(MustRead(Path(data_dir)),
              "{\n"
              "  \"version\": 1,\n"
              "  \"consentedAt\": \"2026-01-02T10:00:00.5Z\",\n"
              "  \"sourceRoots\": " +
                  c.want_roots +
                  "\n"
                  "}\n");
    struct stat st {};
    ASSERT_EQ(::stat(Path(data_dir).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto loaded = Load(data_dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->Version, 1);
    EXPECT_EQ(loaded->ConsentedAt, kClock.Now());
    EXPECT_EQ(loaded->SourceRoots, c.want_loaded);
  }
}

TEST(ConsentRecordTest, SaveKeepsAGivenTimeAndVersionWrittenInUtc) {
  TempDir dir;
  Record record;
  record.Version = 2;
  // The same instant as 10:00:00Z, given as 05:00 at five hours behind UTC; the text must show the
  // UTC form.
  record.ConsentedAt = base::Time::Unix(1767348000).WithOffset(-5 * 3600);
  ASSERT_TRUE(Save(dir.path(), record, kClock).has_value());
  const std::string text = MustRead(Path(dir.path()));
  EXPECT_NE(text.find("\"version\": 2,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"consentedAt\": \"2026-01-02T10:00:00Z\""), std::string::npos) << text;
}

TEST(ConsentRecordTest, DamagedFilesAreErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_prefix;  // empty: the "invalid" error naming the file
  };
  const std::vector<Case> cases = {
      {"version 0", R"({"version":0,"consentedAt":"2026-01-02T10:00:00Z","sourceRoots":[]})", ""},
      {"negative version", R"({"version":-1,"consentedAt":"2026-01-02T10:00:00Z"})", ""},
      {"no version", R"({"consentedAt":"2026-01-02T10:00:00Z"})", ""},
      {"no consentedAt", R"({"version":1,"sourceRoots":["/r"]})", ""},
      {"zero consentedAt", R"({"version":1,"consentedAt":"0001-01-01T00:00:00Z"})", ""},
      {"not json", "{\"version\": 1,", "parse consent record: "},
      {"roots not a list",
       R"({"version":1,"consentedAt":"2026-01-02T10:00:00Z","sourceRoots":"/r"})",
       "parse consent record: "},
      {"not an object", "[1]", "parse consent record: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MustWrite(Path(dir.path()), c.text);
    auto loaded = Load(dir.path());
    ASSERT_FALSE(loaded.has_value());
    // A damaged file must not pass for a missing one, or callers would take it as plain absence of
    // consent.
    EXPECT_FALSE(base::Is(loaded.error(), ErrConsentNotRecorded));
    if (c.want_prefix.empty()) {
      EXPECT_EQ(loaded.error().message(), "invalid consent record at " + Path(dir.path()));
    } else {
      // Only the prefix is compared, as the rest of the message comes from the JSON parser.
      EXPECT_TRUE(loaded.error().message().starts_with(c.want_prefix)) << loaded.error().message();
    }
  }

  TempDir dir;
  // Makes a directory named consent.json. The path exists, so Load must report a read error and
  // not ErrConsentNotRecorded.
  ASSERT_TRUE(base::MkdirAll(Path(dir.path())).has_value());  // a directory in its place
  auto unreadable = Load(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("read consent record: "))
      << unreadable.error().message();
}

TEST(ConsentRecordTest, LoadReturnsAValidRecordAsStored) {
  TempDir dir;
  // 12:00 at +02:00 is 10:00Z, the Unix time expected below. The roots are unsorted and one has
  // blanks around it, which Load must leave alone, and the unknown "reviewer" key must not make it
  // fail.
  MustWrite(Path(dir.path()), R"({"version": 2, "consentedAt": "2026-01-02T12:00:00+02:00",
    "sourceRoots": ["/z", " /a "], "reviewer": "someone"})");
  auto loaded = Load(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Version, 2);
  EXPECT_EQ(loaded->ConsentedAt, base::Time::Unix(1767348000));
  EXPECT_EQ(loaded->SourceRoots, (std::vector<std::string>{"/z", " /a "}));
}

TEST(ConsentRecordTest, CoversOnlyTheExactRoot) {
  Record record;
  // " /spaced " is set directly, a form Save would have trimmed. Covers trims only its argument,
  // so "/spaced" is compared with the blanks still in the entry and does not match.
  record.SourceRoots = {"/home/u/.codex/sessions", " /spaced "};
  struct Case {
    std::string root;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/home/u/.codex/sessions", true},
      {"  /home/u/.codex/sessions\n", true},
      {"/home/u/.codex/sessions/2026", false},
      {"/home/u/.codex", false},
      {"/home/u/.codex/sessions/", false},
      {"/HOME/u/.codex/sessions", false},
      {"/spaced", false},  // stored entries are compared as stored
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("root \"" + c.root + "\"");
    EXPECT_EQ(record.Covers(c.root), c.want);
  }
}

TEST(ConsentRecordTest, FailedSaveReportsItsStepAndKeepsThePreviousRecord) {
  {
    SCOPED_TRACE("final name taken");
    TempDir dir;
    // Puts a non-empty directory where the record should go. The temporary file can still be
    // completed, but renaming a file over a directory fails, which is the commit step.
    ASSERT_TRUE(base::MkdirAll(base::filepath::Join(dir.path(), "consent.json/keep")).has_value());
    auto st = Save(dir.path(), Record{}, kClock);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("commit consent record: "))
        << st.error().message();
  }

  TempDir dir;
  Record first;
  first.SourceRoots = {"/first"};
  ASSERT_TRUE(Save(dir.path(), first, kClock).has_value());
  const std::string before = MustRead(Path(dir.path()));
  base::Status st;
  {
    // The guard is confined to this block so that the reads and the MustWrite after it run without
    // it; st is declared outside to keep the result.
    base::testing::NoFileGrowth full;
    st = Save(dir.path(), Record{}, kClock);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("write consent record: ")) << st.error().message();
  // The failed write carried an empty record, so unchanged text shows that "/first" was not
  // replaced.
  EXPECT_EQ(MustRead(Path(dir.path())), before);

  TempDir file_parent;
  const std::string not_a_dir = base::filepath::Join(file_parent.path(), "plain");
  // A regular file stands where the data directory should be, so Save stops at its first step,
  // before anything is encoded.
  MustWrite(not_a_dir, "x");
  auto blocked = Save(not_a_dir, Record{}, kClock);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("create data dir: "))
      << blocked.error().message();
}

}  // namespace
}  // namespace strovia::consent
