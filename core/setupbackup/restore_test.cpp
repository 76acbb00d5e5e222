/*
 * Runs Restore against real temporary directories and checks the reported statuses, the counters
 * and what is on disk afterwards. Most tests start from the same four-file bundle and arrange the
 * target so that particular files meet an obstacle. Tree lists a whole directory, which lets a
 * test show that nothing extra was created, neither in the target nor in a directory that a link
 * points to. The last test takes files through Inventory, Encode, Decode and Restore to compare
 * source and result.
 */
#include "core/setupbackup/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/json/json.h"
#include "core/setupbackup/inventory.h"
#include "core/setupbackup/test_fs.h"

namespace strovia::setupbackup {
namespace {

using testing::Fifo;
using testing::Mkdir;
using testing::PermBits;
using testing::Put;
using testing::Read;
using testing::Symlink;
using testing::TempDir;

// Checksum and size are taken before the data is moved into the entry, so the order of these lines
// matters. Changing it would describe a moved-from string instead of the contents.
File MakeRestoreFile(std::string path, std::string data, uint32_t mode = 0600) {
  File f;
  f.Path = std::move(path);
  f.Checksum = Hash(data);
  f.Size = static_cast<int64_t>(data.size());
  f.Mode = mode;
  f.Data = Bytes(std::move(data));
  return f;
}

// run.sh is listed before SKILL.md on purpose for the checks: Tree sorts by bytes and puts
// SKILL.md first, so the two orders differ and the results can be seen to follow the bundle. The
// mode 0711 gives one file execute bits to carry over.
Bundle ClaudeBundle() {
  Bundle b;
  b.Version = 1;
  b.Agent = "claude";
  b.Files = {MakeRestoreFile("CLAUDE.md", "# rules\n"),
             MakeRestoreFile("agents/reviewer.md", "review"),
             MakeRestoreFile("skills/a/run.sh", "#!/bin/sh\n", 0711),
             MakeRestoreFile("skills/a/SKILL.md", "skill a")};
  b.Warnings = {std::string(kStandardWarning)};
  return b;
}

// Pairs the bundle's paths with the expected statuses by position. The list must hold at least one
// status for each file, since the index is not checked.
std::vector<RestoreFile> Statuses(const Bundle& b, std::vector<std::string> statuses) {
  std::vector<RestoreFile> out;
  for (size_t i = 0; i < b.Files.size(); ++i) out.push_back({b.Files[i].Path, statuses[i]});
  return out;
}

// Every entry below dir, links not followed, sorted.
std::vector<std::string> Tree(const TempDir& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), dir.path()).string());
  }
  // An iteration error also ends the loop, so without this check a directory that could not be
  // read would pass for an empty one in the tests that expect no entries.
  EXPECT_FALSE(ec) << ec.message();
  std::sort(out.begin(), out.end());
  return out;
}

// The first run fills an empty target, and the second finds the same bytes and must write nothing.
// The exact tree listing would show a leftover temporary name, and the mode checks cover files
// with and without execute bits as well as created directories.
TEST(RestoreTest, NewFilesThenIdenticalOnTheSecondRun) {
  TempDir dir;
  const Bundle b = ClaudeBundle();
  RestoreOutcome first = Restore(base::Context::Background(), b, dir.path(), false);
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.result.Files, Statuses(b, {"new", "new", "new", "new"}));
  EXPECT_EQ(first.result.Restored, 4);
  EXPECT_EQ(first.result.Skipped, 0);
  EXPECT_EQ(first.result.Conflicts, 0);
  EXPECT_EQ(first.result.Warnings, (std::vector<std::string>{std::string(kStandardWarning)}));
  for (const File& f : b.Files) EXPECT_EQ(Read(dir, f.Path), f.Data.view()) << f.Path;
  EXPECT_EQ(PermBits(dir, "skills/a/run.sh"), 0711u);
  EXPECT_EQ(PermBits(dir, "CLAUDE.md"), 0600u);
  EXPECT_EQ(PermBits(dir, "skills/a"), 0700u);
  EXPECT_EQ(PermBits(dir, "skills"), 0700u);
  // No temporary file is left behind.
  EXPECT_EQ(Tree(dir),
            (std::vector<std::string>{"CLAUDE.md", "agents", "agents/reviewer.md", "skills",
                                      "skills/a", "skills/a/SKILL.md", "skills/a/run.sh"}));

  RestoreOutcome second = Restore(base::Context::Background(), b, dir.path(), false);
  ASSERT_TRUE(second.status) << second.status.error().message();
  EXPECT_EQ(second.result.Files, Statuses(b, {"identical", "identical", "identical", "identical"}));
  EXPECT_EQ(second.result.Restored, 0);
  EXPECT_EQ(second.result.Skipped, 4);
  EXPECT_EQ(second.result.Conflicts, 0);

  // Fixes the JSON field names and their order, which come from the JsonFields overloads, and
  // shows the zero counters being written out too.
  EXPECT_EQ(json::Marshal(second.result).value(),
            R"({"files":[{"path":"CLAUDE.md","status":"identical"},)"
            R"({"path":"agents/reviewer.md","status":"identical"},)"
            R"({"path":"skills/a/run.sh","status":"identical"},)"
            R"({"path":"skills/a/SKILL.md","status":"identical"}],)"
            R"("restored":0,"skipped":4,"conflicts":0,"warnings":[")" +
                std::string(kStandardWarning) + R"("]})");
}

// Puts a different obstacle in the way of each of the four files. Conflicts are results and not
// errors, so the status must stay successful while all four are counted and nothing is written.
TEST(RestoreTest, AnythingThatDiffersIsAConflictAndStaysUntouched) {
  TempDir outside;
  Put(outside, "reviewer.md", "outside", 0644);
  TempDir dir;
  Put(dir, "CLAUDE.md", "my own rules", 0644);  // different bytes
  // CheckParents stops at the prefix "agents", so the file behind the link is neither compared nor
  // changed.
  Symlink(dir, "agents", outside.path());       // a link as a parent
  // A directory passes the link check and is refused by the regular-file test in Classify.
  Mkdir(dir, "skills/a/run.sh");                // a directory at a file's path
  Fifo(dir, "skills/a/SKILL.md");               // never opened for reading
  const Bundle b = ClaudeBundle();

  RestoreOutcome out = Restore(base::Context::Background(), b, dir.path(), false);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result.Files, Statuses(b, {"conflict", "conflict", "conflict", "conflict"}));
  EXPECT_EQ(out.result.Conflicts, 4);
  EXPECT_EQ(out.result.Restored, 0);
  EXPECT_EQ(Read(dir, "CLAUDE.md"), "my own rules");
  EXPECT_EQ(PermBits(dir, "CLAUDE.md"), 0644u);
  EXPECT_EQ(Read(outside, "reviewer.md"), "outside");
  EXPECT_EQ(Tree(outside), (std::vector<std::string>{"reviewer.md"}));
}

// Each case restores a single file whose path is blocked by a link or by a file in a parent's
// place. The danger is taking such a path for "new", so each must end as a conflict with the
// outside directory unchanged.
TEST(RestoreTest, LinksAndFilesInTheWayOfNewFiles) {
  struct Case {
    std::string name;
    std::string path;  // of the one file in the bundle
    void (*arrange)(const TempDir& dir, const TempDir& outside);
  };
  const Case cases[] = {
      {"dangling link at the file's path", "CLAUDE.md",
       [](const TempDir& dir, const TempDir& outside) {
         // Following this link would give ENOENT and look like a free path. Lstat sees the link
         // itself.
         Symlink(dir, "CLAUDE.md", outside / "created-through-link");
       }},
      {"file where a parent directory belongs", "skills/a/SKILL.md",
       [](const TempDir& dir, const TempDir&) { Put(dir, "skills", "not a folder"); }},
      {"link to a folder as the parent", "skills/SKILL.md",
       [](const TempDir& dir, const TempDir& outside) { Symlink(dir, "skills", outside.path()); }},
      {"link to a folder as a grandparent", "skills/a/SKILL.md",
       [](const TempDir& dir, const TempDir& outside) {
         // The folder exists behind the link, so the parent path would resolve completely if links
         // were followed.
         Mkdir(outside, "a");
         Symlink(dir, "skills", outside.path());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, outside;
    c.arrange(dir, outside);
    // Taken after the arrangement, because the last case itself creates a folder outside.
    const std::vector<std::string> outside_before = Tree(outside);
    Bundle b = ClaudeBundle();
    b.Files = {MakeRestoreFile(c.path, "x")};
    RestoreOutcome out = Restore(base::Context::Background(), b, dir.path(), false);
    ASSERT_TRUE(out.status) << out.status.error().message();
    ASSERT_EQ(out.result.Files.size(), 1u);
    EXPECT_EQ(out.result.Files[0].Status, "conflict");
    EXPECT_EQ(out.result.Conflicts, 1);
    EXPECT_EQ(Tree(outside), outside_before);
  }
}

// One file matches, one differs and two are absent, so the dry run has to report all three
// statuses. Files that would be created are listed as "new" while Restored stays 0.
TEST(RestoreTest, DryRunWritesNothing) {
  TempDir dir;
  Put(dir, "CLAUDE.md", "# rules\n");
  Put(dir, "agents/reviewer.md", "changed");
  const Bundle b = ClaudeBundle();
  RestoreOutcome out = Restore(base::Context::Background(), b, dir.path(), true);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result.Files, Statuses(b, {"identical", "conflict", "new", "new"}));
  EXPECT_EQ(out.result.Restored, 0);
  EXPECT_EQ(out.result.Skipped, 1);
  EXPECT_EQ(out.result.Conflicts, 1);
  // The lookup itself must succeed and answer no; a failed lookup does not count as absence.
  auto skills = base::Exists(dir / "skills");
  EXPECT_TRUE(skills && !*skills);
}

// Covers three stops that come before the first write: a bundle that fails validation, a target
// that does not exist and a context that is already cancelled.
TEST(RestoreTest, RefusesBeforeWritingAnything) {
  TempDir dir;
  Bundle escaping = ClaudeBundle();
  // The bad entry comes last, after four good ones, so an empty tree shows that the whole bundle
  // is validated before any file is written.
  escaping.Files.push_back(MakeRestoreFile("skills/../../escaped.md", "x"));
  RestoreOutcome out = Restore(base::Context::Background(), escaping, dir.path(), false);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().SameAs(ErrUnsafeOrCorruptFile));
  EXPECT_TRUE(out.result.Files.empty());
  EXPECT_TRUE(Tree(dir).empty());

  RestoreOutcome missing =
      Restore(base::Context::Background(), ClaudeBundle(), dir / "nope", false);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(),
            "open " + (dir / "nope") + ": no such file or directory");

  // Validation and opening still succeed here; the check at the top of the loop stops the run
  // before the first file is classified.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  RestoreOutcome cancelled = Restore(ctx, ClaudeBundle(), dir.path(), false);
  ASSERT_FALSE(cancelled.status);
  EXPECT_TRUE(cancelled.status.error().SameAs(base::ErrCanceled));
  EXPECT_TRUE(cancelled.result.Files.empty());
  EXPECT_TRUE(Tree(dir).empty());
}

// The third file needs "skills/a", which cannot be created in a folder of mode 0500. The two files
// before it stay written and reported, and the failing file is not listed.
TEST(RestoreTest, StopsOnAFolderItCannotCreateAndKeepsWhatWasDone) {
  TempDir dir;
  Mkdir(dir, "skills");
  ASSERT_EQ(::chmod((dir / "skills").c_str(), 0500), 0);
  // A privileged user can write despite the mode, and the expected failure would not happen.
  if (::access((dir / "skills").c_str(), W_OK) == 0) GTEST_SKIP() << "running with privileges";
  RestoreOutcome out = Restore(base::Context::Background(), ClaudeBundle(), dir.path(), false);
  // Write permission returns before the assertions, since a failing ASSERT leaves the test at
  // once.
  ASSERT_EQ(::chmod((dir / "skills").c_str(), 0700), 0);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(base::Is(out.status.error(), base::ErrPermission)) << out.status.error().message();
  EXPECT_EQ(out.result.Files,
            (std::vector<RestoreFile>{{"CLAUDE.md", "new"}, {"agents/reviewer.md", "new"}}));
  EXPECT_EQ(out.result.Restored, 2);
}

TEST(RestoreTest, InventoryEncodeDecodeRestoreKeepsEveryByte) {
  TempDir src;
  Put(src, "config.toml", "model = \"x\"\n");
  // The length is given because the data contains a NUL byte: 1 + 3 + 2 = 6. The literal is split
  // since E is a hex digit and would otherwise become part of the \x7f escape.
  Put(src, "skills/tool/bin/run",
      std::string("\x7f"
                  "ELF\x00\x01",
                  6),
      0750);
  Put(src, "plugins/p/README.md", "");
  auto bundle = Inventory(base::Context::Background(), "codex", src.path(),
                          DefaultSelection("codex", src.path()));
  ASSERT_TRUE(bundle) << bundle.error().message();
  auto decoded = Decode(Encode(*bundle).value());
  ASSERT_TRUE(decoded) << decoded.error().message();

  TempDir dst;
  RestoreOutcome out = Restore(base::Context::Background(), *decoded, dst.path(), false);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result.Restored, 3);
  for (const char* path : {"config.toml", "skills/tool/bin/run", "plugins/p/README.md"}) {
    EXPECT_EQ(Read(dst, path), Read(src, path)) << path;
  }
  // 0750 keeps only its execute bits, 0110, and with 0600 added that makes 0710; the group's read
  // bit is dropped.
  EXPECT_EQ(PermBits(dst, "skills/tool/bin/run"), 0710u);
}

}  // namespace
}  // namespace strovia::setupbackup
