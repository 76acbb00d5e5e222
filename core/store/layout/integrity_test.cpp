/*
 * Runs the archive's integrity check against real SQLite files in temporary directories and pins
 * down the verdicts callers act on. A whole archive, a damaged one and a file of junk go through
 * QuickCheckArchive, which must tell damage, an unfinished check and a failure to run apart.
 * Wording and error classification are tested on values built by hand, without a file.
 * ArchiveWatch is driven by a fake clock, so hours pass at once, while each check's own time limit
 * still runs on the steady clock.
 */
#include "core/store/layout/integrity.h"

#include <sqlite3.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/store/layout/integrity_testing.h"
#include "core/store/sqlite/store_testing.h"
#include "tests/support/clock.h"

namespace strovia::sqlite {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::DamagePage;
using testing::MakeArchiveWithRowPages;

TEST(QuickCheckArchive, SoundCutShortDamagedAndNoDatabase) {
  testing::TempDir dir;
  const std::string sound = dir.path() + "/sound.db";
  const std::string damaged = dir.path() + "/damaged.db";
  const std::string junk = dir.path() + "/junk.db";
  ASSERT_GT(MakeArchiveWithRowPages(sound), 0);
  const int64_t rows = MakeArchiveWithRowPages(damaged);
  DamagePage(damaged, rows);
  ASSERT_TRUE(base::WriteFile(junk, std::string(8192, 'z')));
  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();

  // The limit of 0 and the cancelled context both reach the progress handler, which interrupts
  // SQLite; that gives CutShort with no findings, hence not damaged. The junk file makes SQLite
  // return an error instead of rows, and RunQuickCheck turns that error into a finding.
  struct Case {
    const char* name;
    std::string file;
    base::Duration limit;
    base::Context ctx;
    bool damaged, cut_short;
  } cases[] = {
      {"a whole archive", sound, kQuickCheckLimit, base::Context::Background(), false, false},
      {"out of time at once", sound, 0, base::Context::Background(), false, true},
      {"the caller gone", sound, kQuickCheckLimit, cancelled, false, true},
      {"a page of junk in the rows", damaged, kQuickCheckLimit, base::Context::Background(), true,
       false},
      {"no database at all", junk, kQuickCheckLimit, base::Context::Background(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = QuickCheckArchive(c.file, c.limit, c.ctx);
    // Even the damaged files must give a result here: an error is kept for a check that could not
    // run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Damaged(), c.damaged) << got->Found();
    EXPECT_EQ(got->CutShort, c.cut_short);
    if (c.damaged) {
      // SQLite may head its first finding with a "*** " line; OneLine drops that line and turns
      // other newlines into spaces.
      EXPECT_THAT(got->Found(), ::testing::Not(HasSubstr("\n")));
      EXPECT_THAT(got->Found(), ::testing::Not(StartsWith("***")));
      EXPECT_THAT(DamageText(c.file, *got), StartsWith("archive damaged (" + c.file + ": "));
    }
  }
  auto missing = QuickCheckArchive(dir.path() + "/none/x.db");
  EXPECT_FALSE(missing) << "a check that cannot run is no verdict";
}

TEST(QuickCheckResult, FoundNamesTheFirstAndCountsTheRest) {
  EXPECT_EQ(QuickCheckResult{}.Found(), "");
  EXPECT_EQ(QuickCheckResult{.Problems = {"a"}}.Found(), "a");
  const QuickCheckResult three{.Problems = {"a", "b", "c"}};
  EXPECT_EQ(three.Found(), "a (and 2 more)");
}

TEST(IsCorruption, OnlyTheCodesOfADamagedFile) {
  // The code sits beneath a wrapping, as callers see it, so IsCorruption has to look through the
  // wrap. The last case carries SQLite's wording without a code and must not match.
  auto sqliteError = [](int code) {
    return base::Wrap(base::WithPayload("sqlite says", sql::SqliteError{code, code}),
                      "import file");
  };
  struct Case {
    const char* name;
    base::Error err;
    bool corruption;
  } cases[] = {
      {"damaged file", sqliteError(SQLITE_CORRUPT), true},
      {"not a database", sqliteError(SQLITE_NOTADB), true},
      {"busy", sqliteError(SQLITE_BUSY), false},
      {"disk full", sqliteError(SQLITE_FULL), false},
      {"no sqlite error", base::NewError("database disk image is malformed"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCorruption(c.err), c.corruption);
  }
}

// The schedule: a check at first, then none until it is due, sooner when
// suspect; damage, once found, is kept without further checks.
TEST(ArchiveWatch, ChecksAtStartOnScheduleAndWhenSuspect) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/a.db";
  const int64_t rows = MakeArchiveWithRowPages(file);
  testsupport::FakeClock clock;
  ArchiveWatch watch(file,
                     {.Every = base::kHour, .SuspectEvery = 5 * base::kMinute, .Clock = &clock});
  auto first = watch.Check(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "");

  DamagePage(file, rows);
  // Each `after` adds to the ones before, and a skipped check leaves last_ alone: the steps fall
  // 1, 2 and 6 minutes after the first check, and only 6 reaches the 5 minute spacing.
  struct Step {
    const char* name;
    base::Duration after;
    bool suspect;
    bool finds;
  } steps[] = {
      {"not yet due", base::kMinute, false, false},
      {"suspect too soon after the last", base::kMinute, true, false},
      {"suspect past its spacing", 4 * base::kMinute, true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.after);
    auto got = watch.Check(s.suspect);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(!got->empty(), s.finds) << *got;
    EXPECT_EQ(watch.Damage(), *got);
  }
  EXPECT_THAT(watch.Damage(), StartsWith("archive damaged (" + file + ": "));
  // Gone, the file could not be checked again: what was found stays.
  ASSERT_TRUE(base::Remove(file));
  // Two hours make a check due by either interval, so only the early return on known damage keeps
  // the missing file from being opened.
  clock.Advance(2 * base::kHour);
  auto kept = watch.Check(true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, watch.Damage());

  ArchiveWatch scheduled(file + ".2", {.Every = base::kHour, .Clock = &clock});
  const int64_t rows2 = MakeArchiveWithRowPages(file + ".2");
  ASSERT_EQ(*scheduled.Check(false), "");
  DamagePage(file + ".2", rows2);
  // 59 minutes is short of Every, so the fresh damage goes unseen; one more makes exactly 60,
  // which counts as due because the comparison is inclusive.
  clock.Advance(59 * base::kMinute);
  EXPECT_EQ(*scheduled.Check(false), "");
  clock.Advance(base::kMinute);
  EXPECT_THAT(*scheduled.Check(false), StartsWith("archive damaged ("));
}

}  // namespace
}  // namespace strovia::sqlite
