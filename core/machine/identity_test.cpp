/*
 * Exercises the identity functions against temporary directories, with a fixed host name, clock
 * and random source so that ids and file bytes can be compared exactly. The tests move from id
 * generation and validation to creation, damaged files, renaming, loading and saving, and many
 * read the file back to see what a call left on disk. The last one forks processes that use the
 * real system sources and checks that they agree on the stored id.
 */
#include "core/machine/identity.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "tests/support/clock.h"

namespace strovia::machine {
namespace {

// The fake systems keep a pointer to this clock, so it has to live as long as the tests. Its half
// second shows that fractions survive into the JSON.
const testsupport::FakeClock kClock(base::Time::Unix(1767348000,
                                                     500000000));  // 2026-01-02T10:00:00.5Z

// The random source fills the whole buffer with one byte, so equal fills give equal ids and a test
// that needs a second id passes another fill. Host and fill are captured by value, which lets the
// System outlive the arguments.
System FakeSystem(std::string host, uint8_t fill = 0xff) {
  return System{
      .Hostname = [host] { return host; },
      .Clock = &kClock,
      .Random =
          [fill](void* buffer, size_t size) {
            std::memset(buffer, fill, size);
            return base::Ok();
          },
  };
}

using base::testing::MustRead;
using base::testing::TempDir;

// The version and variant bits must be forced whatever the random bytes are, hence all zeros, all
// ones and a mixed pattern. "machine_" takes 8 characters, so UUID positions 14 and 19 are found
// at 22 and 27, and the dashes at 8, 13, 18 and 23 move to 16, 21, 26 and 31.
TEST(RandomIDTest, HasTheVersionFourShape) {
  for (uint8_t fill : {0x00, 0xff, 0x5a}) {
    SCOPED_TRACE(static_cast<int>(fill));
    auto id = randomID(FakeSystem("h", fill));
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 44u);
    EXPECT_TRUE(id->starts_with("machine_"));
    EXPECT_EQ((*id)[22], '4');  // position 23 counting from 1
    // The top two bits of this byte are fixed to 10, which leaves 8, 9, a or b as its first digit:
    // 0x5a becomes 0x9a, so the digit is 9.
    EXPECT_NE(std::string("89ab").find((*id)[27]), std::string::npos) << *id;
    for (size_t dash : {16u, 21u, 26u, 31u}) EXPECT_EQ((*id)[dash], '-') << *id;
  }
  // With constant input only the forced bits stand out: zeros give 4000 and 8000, ones give 4fff
  // and bfff.
  EXPECT_EQ(*randomID(FakeSystem("h", 0x00)), "machine_00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(*randomID(FakeSystem("h", 0xff)), "machine_ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// The source's own message must be kept behind the prefix, so the cause stays readable to the
// caller.
TEST(RandomIDTest, RandomSourceFailure) {
  System sys = FakeSystem("h");
  sys.Random = [](void*, size_t) -> base::Status {
    return base::Fail(base::NewError("no entropy"));
  };
  auto id = randomID(sys);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "generate machine id: no entropy");
}

// Runs on the default System; the fake one could not show that two calls differ.
TEST(RandomIDTest, SystemSourceGivesDistinctIDs) {
  auto a = randomID();
  auto b = randomID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)[22], '4');
}

// Host name and label are trimmed alike, but only the label has a fallback: a blank host gives
// "local-machine" while Hostname stays empty.
TEST(NewTest, LabelFromTrimmedHostName) {
  struct Case {
    std::string host, label, hostname;
  } cases[] = {
      {"devbox", "devbox", "devbox"},
      {"  devbox\n", "devbox", "devbox"},
      {"", "local-machine", ""},
      {"   ", "local-machine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto id = New(FakeSystem(c.host));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->Label, c.label);
    EXPECT_EQ(id->Hostname, c.hostname);
    EXPECT_EQ(id->CreatedAt, kClock.Now());
    // Offset 0 pins the creation time to UTC, which the comparison above is not relied on to show.
    EXPECT_EQ(id->CreatedAt.Offset(), 0);
  }
}

// Several cases break more than one rule to pin the order. The blank id also has an empty label
// and a zero time, and the 121-byte label has a zero time, yet just the first error is expected.
// One blank plus 120 letters is 121 bytes and fails, so the length counts the untrimmed label.
TEST(ValidateTest, FirstFailingRuleWins) {
  const Identity good{"machine_x", "label", "", kClock.Now()};
  struct Case {
    const char* name;
    Identity identity;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"good", good, nullptr},
      {"blank id", {" ", "", "", {}}, "machine id is required"},
      {"blank label", {"machine_x", " \t", "", {}}, "machine label is required"},
      {"label 120 bytes", {"machine_x", std::string(120, 'a'), "", kClock.Now()}, nullptr},
      {"label 121 bytes",
       {"machine_x", std::string(121, 'a'), "", {}},
       "machine label must be 120 characters or fewer"},
      {"label counted with blanks",
       {"machine_x", " " + std::string(120, 'a'), "", kClock.Now()},
       "machine label must be 120 characters or fewer"},
      {"zero time", {"machine_x", "label", "", {}}, "machine created_at is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.identity.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(LoadOrCreateTest, CreatesPrivateFileAndKeepsIt) {
  TempDir tmp;
  // Neither "data" nor "nested" exists yet, so creation has to make both levels.
  const std::string dir = tmp.path() + "/data/nested";
  auto first = LoadOrCreate(dir, FakeSystem("devbox", 0x11));
  ASSERT_TRUE(first.has_value()) << first.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(Path(dir).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The text is compared byte for byte, which pins key order, indentation and the final line feed.
  // Fill 0x11 shows the forced bits again: 0x11 becomes 0x41 in the version byte and 0x91 in the
  // variant byte.
  EXPECT_EQ(MustRead(Path(dir)),
            "{\n"
            "  \"id\": \"machine_11111111-1111-4111-9111-111111111111\",\n"
            "  \"label\": \"devbox\",\n"
            "  \"hostname\": \"devbox\",\n"
            "  \"created_at\": \"2026-01-02T10:00:00.5Z\"\n"
            "}\n");

  // A second call (with another random source) finds the stored identity.
  auto second = LoadOrCreate(dir, FakeSystem("other", 0x22));
  ASSERT_TRUE(second.has_value());
  // Equality covers all four fields, so a regenerated id or a label taken from "other" would fail
  // here.
  EXPECT_EQ(*second, *first);
  // No temporary files are left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"machine.json"});
}

// An empty file counts as damaged, not as missing. "{}" does parse, and its absent keys leave
// empty fields that validation then rejects, so its error has no parse prefix.
TEST(LoadOrCreateTest, DamagedOrInvalidFileIsNeverReplaced) {
  struct Case {
    const char* content;
    const char* error_prefix;
  } cases[] = {
      {"{}", "machine id is required"},
      {"not json", "parse machine identity:"},
      {"", "parse machine identity:"},
      {"{\"id\": 5}", "parse machine identity:"},
      {"{\"id\":\"machine_a\",\"label\":\"l\",\"hostname\":\"\"}",
       "machine created_at is required"},
      {"{\"id\":\"machine_a\",\"label\":\"  \",\"created_at\":\"2026-01-02T10:00:00Z\"}",
       "machine label is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    ASSERT_TRUE(base::WriteFile(Path(tmp.path()), c.content).has_value());
    auto id = LoadOrCreate(tmp.path(), FakeSystem("devbox"));
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().message().starts_with(c.error_prefix)) << id.error().message();
    // The bytes must be as written, since replacing them would lose the old id for good.
    EXPECT_EQ(MustRead(Path(tmp.path())), c.content);
  }
}

// The host name becomes the label, so 121 bytes exceed the limit of 120 and validation stops the
// creation before a file appears.
TEST(LoadOrCreateTest, LongHostNameFailsAndWritesNothing) {
  TempDir tmp;
  auto id = LoadOrCreate(tmp.path(), FakeSystem(std::string(121, 'h')));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "machine label must be 120 characters or fewer");
  EXPECT_FALSE(*base::Exists(Path(tmp.path())));
}

TEST(LoadOrCreateTest, ExtraKeysIgnoredAndDroppedOnRename) {
  TempDir tmp;
  // The +02:00 offset is deliberate input: the rewritten file must keep it and not turn the time
  // into UTC.
  ASSERT_TRUE(base::WriteFile(Path(tmp.path()),
                              "{\"id\":\"machine_a\",\"label\":\"old\",\"hostname\":\"h\","
                              "\"created_at\":\"2026-01-02T10:00:00+02:00\",\"extra\":[1,2]}")
                  .has_value());
  auto loaded = LoadOrCreate(tmp.path(), FakeSystem("devbox"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Label, "old");

  auto renamed = Rename(tmp.path(), "  new name ", FakeSystem("devbox"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(renamed->Label, "new name");
  EXPECT_EQ(renamed->ID, "machine_a");
  EXPECT_EQ(renamed->Hostname, "h");
  // Rename writes the file from the Identity fields alone, so "extra" is gone while the id and
  // host name come from the file, not from the fake host "devbox".
  EXPECT_EQ(MustRead(Path(tmp.path())),
            "{\n  \"id\": \"machine_a\",\n  \"label\": \"new name\",\n  \"hostname\": \"h\",\n"
            "  \"created_at\": \"2026-01-02T10:00:00+02:00\"\n}\n");
}

TEST(RenameTest, LabelRules) {
  struct Case {
    std::string label;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"   ", "machine label is required"},
      {std::string(121, 'x'), "machine label must be 120 characters or fewer"},
      {std::string(120, 'x'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.size());
    TempDir tmp;
    auto created = LoadOrCreate(tmp.path(), FakeSystem("devbox"));
    ASSERT_TRUE(created.has_value());
    // Snapshot for the rejected labels, after which the file must be unchanged.
    const std::string before = MustRead(Path(tmp.path()));
    auto renamed = Rename(tmp.path(), c.label, FakeSystem("devbox"));
    if (c.error != nullptr) {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error().message(), c.error);
      EXPECT_EQ(MustRead(Path(tmp.path())), before);
    } else {
      ASSERT_TRUE(renamed.has_value());
      EXPECT_EQ(Load(Path(tmp.path()))->Label, c.label);
    }
  }
}

// The identity is first created from the host, then relabelled, so "devbox" survives in Hostname
// only.
TEST(RenameTest, CreatesIdentityWhenMissing) {
  TempDir tmp;
  auto renamed = Rename(tmp.path(), "laptop", FakeSystem("devbox"));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->Label, "laptop");
  EXPECT_EQ(renamed->Hostname, "devbox");
  EXPECT_EQ(*Load(Path(tmp.path())), *renamed);
}

// Callers tell a missing file from a damaged one by this error, so it must remain recognisable
// through any wrapping.
TEST(LoadTest, MissingFileStaysRecognisable) {
  TempDir tmp;
  auto id = Load(Path(tmp.path()));
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(base::Is(id.error(), base::ErrNotExist));
}

// Validation comes before any disk work: not even the parent directory may be made.
TEST(SaveTest, InvalidIdentityWritesNothing) {
  TempDir tmp;
  auto st = Save(Path(tmp.path() + "/sub"), Identity{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "machine id is required");
  EXPECT_FALSE(*base::Exists(tmp.path() + "/sub"));
}

// Many processes racing to create the identity all end up with the one the
// file holds.
TEST(LoadOrCreateTest, ConcurrentCreatorsAgree) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/race";
  constexpr int kProcs = 8;
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcs; ++i) {
    // One pipe per child carries its id back. The parent closes its write end before the next
    // fork, so later children do not inherit it and the read loop meets end of file once this
    // child exits.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The real random source would give each child a different id, so equal answers can only
      // come from the shared file.
      auto id = LoadOrCreate(dir);
      // A failure is sent as text too, so it shows up in the final comparison as a mismatch.
      std::string line = id ? id->ID : "error: " + id.error().message();
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::vector<std::string> ids;
  for (auto [pid, fd] : children) {
    std::string got;
    char buf[128];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ids.push_back(got);
  }
  auto stored = Load(Path(dir));
  ASSERT_TRUE(stored.has_value());
  for (const auto& id : ids) EXPECT_EQ(id, stored->ID);
}

}  // namespace
}  // namespace strovia::machine
