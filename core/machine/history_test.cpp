#include "core/machine/history.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "tests/support/clock.h"

namespace strovia::machine {
namespace {

using base::testing::TempDir;

const testsupport::FakeClock kHistoryClock(base::Time::Unix(1767348000, 0));

System HistorySystem(std::string host, uint8_t fill) {
  return System{.Hostname = [host] { return host; },
                .Clock = &kHistoryClock,
                .Random =
                    [fill](void* buffer, size_t size) {
                      std::memset(buffer, fill, size);
                      return base::Ok();
                    }};
}

// The shared id is given up once, whoever asks: the label stays, the host
// and time are today's, and the history names the id given up.
TEST(ReplaceSharedIDTest, GivesTheSharedIDUpOnce) {
  TempDir dir;
  Identity first = *LoadOrCreate(dir.path(), HistorySystem("old-host", 0x11));
  ASSERT_TRUE(Rename(dir.path(), "work laptop", HistorySystem("old-host", 0x11)));
  EXPECT_TRUE(History(dir.path())->empty());
  EXPECT_TRUE(FormerIDs(dir.path()).empty());

  auto replaced =
      ReplaceSharedID(dir.path(), first.ID, kReasonSharedID, HistorySystem("new-host", 0x22));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_NE(replaced->ID, first.ID);
  EXPECT_EQ(replaced->Label, "work laptop");
  EXPECT_EQ(replaced->Hostname, "new-host");
  EXPECT_EQ(*Load(Path(dir.path())), *replaced);

  // A second process that found out too keeps what the first took.
  auto again =
      ReplaceSharedID(dir.path(), first.ID, kReasonSharedID, HistorySystem("new-host", 0x33));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *replaced);

  auto history = History(dir.path());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0], (Replacement{.ID = first.ID,
                                        .ReplacedBy = replaced->ID,
                                        .ReplacedAt = kHistoryClock.Now().UTC(),
                                        .Reason = std::string(kReasonSharedID)}));
  EXPECT_EQ(FormerIDs(dir.path()), std::vector<std::string>{first.ID});
}

TEST(ReplaceSharedIDTest, ADamagedHistoryOrIdentityChangesNothing) {
  TempDir dir;
  Identity first = *LoadOrCreate(dir.path(), HistorySystem("h", 0x11));
  ASSERT_TRUE(base::WriteFile(base::filepath::Join(dir.path(), kHistoryFileName), "{"));
  auto refused = ReplaceSharedID(dir.path(), first.ID, kReasonSharedID, HistorySystem("h", 0x22));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("parse machine history"), std::string::npos);
  EXPECT_EQ(Load(Path(dir.path()))->ID, first.ID);
  EXPECT_TRUE(FormerIDs(dir.path()).empty());

  TempDir none;
  EXPECT_FALSE(ReplaceSharedID(none.path(), "machine_x", kReasonSharedID, HistorySystem("h", 1)));
}

// A second copy found is recorded once, for the id machine.json holds, and
// changes nothing of the identity; the sign-in that gives this copy an id of
// its own takes the id it registered, keeps the finding on record, and the
// finding no longer stands for the new id.
TEST(SecondCopyTest, FoundOnceAndSettledByAnIDOfItsOwn) {
  TempDir dir;
  const Identity first = *LoadOrCreate(dir.path(), HistorySystem("h", 0x11));
  EXPECT_FALSE(SecondCopyFound(dir.path(), first.ID).has_value());

  const base::Time found_at = base::Time::Unix(1767350000, 0);
  ASSERT_TRUE(RecordSecondCopy(dir.path(), first.ID, found_at));
  ASSERT_TRUE(RecordSecondCopy(dir.path(), first.ID, found_at.Add(base::kHour)));
  ASSERT_TRUE(RecordSecondCopy(dir.path(), "machine_someone_else", found_at));
  EXPECT_EQ(SecondCopyFound(dir.path(), first.ID),
            (SecondCopy{.ID = first.ID, .FoundAt = found_at}))
      << "the first finding stands";
  EXPECT_FALSE(SecondCopyFound(dir.path(), "machine_someone_else").has_value())
      << "a finding only for the id this copy holds";
  EXPECT_EQ(*Load(Path(dir.path())), first) << "never replaced by the finding";
  EXPECT_TRUE(History(dir.path())->empty());

  Identity own = *New(HistorySystem("h", 0x44));
  own.Label = "ignored: the label stays";
  auto taken = ReplaceSharedIDWith(dir.path(), first.ID, own, kReasonSharedID);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->ID, own.ID);
  EXPECT_EQ(taken->Label, first.Label);
  EXPECT_EQ(*Load(Path(dir.path())), *taken);
  EXPECT_FALSE(SecondCopyFound(dir.path(), first.ID).has_value());
  EXPECT_FALSE(SecondCopyFound(dir.path(), own.ID).has_value());
  EXPECT_EQ(FormerIDs(dir.path()), std::vector<std::string>{first.ID});
  auto text = base::ReadFile(base::filepath::Join(dir.path(), kHistoryFileName));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"second_copies\""), std::string::npos) << *text;

  // Unreadable files say nothing was found.
  ASSERT_TRUE(base::WriteFile(base::filepath::Join(dir.path(), kHistoryFileName), "{"));
  EXPECT_FALSE(SecondCopyFound(dir.path(), own.ID).has_value());
  EXPECT_FALSE(RecordSecondCopy(dir.path(), own.ID, found_at));
}

}  // namespace
}  // namespace strovia::machine
