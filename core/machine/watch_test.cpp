#include "core/machine/watch.h"

#include <string>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/machine/history.h"

namespace strovia::machine {
namespace {

using base::testing::TempDir;

// An id replaced here or by another process is told once; a rename, a file
// written again with the same id, or one that cannot be read tells nothing.
TEST(WatchTest, TellsEachNewIDOnce) {
  TempDir dir;
  const Identity first = *LoadOrCreate(dir.path());
  Watch watch(dir.path(), first.ID);
  EXPECT_FALSE(watch.Changed());
  EXPECT_FALSE(watch.Changed());

  ASSERT_TRUE(Rename(dir.path(), "work laptop"));
  EXPECT_FALSE(watch.Changed());

  auto second = ReplaceSharedID(dir.path(), first.ID, kReasonSharedID);
  ASSERT_TRUE(second) << second.error().message();
  auto told = watch.Changed();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, *second);
  EXPECT_EQ(watch.id(), second->ID);
  EXPECT_FALSE(watch.Changed());

  ASSERT_TRUE(base::WriteFile(Path(dir.path()), "{"));
  EXPECT_FALSE(watch.Changed());
  ASSERT_TRUE(Save(Path(dir.path()), *second));
  EXPECT_FALSE(watch.Changed());
  ASSERT_TRUE(base::Remove(Path(dir.path())));
  EXPECT_FALSE(watch.Changed());
  EXPECT_EQ(watch.id(), second->ID);
}

// A watch made with an id the file no longer holds tells it at its first
// look.
TEST(WatchTest, AnIDChangedBeforeTheWatchWasMadeIsTold) {
  TempDir dir;
  const Identity first = *LoadOrCreate(dir.path());
  Watch watch(dir.path(), "machine_started_with");
  auto told = watch.Changed();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->ID, first.ID);
}

}  // namespace
}  // namespace strovia::machine
