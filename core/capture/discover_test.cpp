/*
 * Checks discovery from the file rules up to whole passes over real directory trees. Most tests
 * write files below a temporary directory, run DiscoverFiles or Discover, and compare compact text
 * rows made by listed and skipped, which carry an error in place of the rows if the pass failed.
 * Because results are sorted by type and path, the tests can pick single files by index. The later
 * cases cover the layouts agents use, bad entries and roots, overlapping roots and a cancelled
 * context.
 */
#include "core/capture/discover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/capture/capture_testing.h"
#include "core/capture/watermark.h"

namespace strovia::capture {
namespace {

using ::testing::ElementsAre;
using testing::ScopedEnv;
using testing::TempDir;

// Goes through the variant that drops skipped entries; tests that look at the reports call
// Discover themselves.
base::Result<std::vector<SourceFile>> discover(const std::vector<SourceConfig>& configs) {
  return DiscoverFiles(base::Context::Background(), configs);
}

// "type path-relative-to-base" per file, for compact expectations.
std::vector<std::string> listed(const std::vector<SourceFile>& files, const std::string& base) {
  std::vector<std::string> out;
  for (const SourceFile& f : files) {
    // Cuts the base and its slash, hence the + 1. A path outside the base stays whole, so a stray
    // result shows up in full.
    std::string path = f.Path.starts_with(base + "/") ? f.Path.substr(base.size() + 1) : f.Path;
    out.push_back(f.SourceType + " " + path);
  }
  return out;
}

// A failed pass becomes a single "error: ..." row, so the matcher prints the reason instead of the
// test reading a result that is not there.
std::vector<std::string> listed(const base::Result<std::vector<SourceFile>>& files,
                                const std::string& base) {
  if (!files) return {"error: " + files.error().message()};
  return listed(*files, base);
}

// The default hint "h" and machine "m" reach the results unchanged; some expectations below rely
// on that "h".
SourceConfig cfg(std::string type, std::string root, std::string name = "", std::string hint = "h",
                 std::string machine = "m") {
  return {std::move(type), std::move(root), std::move(name), std::move(hint), std::move(machine)};
}

TEST(SupportedSourceFile, ByTypeExtensionAndName) {
  struct Case {
    const char* type;
    const char* path;
    bool want;
  };
  // The paths need not exist, for the answer comes from type, path and root. The root is "/r"
  // throughout, so rows under "/h" show that memory files are recognized by the directories in the
  // path itself. The rule belongs to the type: a codex memory file is nothing to pi. For opencode
  // a hyphen may follow the base name, but an underscore may not.
  const Case cases[] = {
      {"codex", "/r/a.jsonl", true},
      {"codex", "/r/a.JSONL", true},
      {"codex", "/r/a.json", false},
      {"codex", "/r/notes.md", false},
      {"codex", "/h/.codex/memories/x/notes.md", true},
      {"codex", "/h/.codex-profiles/w/memories/n.md", true},
      {"claude_code", "/h/.claude/projects/p/memory/m.md", true},
      {"claude_code", "/h/.claude/projects/p/m.md", false},
      {"claude_code", "/h/.claude-profiles/w/projects/p/memory/m.md", true},
      {"pi", "/h/.codex/memories/n.md", false},
      {"cursor", "/r/c.json", true},
      {"cline", "/r/s.messages.json", true},
      {"cline", "/r/t/API_Conversation_History.json", true},
      {"cline", "/r/t/taskHistory.json", false},
      {"cline", "/r/t/task_metadata.json", false},
      {"cline", "/r/x.jsonl", true},
      {"opencode", "/r/x.jsonl", false},
      {"opencode", "/S/storage/session/p/s.json", true},
      {"opencode", "/S/storage/message/s/m.json", false},
      {"opencode", "/r/opencode.db", true},
      {"opencode", "/r/OpenCode-dev.DB", true},
      {"opencode", "/r/opencode_x.db", false},
      {"t3_code", "/r/state.sqlite", true},
      {"t3_code", "/r/state.db", false},
      {"t3_code", "/r/a.jsonl", true},
      {"hermes", "/r/state.db", true},
      {"hermes", "/r/other.db", false},
      {"conductor", "/r/conductor.db", true},
      {"conductor", "/r/state.db", false},
      {"import", "/r/a.jsonl", true},
      {"import", "/r/a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.path);
    EXPECT_EQ(internal::supportedSourceFile(c.type, c.path, "/r"), c.want);
  }
  // A codex root named memories takes every Markdown file below it.
  EXPECT_TRUE(internal::isNativeMemoryPath("codex", "/x/MEMORIES/a/b.md", "/x/MEMORIES/"));
  // With the root one level higher, a directory that is merely called memories is not enough.
  EXPECT_FALSE(internal::isNativeMemoryPath("codex", "/x/memories/b.md", "/x"));
}

TEST(SourcePathWithinRoot, Cases) {
  // Fixed so that "~/x/y" becomes "/home/u/x/y" and can be compared with roots written out in
  // full, and the other way round.
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  // Covers the near misses: a sibling with the same prefix, a parent tested against its child, and
  // an absolute path against a relative root. "/a/b/" as the root checks that cleaning removes the
  // final slash.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b/", true},    {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"~/x/y", "/home/u/x", true}, {"/home/u/x/y", "~/x", true},
      {"a/b", "a", true},       {"/a/b", "a", false},         {"/a/./b/../c", "/a/c", true},
      {"/anything", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(internal::sourcePathWithinRoot(c.path, c.root), c.want);
  }
}

// Uses codex as an agent whose layout is a plain walk, with entries that must be left out placed
// beside those that must be found.
TEST(DiscoverFiles, GenericWalk) {
  TempDir dir;
  const std::string root = dir.Mkdir("codex");
  dir.Write("codex/2026/01/b.jsonl", "{}");
  dir.Write("codex/2026/01/a.jsonl", "{}");
  dir.Write("codex/.git/objects/c.jsonl", "{}");
  dir.Write("codex/sub/.git", "a file named .git is just a file");
  dir.Write("codex/notes.md", "#");
  dir.Write("codex/x.json", "{}");
  // Lies outside the root and is longer than the other transcripts, so the watermark comparison
  // below can tell the link's target from them.
  dir.Write("target.jsonl", "{\"x\":1}");
  dir.Symlink(dir.Path("target.jsonl"), "codex/link.jsonl");
  // If the walk followed this, a.jsonl and b.jsonl would turn up a second time below
  // codex/dirlink.
  dir.Symlink(dir.Path("codex/2026"), "codex/dirlink");
  dir.Write("memories/m.md", "#");
  dir.Write("file-root.jsonl", "{}");

  // The first config has a trailing slash and a padded name to be tidied. The absent root, the
  // plain file, the empty type and the blank root must add nothing and cause no error; codex has
  // no database, so a file cannot be its root.
  auto got = discover({cfg("codex", root + "/", " Main ", "acct", "mach"),
                       cfg("codex", dir.Path("missing")), cfg("codex", dir.Path("file-root.jsonl")),
                       cfg("codex", dir.Path("memories")), cfg("", root), cfg("pi", "  ")});
  EXPECT_THAT(listed(got, dir.path()),
              ElementsAre("codex codex/2026/01/a.jsonl", "codex codex/2026/01/b.jsonl",
                          "codex codex/link.jsonl", "codex memories/m.md"));
  ASSERT_TRUE(got.has_value());
  // Index 2 because "2026" sorts before "link.jsonl" in byte order.
  const SourceFile& link = (*got)[2];
  // The watermark must be that of the target, while Path keeps the link's own name.
  EXPECT_EQ(link.Watermark, internal::fileWatermark(dir.Path("target.jsonl")).value_or("?"));
  EXPECT_EQ(link.SourceName, "Main");
  EXPECT_EQ(link.AccountHint, "acct");
  EXPECT_EQ(link.MachineID, "mach");
  // This file lies outside the first root, so the name "Main" must not reach it; its own config
  // has none.
  EXPECT_EQ((*got)[3].SourceName, "");
}

// "type path: error" per skipped entry.
std::vector<std::string> skipped(const base::Result<Discovery>& found) {
  std::vector<std::string> out;
  // Keeps a failed pass visible as one row, as listed does.
  if (!found) {
    out.push_back("error: " + found.error().message());
    return out;
  }
  for (const SkippedEntry& e : found->Skipped)
    out.push_back(e.SourceType + " " + e.Path + ": " + e.Err.message());
  return out;
}

TEST(Discover, ABadEntryIsPassedOverAndTheRestListed) {
  TempDir dir;
  const std::string root = dir.Mkdir("codex");
  dir.Write("codex/a.jsonl", "{}");
  // Sorts between a.jsonl and z/c.jsonl, so finding the latter shows that the walk went on after
  // the failure, and the pi file shows the same for the next root.
  dir.Symlink(dir.Path("gone.jsonl"), "codex/broken.jsonl");
  dir.Write("codex/z/c.jsonl", "{}");
  dir.Write("pi/b.jsonl", "{}");
  auto found =
      Discover(base::Context::Background(), {cfg("codex", root), cfg("pi", dir.Path("pi"))});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_THAT(listed(found->Files, dir.path()),
              ElementsAre("codex codex/a.jsonl", "codex codex/z/c.jsonl", "pi pi/b.jsonl"));
  // The message comes from reading the watermark; the path in the entry is the link's, not that of
  // the absent target.
  EXPECT_THAT(skipped(found),
              ElementsAre("codex " + root + "/broken.jsonl: stat source file: stat " + root +
                          "/broken.jsonl: no such file or directory"));
  // The listing without the report is the same files.
  EXPECT_THAT(listed(discover({cfg("codex", root)}), dir.path()),
              ElementsAre("codex codex/a.jsonl", "codex codex/z/c.jsonl"));
}

TEST(Discover, AFileRemovedBetweenListingAndStatusIsPassedOver) {
  TempDir dir;
  const std::string root = dir.Mkdir("pi");
  dir.Write("pi/a.jsonl", "{}");
  dir.Write("pi/b.jsonl", "{}");
  dir.Write("pi/c.jsonl", "{}");
  // The seam runs between the listing and the status of each file.
  internal::DiscoverRoot r{root, "pi", root, "", "h", "m", [&](const std::string& path) {
                             // Removes only b.jsonl, at the moment it has been listed but not yet
                             // examined. The files on both sides of it must survive.
                             if (path == root + "/b.jsonl") std::filesystem::remove(path);
                           }};
  // Called directly because Discover builds its own DiscoverRoot and leaves the hook unset.
  auto found = internal::discoverWalkFiles(base::Context::Background(), r, agents::Find("pi"));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_THAT(listed(found->Files, root), ElementsAre("pi a.jsonl", "pi c.jsonl"));
  EXPECT_THAT(skipped(found), ElementsAre("pi " + root + "/b.jsonl: stat source file: stat " +
                                          root + "/b.jsonl: no such file or directory"));
}

TEST(Discover, AnUnreadableDirectoryIsPassedOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "every directory is readable to root";
  TempDir dir;
  const std::string root = dir.Mkdir("codex");
  dir.Write("codex/locked/hidden.jsonl", "{}");
  dir.Write("codex/open/seen.jsonl", "{}");
  // Mode 0 makes opening the directory fail. The mode is put back right after the pass and before
  // the assertions, since a failed ASSERT would leave the test with the directory still locked.
  ASSERT_EQ(::chmod(dir.Path("codex/locked").c_str(), 0), 0);
  auto found = Discover(base::Context::Background(), {cfg("codex", root)});
  ::chmod(dir.Path("codex/locked").c_str(), 0700);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_THAT(listed(found->Files, root), ElementsAre("codex open/seen.jsonl"));
  // One entry for the directory itself; the file inside cannot be known and is not mentioned.
  EXPECT_THAT(skipped(found), ElementsAre("codex " + root + "/locked: open " + root +
                                          "/locked: permission denied"));
}

TEST(DiscoverFiles, DatabaseAgents) {
  TempDir dir;
  dir.Mkdir("h-empty");
  // A directory with the database's name, which must be ignored without a report.
  dir.Mkdir("h-dir/state.db");
  dir.Write("h/state.db", "db");
  // The write-ahead log beside the database is not a source of its own, but it must show in the
  // database's watermark.
  dir.Write("h/state.db-wal", "wal");
  dir.Write("c/conductor.db", "db");
  dir.Write("t3/state.sqlite");
  dir.Write("t3/userdata/state.sqlite");
  // A directory in the place of a candidate file. The other two candidates below t3 are still
  // found, and t3b shows that the same place counts when it holds a file.
  dir.Mkdir("t3/dev/state.sqlite");
  dir.Write("t3b/dev/state.sqlite");
  dir.Write("direct.db");
  // The last root is a database file and not a directory; it is accepted although direct.db would
  // not be recognized by name during a search.
  auto got = discover({cfg("hermes", dir.Path("h-empty")), cfg("hermes", dir.Path("h-dir")),
                       cfg("hermes", dir.Path("h")), cfg("conductor", dir.Path("c")),
                       cfg("t3_code", dir.Path("t3")), cfg("t3_code", dir.Path("t3b")),
                       cfg("opencode", dir.Path("direct.db"))});
  EXPECT_THAT(listed(got, dir.path()),
              ElementsAre("conductor c/conductor.db", "hermes h/state.db", "opencode direct.db",
                          "t3_code t3/state.sqlite", "t3_code t3/userdata/state.sqlite",
                          "t3_code t3b/dev/state.sqlite"));
  ASSERT_TRUE(got.has_value());
  // Index 1 is h/state.db. Its watermark has a part for the log, and since the log exists that
  // part must not end in "missing".
  EXPECT_THAT((*got)[1].Watermark, ::testing::HasSubstr(":wal:"));
  EXPECT_THAT((*got)[1].Watermark, ::testing::Not(::testing::EndsWith("missing")));
  EXPECT_EQ((*got)[5].AccountHint, "h") << "the dev database keeps its config's hint";
}

TEST(Discover, ARootThatCannotBeUsedCostsOnlyItsOwnSource) {
  TempDir dir;
  dir.Write("pi/a.jsonl", "{}");
  dir.Write("file");
  // A pipe exists and is neither directory nor regular file, which gives a database agent's root
  // of the wrong kind without any change of permissions.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const std::string gone = dir.Path("gone"), fifo = dir.Path("fifo"), file = dir.Path("file");
  // A configured root that is not there, or is a file where the agent keeps
  // a directory, is only noted: drives and folders come and go. One that is
  // there but cannot be used is an entry that failed.
  struct Case {
    const char* name;
    SourceConfig root;
    bool configured;
    std::string skipped;      // empty: none failed
    std::string passed_over;  // empty: no note
  } cases[] = {
      {"a default location not there", cfg("codex", gone), false, "", ""},
      {"a configured root not there", cfg("codex", gone), true, "",
       "codex " + gone + ": configured source root " + gone + ": stat " + gone +
           ": no such file or directory"},
      {"a default file where a directory belongs", cfg("cline", file), false, "", ""},
      {"a configured file where a directory belongs", cfg("cline", file), true, "",
       "cline " + file + ": configured source root " + file + " is not a directory"},
      {"a database agent's root that is no file", cfg("t3_code", fifo), false,
       "t3_code " + fifo + ": t3_code source " + fifo + " is not a regular file", ""},
      {"a configured database root that is no file", cfg("t3_code", fifo), true,
       "t3_code " + fifo + ": t3_code source " + fifo + " is not a regular file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad root stands on both sides of a good one. The pi file must still be listed, and the
    // repeated root must be reported once, which exercises the removal of repeats in Skipped and
    // PassedOver.
    auto found = Discover(base::Context::Background(), {c.root, cfg("pi", dir.Path("pi")), c.root},
                          {.ConfiguredRoots = c.configured});
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_THAT(listed(found->Files, dir.path()), ElementsAre("pi pi/a.jsonl"));
    std::vector<std::string> noted;
    for (const SkippedEntry& e : found->PassedOver)
      noted.push_back(e.SourceType + " " + e.Path + ": " + e.Err.message());
    using Reported = std::pair<std::string, std::vector<std::string>>;  // wanted, got
    // Checks both lists in every case, so an entry that lands in the wrong one fails twice: once
    // as missing and once as unexpected.
    for (const Reported& r :
         {Reported{c.skipped, skipped(found)}, Reported{c.passed_over, noted}}) {
      if (r.first.empty()) {
        EXPECT_THAT(r.second, ElementsAre());
      } else {
        EXPECT_THAT(r.second, ElementsAre(r.first)) << "each root once, though listed twice";
      }
    }
  }
}

// In t1 the API history wins over both others, in t2 a differently cased name still counts, in t3
// claude_messages.json wins over ui_messages.json, and in t4 the better name is unusable.
TEST(DiscoverFiles, ClineOneFilePerTask) {
  TempDir dir;
  const std::string root = dir.Mkdir("cline");
  dir.Write("cline/tasks/t1/api_conversation_history.json");
  dir.Write("cline/tasks/t1/ui_messages.json");
  dir.Write("cline/tasks/t1/claude_messages.json");
  dir.Write("cline/tasks/t2/UI_Messages.json");
  dir.Write("cline/tasks/t2/task_metadata.json");
  dir.Write("cline/tasks/t3/claude_messages.json");
  dir.Write("cline/tasks/t3/ui_messages.json");
  dir.Write("cline/tasks/t4/ui_messages.json");
  // A directory with the preferred name is not a regular file, so it must not shadow
  // ui_messages.json.
  dir.Mkdir("cline/tasks/t4/api_conversation_history.json");
  dir.Write("cline/tasks/taskHistory.json");
  dir.Write("cline/sessions/s/abc.messages.json");
  dir.Write("cline/sessions/s/abc.json");
  dir.Write("cline/sessions/s/notes.jsonl");
  // Left out because task walks pass over links, unlike the generic walk above, which lists
  // link.jsonl.
  dir.Symlink(dir.Path("cline/sessions/s/abc.messages.json"),
              "cline/sessions/s/link.messages.json");
  auto got = discover({cfg("cline", root)});
  // Files outside the preference list are not reduced to one per directory: both the
  // .messages.json file and the .jsonl file of the session stay.
  EXPECT_THAT(
      listed(got, root),
      ElementsAre("cline sessions/s/abc.messages.json", "cline sessions/s/notes.jsonl",
                  "cline tasks/t1/api_conversation_history.json", "cline tasks/t2/UI_Messages.json",
                  "cline tasks/t3/claude_messages.json", "cline tasks/t4/ui_messages.json"));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT((*got)[0].Watermark, ::testing::StartsWith("related-sha256:"));
}

TEST(DiscoverFiles, OpenCodeLayouts) {
  TempDir dir;
  const std::string root = dir.Mkdir("oc");
  dir.Write("oc/opencode.db");
  dir.Write("oc/opencode-dev.db");
  // Neither this name nor the capitalized one after it may be found, and opencode-dir.db is
  // dropped later, when its status shows a directory.
  dir.Write("oc/opencode_x.db");
  dir.Write("oc/Opencode-cap.db");
  dir.Mkdir("oc/opencode-dir.db");
  dir.Write("oc/storage/session/p1/ses_a.json", "{}");
  // Message files belong to a session and are not listed as sources; the same goes for those below
  // project/p2.
  dir.Write("oc/storage/message/ses_a/msg_1.json", "{}");
  dir.Write("oc/project/p2/storage/session/info/ses_b.json", "{}");
  dir.Write("oc/project/p2/storage/session/message/ses_b/m.json", "{}");
  auto got = discover({cfg("opencode", root)});
  // The hyphen precedes the dot in byte order, which puts opencode-dev.db ahead of opencode.db.
  // That makes index 0 the dev database and index 3 the session ses_a.json.
  EXPECT_THAT(listed(got, root), ElementsAre("opencode opencode-dev.db", "opencode opencode.db",
                                             "opencode project/p2/storage/session/info/ses_b.json",
                                             "opencode storage/session/p1/ses_a.json"));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT((*got)[3].Watermark, ::testing::StartsWith("related-sha256:"));
  // There is no log file beside this database, and the watermark says so instead of failing.
  EXPECT_THAT((*got)[0].Watermark, ::testing::EndsWith(":wal:missing"));

  // A root that is the storage directory itself; session/info matches two patterns, listed once.
  dir.Write("st/storage/session/info/ses_c.json", "{}");
  dir.Write("st/storage/session/p3/ses_d.json", "{}");
  // The last element of this root is "storage", which switches on the extra patterns.
  auto storage = discover({cfg("opencode", dir.Path("st/storage"))});
  EXPECT_THAT(listed(storage, dir.Path("st/storage")),
              ElementsAre("opencode session/info/ses_c.json", "opencode session/p3/ses_d.json"));

  // Pattern characters in a root match only themselves.
  for (const char* name : {"bad[", "star*", "q?", "back\\slash", "[ab]"}) {
    SCOPED_TRACE(name);
    const std::string odd = dir.Mkdir(std::string("odd/") + name);
    dir.Write(std::string("odd/") + name + "/opencode.db");
    dir.Write(std::string("odd/") + name + "/storage/session/p/ses_e.json", "{}");
    EXPECT_THAT(listed(discover({cfg("opencode", odd)}), odd),
                ElementsAre("opencode opencode.db", "opencode storage/session/p/ses_e.json"));
  }
  // "[ab]" as a pattern would have matched a sibling "a".
  dir.Write("odd/a/opencode.db");
  // Listed relative to "odd", so that a file from the sibling "a" would be visible as a row of its
  // own.
  EXPECT_THAT(
      listed(discover({cfg("opencode", dir.Path("odd/[ab]"))}), dir.Path("odd")),
      ElementsAre("opencode [ab]/opencode.db", "opencode [ab]/storage/session/p/ses_e.json"));

  // A match that dangles is passed over with its status error.
  dir.Symlink(dir.Path("nowhere.db"), "oc/opencode-gone.db");
  auto gone = Discover(base::Context::Background(), {cfg("opencode", root)});
  // The four files from the first pass are still there, and the dangling link is not among them.
  EXPECT_EQ(listed(gone->Files, root).size(), 4u);
  const std::string gone_db = root + "/opencode-gone.db";
  // Checks the text up to the system's own message, which is left open.
  EXPECT_THAT(skipped(gone),
              ElementsAre(::testing::StartsWith("opencode " + gone_db + ": stat OpenCode source " +
                                                gone_db + ": ")));
}

TEST(DiscoverFiles, NestedRootsAndTypes) {
  TempDir dir;
  const std::string outer = dir.Mkdir("r");
  dir.Write("r/inner/s.jsonl", "{}");
  dir.Write("r/t.jsonl", "{}");
  // The inner codex root comes first and therefore gives the shared file its identity. The three
  // roots find 1 + 2 + 2 = 5 entries; after sorting, the two for codex /inner/s.jsonl are
  // neighbours and the later one is dropped, which leaves 4.
  auto got = discover({cfg("codex", outer + "/inner", "Inner", "inner-hint"),
                       cfg("pi", outer, "Pi"), cfg("codex", outer, "Outer", "outer-hint")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> rows;
  for (const SourceFile& f : *got) {
    // Cutting only the length of the outer root keeps the leading slash in the row.
    rows.push_back(f.SourceType + " " + f.Path.substr(outer.size()) + " " + f.SourceName + " " +
                   f.AccountHint);
  }
  // A file below both codex roots is listed once, as the first config found it.
  EXPECT_THAT(
      rows, ElementsAre("codex /inner/s.jsonl Inner inner-hint", "codex /t.jsonl Outer outer-hint",
                        "pi /inner/s.jsonl Pi h", "pi /t.jsonl Pi h"));
}

TEST(DiscoverFiles, EndedContext) {
  TempDir dir;
  dir.Write("codex/a.jsonl", "{}");
  dir.Write("oc/opencode.db");
  dir.Write("t3/state.sqlite");
  dir.Write("h/state.db");
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  struct Case {
    SourceConfig config;
    std::string error;  // empty: no error (no context check)
  };
  // The walks add the root to the context's error, while the pattern and candidate searches return
  // it bare. The hermes search looks at one file and does not ask the context, so it succeeds.
  // Cline can share the codex directory because the check comes before any file is judged.
  const std::vector<Case> cases = {
      {cfg("codex", dir.Path("codex")),
       "walk source root " + dir.Path("codex") + ": context canceled"},
      {cfg("cline", dir.Path("codex")),
       "walk Cline source root " + dir.Path("codex") + ": context canceled"},
      {cfg("opencode", dir.Path("oc")), "context canceled"},
      {cfg("t3_code", dir.Path("t3")), "context canceled"},
      {cfg("hermes", dir.Path("h")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.SourceType);
    auto got = DiscoverFiles(ctx, {c.config});
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    // The added prefix must not hide the cause: callers can still recognize a cancellation.
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  }
}

TEST(DiscoverFiles, RootThroughHomeAndLink) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path());
  dir.Write("real/a.jsonl", "{}");
  dir.Symlink(dir.Path("real"), "linked");
  // The home sign is expanded but the link is not resolved, so the file is listed below "linked"
  // and not below "real".
  auto got = discover({cfg("claude_code", "~/linked", "L")});
  EXPECT_THAT(listed(got, dir.path()), ElementsAre("claude_code linked/a.jsonl"));
  ASSERT_TRUE(got.has_value());
  // The name is matched on path text, which works here because root and file both keep the link's
  // name.
  EXPECT_EQ((*got)[0].SourceName, "L");
}

}  // namespace
}  // namespace strovia::capture
