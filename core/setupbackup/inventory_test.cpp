/*
 * Checks the default selection and the inventory walk on real temporary directories. Each test
 * builds a small tree with files, links or a pipe, runs the function on it, and compares the kept
 * paths, the exclusions or the error. Together they pin down what is kept, what is listed as
 * excluded, and what makes the whole call fail.
 */
#include "core/setupbackup/inventory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/setupbackup/test_fs.h"

namespace strovia::setupbackup {
namespace {

using testing::Fifo;
using testing::Mkdir;
using testing::Put;
using testing::Symlink;
using testing::TempDir;

// Keeps the bundle's own order, so comparing with a list also checks that files are sorted by
// path.
std::vector<std::string> Paths(const Bundle& b) {
  std::vector<std::string> out;
  for (const File& f : b.Files) out.push_back(f.Path);
  return out;
}

TEST(DefaultSelectionTest, KeepsExistingCandidatesInOrder) {
  TempDir dir;
  Mkdir(dir, "skills");
  Put(dir, "CLAUDE.md", "x");
  EXPECT_EQ(DefaultSelection("claude", dir.path()),
            (std::vector<std::string>{"skills", "CLAUDE.md"}));

  // A link counts as an entry even when it leads nowhere; the walk excludes it later.
  Symlink(dir, "agents", dir / "missing");
  // This name is a candidate for "codex" and not for "claude", so the next result stays free of it
  // although the file exists.
  Put(dir, "config.toml", "x");
  EXPECT_EQ(DefaultSelection("claude", dir.path()),
            (std::vector<std::string>{"skills", "CLAUDE.md", "agents"}));
  EXPECT_EQ(DefaultSelection("codex", dir.path()),
            (std::vector<std::string>{"skills", "config.toml"}));
  // An unknown agent is no error here: it gets the candidates shared by all agents, of which only
  // "skills" exists.
  EXPECT_EQ(DefaultSelection("cursor", dir.path()), (std::vector<std::string>{"skills"}));
}

TEST(InventoryTest, GathersAllowedFilesAndExcludesTheRest) {
  TempDir outside;
  Put(outside, "secret.md", "outside");
  TempDir dir;
  Put(dir, "CLAUDE.md", "# rules\n");
  Put(dir, "settings.local.json", "{}");
  Put(dir, "skills/a/SKILL.md", "skill a");
  Put(dir, "skills/a/run.sh", "#!/bin/sh\n", 0755);
  Put(dir, "skills/a/.env.local", "KEY=1");
  Put(dir, "skills/logs/today.md", "log");
  // An empty, read-only file is still kept. Its mode becomes 0600 in the bundle, because owner
  // read and write are added.
  Put(dir, "skills/b/notes.md", "", 0400);
  Symlink(dir, "skills/b/link.md", outside / "secret.md");
  Symlink(dir, "skills/c", outside.path());
  // The name would be allowed, but a pipe is not a regular file. It has to be refused before it is
  // opened, since opening a pipe for reading normally blocks until a writer appears.
  Fifo(dir, "skills/b/pipe.md");
  Put(dir, "skills/b/caf\xe9.md", "not UTF-8");

  // "skills/a" is met again inside "skills", and "skills" is selected twice:
  // each path is taken or excluded once.
  auto got = Inventory(base::Context::Background(), "claude", dir.path(),
                       {"skills/a", "skills", "CLAUDE.md", "skills", "settings.local.json"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Version, 1);
  EXPECT_EQ(got->Agent, "claude");
  EXPECT_EQ(got->Warnings, (std::vector<std::string>{std::string(kStandardWarning)}));
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"CLAUDE.md", "skills/a/SKILL.md",
                                                   "skills/a/run.sh", "skills/b/notes.md"}));
  // This is the order of the walk, not a sort by path: "settings.local.json" comes last because it
  // is selected last, though it sorts before "skills".
  EXPECT_EQ(got->Excluded, (std::vector<Exclusion>{
                               {"skills/a/.env.local", "not supported setup data"},
                               {"skills/b/caf\xe9.md", "not supported setup data"},
                               {"skills/b/link.md", "symlink"},
                               {"skills/b/pipe.md", "not supported setup data"},
                               {"skills/c", "symlink"},
                               {"skills/logs", "not supported setup data"},
                               {"settings.local.json", "not supported setup data"},
                           }));
  for (const File& f : got->Files) {
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(f.Data.view(), testing::Read(dir, f.Path));
    EXPECT_EQ(f.Checksum, Hash(f.Data.view()));
    EXPECT_EQ(f.Size, static_cast<int64_t>(f.Data.view().size()));
    // The script had 0755, of which the execute bits 0111 are kept and joined with 0600, giving
    // 0711.
    EXPECT_EQ(f.Mode, f.Path == "skills/a/run.sh" ? 0711u : 0600u);
  }
  EXPECT_TRUE(Validate(*got));
}

// The two links are excluded when visited, while "skills/SKILL.md" is excluded because its parent
// is a link. The empty folder "commands" leaves no trace, neither a file nor an exclusion.
TEST(InventoryTest, SelectedPathThroughALinkIsExcludedUnread) {
  TempDir outside;
  Put(outside, "SKILL.md", "outside");
  TempDir dir;
  Symlink(dir, "skills", outside.path());
  Symlink(dir, "CLAUDE.md", outside / "SKILL.md");
  Mkdir(dir, "commands");
  auto got = Inventory(base::Context::Background(), "claude", dir.path(),
                       {"skills", "skills/SKILL.md", "CLAUDE.md", "commands"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Files.empty());
  EXPECT_EQ(got->Excluded,
            (std::vector<Exclusion>{
                {"skills", "symlink"}, {"skills/SKILL.md", "symlink"}, {"CLAUDE.md", "symlink"}}));
}

TEST(InventoryTest, RefusedSelectionsAndFailures) {
  TempDir dir;
  Put(dir, "config.toml", "x");
  Put(dir, "skills/a/SKILL.md", "x");
  Mkdir(dir, "AGENTS.md");  // a folder where a file belongs
  struct Case {
    std::string name;
    std::string agent;
    std::string setup_dir;
    std::vector<std::string> selected;
    std::string want;  // the start of the message
  };
  // In "parent path" and "missing selected path" a valid path comes first and is walked, yet the
  // call still fails as a whole and returns no partial bundle.
  const Case cases[] = {
      {"unknown agent", "cursor", dir.path(), {"skills"}, "unsupported agent"},
      {"nothing selected", "codex", dir.path(), {}, "select setup paths explicitly"},
      {"parent path", "codex", dir.path(), {"skills", "../x"}, "unsafe selected path"},
      {"absolute path", "codex", dir.path(), {"/etc"}, "unsafe selected path"},
      {"unclean path", "codex", dir.path(), {"skills/"}, "unsafe selected path"},
      {"missing selected path",
       "codex",
       dir.path(),
       {"config.toml", "plugins"},
       "lstat " + (dir / "plugins") + ": no such file or directory"},
      {"missing setup directory",
       "codex",
       dir / "nope",
       {"skills"},
       "open " + (dir / "nope") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Inventory(base::Context::Background(), c.agent, c.setup_dir, c.selected);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }

  // The folder exists, but nothing below "AGENTS.md" could be allowed, so it is excluded and the
  // call succeeds.
  auto folder = Inventory(base::Context::Background(), "codex", dir.path(), {"AGENTS.md"});
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->Excluded, (std::vector<Exclusion>{{"AGENTS.md", "not supported setup data"}}));
}

// The arguments are valid, so the cancellation is noticed at the first entry visited, before any
// file is read.
TEST(InventoryTest, CancelledContextStopsTheWalk) {
  TempDir dir;
  Put(dir, "skills/a/SKILL.md", "x");
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto got = Inventory(ctx, "codex", dir.path(), {"skills"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(base::ErrCanceled)) << got.error().message();
}

TEST(InventoryTest, MoreFilesThanABundleHoldsFails) {
  TempDir dir;
  Mkdir(dir, "skills");
  // The "<=" creates kMaxFiles + 1 files, 32769 in all, so the last one read is refused. The files
  // are empty and the visits, 32770 with the folder itself, stay below the entry limit, which
  // leaves the file count as the one limit that can fail.
  for (int64_t i = 0; i <= kMaxFiles; ++i) {
    ASSERT_TRUE(base::WriteFile(dir / fmt::format("skills/{}.md", i), ""));
  }
  auto got = Inventory(base::Context::Background(), "codex", dir.path(), {"skills"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrSetupSelectionExceedsLimits)) << got.error().message();
  EXPECT_EQ(got.error().message(),
            "setup selection exceeds limits (512 MiB encoded, 32768 files); select fewer setup "
            "categories");
}

}  // namespace
}  // namespace strovia::setupbackup
