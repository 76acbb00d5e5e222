/*
 * Exercises the policy functions against real files in temporary directories. Most tests write or
 * save a policy, then check the returned value, the exact error text or the bytes on disk. Error
 * texts are compared because their prefixes tell which step failed: read, parse, validate, write
 * or commit. One test installs a process-wide write fault, which has to be removed before anything
 * can leave the test early.
 */
#include "core/storageopt/policy.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"

namespace strovia::storageopt {
namespace {

using base::testing::MustRead;
using base::testing::MustWrite;
using base::testing::TempDir;

// Comparing with DefaultPolicy alone would still pass if its values changed, so version, enabled
// and keep days are also checked as literals.
TEST(PolicyTest, MissingFileIsTheDisabledDefaultAndIsNotWritten) {
  TempDir dir;
  auto p = LoadPolicy(dir.path());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, DefaultPolicy());
  EXPECT_EQ(p->Version, 1);
  EXPECT_FALSE(p->Enabled);
  EXPECT_EQ(p->KeepDays, 30);
  EXPECT_FALSE(*base::Exists(PolicyPath(dir.path())));
}

// An absent keepDays leaves the field at its initial 0, so it breaks the same rule as a written 0.
// The two offset cases take different routes to one message: +02:00 fails in ValidatePolicy, while
// +00:00 passes there and is caught from the raw text.
TEST(PolicyTest, InvalidFilesNameThePathAndTheRule) {
  struct Case {
    const char* name;
    const char* text;
    const char* rule;
  } cases[] = {
      {"keep days 0", R"({"version":1,"enabled":true,"keepDays":0})",
       "keep days must be between 1 and 36500"},
      {"keep days absent", R"({"version":1,"enabled":true})",
       "keep days must be between 1 and 36500"},
      {"keep days too many", R"({"version":1,"keepDays":36501})",
       "keep days must be between 1 and 36500"},
      {"version 2", R"({"version":2,"keepDays":30})", "unsupported version 2"},
      {"two-hour offset", R"({"version":1,"keepDays":30,"updatedAt":"2026-01-02T12:00:00+02:00"})",
       "updated time must use UTC"},
      {"zero offset", R"({"version":1,"keepDays":30,"updatedAt":"2026-01-02T10:00:00+00:00"})",
       "updated time must use UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MustWrite(PolicyPath(dir.path()), c.text);
    auto p = LoadPolicy(dir.path());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(),
              "invalid storage optimization policy at " + PolicyPath(dir.path()) + ": " + c.rule);
  }
}

// Counterpart of the zero-offset case above: 10:00:00Z on 2026-01-02 is Unix second 1767348000 and
// loads. The +05:00 in enabledAt is accepted because only updatedAt must be in UTC, and the year 1
// disabledAt reads back as unset.
TEST(PolicyTest, TheSameInstantWithZIsValidAndUnknownKeysAreIgnored) {
  TempDir dir;
  MustWrite(
      PolicyPath(dir.path()),
      R"({"version":1,"enabled":true,"keepDays":7,"updatedAt":"2026-01-02T10:00:00Z",)"
      R"("enabledAt":"2026-01-01T00:00:00+05:00","disabledAt":"0001-01-01T00:00:00Z","extra":1})");
  auto p = LoadPolicy(dir.path());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->Enabled);
  EXPECT_EQ(p->KeepDays, 7);
  EXPECT_EQ(p->UpdatedAt, base::Time::Unix(1767348000));
  EXPECT_FALSE(p->EnabledAt.IsZero());
  EXPECT_TRUE(p->DisabledAt.IsZero());
}

TEST(PolicyTest, UnreadableAndUnparsableFilesFail) {
  TempDir dir;
  MustWrite(PolicyPath(dir.path()), "{not json");
  auto p = LoadPolicy(dir.path());
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().message().starts_with("parse storage optimization policy: "))
      << p.error().message();

  // A directory at the policy's path exists but cannot be read as a file, so the load must fail
  // instead of returning the default policy.
  TempDir other;
  ASSERT_TRUE(base::MkdirAll(PolicyPath(other.path())).has_value());  // a directory in its place
  p = LoadPolicy(other.path());
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().message().starts_with("read storage optimization policy: "))
      << p.error().message();
}

// Follows one policy through enable, disable and enable again, an hour apart: t1 is 10:00:00.5Z,
// t2 is 11:00:00.5Z and t3 is 12:00:00.5Z given at +02:00. EnabledAt must stay t1 throughout.
TEST(PolicyTest, EnablingWritesTheSixKeysAndKeepsTheFirstEnableTime) {
  TempDir dir;
  const base::Time t1 = base::Time::Unix(1767348000, 500000000);  // 2026-01-02T10:00:00.5Z
  auto on = ConfigurePolicy(dir.path(), DefaultPolicy(), true, 0, t1);
  ASSERT_TRUE(on.has_value()) << on.error().message();
  EXPECT_EQ(on->KeepDays, 30);
  EXPECT_EQ(on->EnabledAt, t1);
  EXPECT_EQ(on->UpdatedAt, t1);
  // The whole text is compared, so key order, indentation, the half second, the form of an unset
  // time and the final line feed are all fixed by this check.
  EXPECT_EQ(MustRead(PolicyPath(dir.path())),
            "{\n"
            "  \"version\": 1,\n"
            "  \"enabled\": true,\n"
            "  \"keepDays\": 30,\n"
            "  \"updatedAt\": \"2026-01-02T10:00:00.5Z\",\n"
            "  \"enabledAt\": \"2026-01-02T10:00:00.5Z\",\n"
            "  \"disabledAt\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(PolicyPath(dir.path()).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const base::Time t2 = t1.Add(base::kHour);
  auto off = ConfigurePolicy(dir.path(), *on, false, 12, t2);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->EnabledAt, t1);
  EXPECT_EQ(off->DisabledAt, t2);

  // A time given with an offset is stored in UTC, so the file stays valid.
  const base::Time t3 = t2.Add(base::kHour).WithOffset(2 * 3600);
  // Starting from the loaded policy shows that the first enable time survives the trip through the
  // file, not just in memory.
  auto again = ConfigurePolicy(dir.path(), *LoadPolicy(dir.path()), true, 12, t3);
  ASSERT_TRUE(again.has_value());
  auto loaded = LoadPolicy(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, *again);
  EXPECT_EQ(loaded->EnabledAt, t1);
  EXPECT_TRUE(loaded->DisabledAt.IsZero());
  EXPECT_EQ(loaded->UpdatedAt, t3);
  EXPECT_EQ(loaded->KeepDays, 12);
}

// 36501 is one day past the upper bound. The second half calls SavePolicy directly, since
// ConfigurePolicy sets the version itself, and uses version 2 because a 0 would be replaced by 1
// and pass.
TEST(PolicyTest, AnInvalidWindowWritesNothing) {
  TempDir dir;
  auto p = ConfigurePolicy(dir.path(), DefaultPolicy(), true, 36501, base::Time::Unix(1767348000));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "keep days must be between 1 and 36500");
  EXPECT_FALSE(*base::Exists(PolicyPath(dir.path())));

  // A save that fails validation leaves the previous file as it was.
  ASSERT_TRUE(ConfigurePolicy(dir.path(), DefaultPolicy(), false, 5, base::Time::Unix(1767348000)));
  const std::string before = MustRead(PolicyPath(dir.path()));
  Policy bad = DefaultPolicy();
  bad.Version = 2;
  auto st = SavePolicy(dir.path(), bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unsupported version 2");
  EXPECT_EQ(MustRead(PolicyPath(dir.path())), before);
}

TEST(PolicyTest, WriteAndCommitFailuresAreToldApartByTheirStep) {
  TempDir dir;
  const std::string path = PolicyPath(dir.path());
  struct Case {
    const char* name;
    // Makes the save fail; returns what undoes it.
    std::function<std::function<void()>()> arrange;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"the temporary file cannot be written (it has a name of its own)",
       [&] {
         // The fault applies only to the policy's own path. Its error names a temporary file with
         // a random-looking middle part, so the write step must be recognised without relying on
         // that name.
         base::SetAtomicWriteFaultForTesting([&](std::string_view target) -> base::Status {
           if (target != path) return base::Ok();
           return base::Fail(base::ErrnoError("write", path + ".5f3a9c.tmp", ENOSPC));
         });
         return std::function<void()>([] { base::SetAtomicWriteFaultForTesting(nullptr); });
       },
       "write storage optimization policy: "},
      {"the rename over the policy fails",
       [&] {
         // A file cannot be renamed over a directory, so the temporary file is completed and the
         // failure comes at the commit.
         EXPECT_TRUE(base::MkdirAll(path + "/occupied").has_value());
         return std::function<void()>([&] { EXPECT_TRUE(base::RemoveAll(path).has_value()); });
       },
       "commit storage optimization policy: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto undo = c.arrange();
    auto st = SavePolicy(dir.path(), DefaultPolicy());
    // Undone before the assertions, because a failing ASSERT returns at once and would leave the
    // fault or the directory in place.
    undo();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
  }
}

}  // namespace
}  // namespace strovia::storageopt
