/*
 * Runs the uninstall command in process against a FakeServiceHost and checks its status, its
 * messages, the systemctl verbs it issued and what is left on disk. The verbs show how far a run
 * got: none means it was refused before the manager was asked, and a lone "stop" means it ended
 * before the definition was removed. Files, links and locks are real ones under a scratch
 * directory. Failures of single steps are injected by swapping functions in ServiceOps through
 * scoped objects, declared after the host so that they are undone before it goes away.
 */
#include "cli/internal/service/service_uninstall.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/lifecycle/archive_delete.h"
#include "cli/internal/lifecycle/archive_guard.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/lifecycle_lock.h"
#include "cli/internal/service/service_testing.h"
#include "core/base/text.h"

namespace strovia::service {
namespace {

using ::testing::ElementsAre;
using testing::FakeServiceHost;
using ::testing::HasSubstr;

// Spelled out instead of taken from kArchiveDeletionConfirmation, so that a change to the word
// users must type makes these tests fail.
constexpr char kConfirm[] = "DELETE-LOCAL-ARCHIVE";

// Each test gets a new fixture, and with it an empty home and a fresh systemctl state. The ASSERT
// macros in the void helpers below leave only the helper, not the test that called it.
class UninstallTest : public ::testing::Test {
 protected:
  std::string archive() const { return host_.home() + "/.strovia"; }
  // The command runs inside the test process, so its process id is the test's own: with id 42 the
  // archive moves to .strovia.deleting-42 next to the live path.
  std::string quarantine() const { return archive() + ".deleting-" + std::to_string(::getpid()); }
  std::string tombstone() const { return archive() + ".deletion-pending"; }

  // An empty data_dir stands for archive(). The extra arguments go last, and a repeated flag takes
  // its last value, so {"--platform", "macos"} overrides the "linux" given here.
  testing::Outcome uninstall(std::vector<std::string> extra, const std::string& data_dir = "") {
    clibase::Args args = {"--platform", "linux", "--data-dir",
                          data_dir.empty() ? archive() : data_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunCommand(runDaemonServiceUninstall, args);
  }
  // Gives both the flag and the exact word, so a refusal comes from a later check than the one on
  // the confirmation.
  testing::Outcome deleteArchive(const std::string& data_dir = "") {
    return uninstall({"--delete-archive", "--confirm-delete-archive", kConfirm}, data_dir);
  }
  void installRunningUnit() {
    ASSERT_TRUE(base::MkdirAll(host_.unitDir()).has_value());
    ASSERT_TRUE(base::WriteFile(host_.unitPath(), "[Service]\nExecStart=/bin/true\n").has_value());
    // The file alone would not look like a running service to the manager; the fake's state has to
    // say that it is loaded, enabled and active too.
    host_.change([](fakes::FakeSystemctlState& s) {
      s.Loaded = true;
      s.Enabled = true;
      s.ActiveState = "active";
      s.MainPID = 42;
    });
  }
  // An archive with nested content, what Strovia's writers leave at its top
  // (SQLite's files, a state file's temporary sibling) and a link that
  // points outside it.
  void makeArchive(const std::string& dir) {
    ASSERT_TRUE(base::MkdirAll(dir + "/blobs/ab").has_value());
    ASSERT_TRUE(base::MkdirAll(dir + "/log").has_value());
    // strovia.db is what lets the directory pass as an archive without a marker file. The other
    // names must be ones the deletion recognises as Strovia's, or it would refuse the whole
    // directory.
    for (const char* name : {"/strovia.db", "/strovia.db-wal", "/machine.json",
                             "/cloud-sync.json.5f3a9c01d2e4b687.tmp"}) {
      ASSERT_TRUE(base::WriteFile(dir + name, "db").has_value());
    }
    ASSERT_TRUE(base::WriteFile(dir + "/blobs/ab/cd", "blob").has_value());
    // The target of the link lies beside the home, so a removal that followed the link would
    // damage this file.
    ASSERT_TRUE(base::WriteFile(host_.path("outside"), "keep me").has_value());
    ASSERT_EQ(::symlink(host_.path("outside").c_str(), (dir + "/blobs/link").c_str()), 0);
  }

  FakeServiceHost host_;
};

// Covers the checks that end with status 2. The archive exists throughout, so a refusal can't be
// explained by a missing directory.
TEST_F(UninstallTest, ArgumentsAreRefusedBeforeAnythingIsResolved) {
  makeArchive(archive());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--delete-archive", "--confirm-delete-archive", "delete-local-archive"},
       "daemon service failed: archive deletion requires --confirm-delete-archive "
       "DELETE-LOCAL-ARCHIVE\n"},
      {{"--delete-archive", "--confirm-delete-archive", "DELETE-LOCAL-ARCHIVE "},
       "daemon service failed: archive deletion requires --confirm-delete-archive "
       "DELETE-LOCAL-ARCHIVE\n"},
      {{"--delete-archive"},
       "daemon service failed: archive deletion requires --confirm-delete-archive "
       "DELETE-LOCAL-ARCHIVE\n"},
      {{"--confirm-delete-archive", kConfirm},
       "daemon service failed: --confirm-delete-archive requires --delete-archive\n"},
      {{"--platform", "macos"},
       "daemon service failed: real uninstall requires the matching macOS or Linux host\n"},
      {{"--platform", "windows"},
       "daemon service failed: real uninstall requires the matching macOS or Linux host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::Outcome r = uninstall(c.args);
    // Status 2 marks a usage error; a directory that fails validation gives 1 instead.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Without --platform, the host's own platform: the unit on this Linux host.
  testing::Outcome r =
      testing::RunCommand(runDaemonServiceUninstall, {"--dry-run", "--data-dir", archive()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dry-run uninstall target: " + host_.unitPath() +
                       "\narchive retained: " + archive() + "\n");
  // Not even a "show" was issued, neither by the refused calls nor by the dry run.
  EXPECT_THAT(host_.verbs(), ElementsAre());
  EXPECT_TRUE(*base::Exists(archive() + "/strovia.db"));
}

TEST_F(UninstallTest, DryRunValidatesAndChangesNothing) {
  makeArchive(archive());
  installRunningUnit();
  // The blank confirmation is trimmed to nothing, so it doesn't count as a confirmation without
  // --delete-archive.
  testing::Outcome r = uninstall({"--dry-run", "--confirm-delete-archive", "  "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dry-run uninstall target: " + host_.unitPath() +
                       "\narchive retained: " + archive() + "\n");
  r = uninstall({"--dry-run", "--delete-archive", "--confirm-delete-archive", kConfirm});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dry-run uninstall target: " + host_.unitPath() +
                       "\ndry-run archive deletion confirmed: " + archive() + "\n");
  // A dry run validates the target like a real one, so "/" is refused with status 1 instead of
  // being described.
  r = uninstall({"--dry-run", "--delete-archive", "--confirm-delete-archive", kConfirm}, "/");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "daemon service failed: refuse archive deletion: unsafe data directory \"/\"\n");

  EXPECT_THAT(host_.verbs(), ElementsAre());
  EXPECT_TRUE(*base::Exists(host_.unitPath()));
  EXPECT_TRUE(*base::Exists(archive() + "/blobs/ab/cd"));
  // Both lock files would appear next to the home's data once a lock was taken; their absence
  // shows that the dry run ended before the locking.
  EXPECT_FALSE(*base::Exists(host_.home() + "/.dev.strovia.daemon.service-lifecycle.lock"));
  EXPECT_FALSE(*base::Exists(archive() + ".lifecycle.lock"));
}

// Each directory fails one check on its shape or path: root, home, no proof of being an archive, a
// symbolic link, or not a directory.
TEST_F(UninstallTest, UnsafeTargetsAreRefused) {
  const std::string custom = host_.path("custom");
  ASSERT_TRUE(base::MkdirAll(custom).has_value());
  ASSERT_TRUE(base::WriteFile(custom + "/notes.txt", "x").has_value());
  // This one has the default name but is empty, which shows that being called .strovia is not
  // enough.
  ASSERT_TRUE(base::MkdirAll(host_.path("elsewhere/.strovia")).has_value());
  ASSERT_TRUE(base::MkdirAll(host_.path("linkeddb")).has_value());
  ASSERT_TRUE(base::WriteFile(host_.path("real.db"), "db").has_value());
  // The link leads to a real file, yet strovia.db must itself be a regular file to count.
  ASSERT_EQ(::symlink(host_.path("real.db").c_str(), host_.path("linkeddb/strovia.db").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(host_.path("real/archive")).has_value());
  ASSERT_TRUE(base::WriteFile(host_.path("real/archive/strovia.db"), "db").has_value());
  // Two places for a link: here a parent of the archive is one, so the path to refuse is
  // link/archive; in the next line the last component is. The message names the link itself, not
  // the whole path.
  ASSERT_EQ(::symlink(host_.path("real").c_str(), host_.path("link").c_str()), 0);
  ASSERT_EQ(::symlink(host_.path("real/archive").c_str(), host_.path("archive-link").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(host_.path("afile"), "x").has_value());
  struct Case {
    std::string dir;
    std::string err;
  } cases[] = {
      {"/", "unsafe data directory \"/\""},
      {host_.home(), "data directory resolves to the home directory"},
      {custom, "directory has no Strovia archive marker or regular strovia.db"},
      {host_.path("elsewhere/.strovia"),
       "directory has no Strovia archive marker or regular strovia.db"},
      {host_.path("linkeddb"), "directory has no Strovia archive marker or regular strovia.db"},
      {host_.path("link/archive"),
       "data directory path contains symbolic link " + host_.path("link")},
      {host_.path("archive-link"),
       "data directory path contains symbolic link " + host_.path("archive-link")},
      {host_.path("afile"), "data directory is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    testing::Outcome r = deleteArchive(c.dir);
    EXPECT_EQ(r.status, 1);
    // The prefix shows that the refusal came from the validation, which runs before the service
    // lock and the stop.
    EXPECT_EQ(r.err, "daemon service failed: refuse archive deletion: " + c.err + "\n");
  }
  EXPECT_THAT(host_.verbs(), ElementsAre()) << "refused before the service was touched";
  EXPECT_TRUE(*base::Exists(custom + "/notes.txt"));
  EXPECT_TRUE(*base::Exists(host_.path("real/archive/strovia.db")));
}

// Refusals that hold even though strovia.db is present: the directory is or contains a home, or it
// has entries that Strovia does not write.
TEST_F(UninstallTest, HomesAndWhatStroviaDidNotWriteAreNeverDeleted) {
  // $HOME, the account's home from the user database, another account's
  // home; each case's directory also holds a strovia.db, so ownership alone
  // would let it go.
  const std::string account = host_.path("accounts/me"), alice = host_.path("users/alice");
  // Starts from the host's operations, so the fake systemctl stays in place and only the sources
  // of home directories change. The account home now differs from $HOME, which lets the cases tell
  // the two apart.
  lifecycle::ServiceOps ops = lifecycle::serviceOps();
  ops.AccountHomeDir = [account]() -> base::Result<std::string> { return account; };
  ops.UserHomes = [alice]() -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{alice};
  };
  // Declared after host_ was built and destroyed before it, so the host's own operations are back
  // when the host is torn down.
  lifecycle::ScopedServiceOps homes(ops);
  const std::string root = base::filepath::Dir(host_.home());  // holds $HOME
  // Gives $HOME a second spelling, alias/home, for the identity check at the end.
  ASSERT_EQ(::symlink(root.c_str(), host_.path("alias").c_str()), 0);
  const std::string foreign = host_.path("foreign"), crowded = host_.path("crowded");
  // users is no home itself but contains alice's. root contains all three homes, and the message
  // expected for it names $HOME.
  for (const std::string& dir : {account, alice, host_.path("users"), root, foreign, crowded}) {
    ASSERT_TRUE(base::MkdirAll(dir).has_value());
    ASSERT_TRUE(base::WriteFile(dir + "/strovia.db", "db").has_value());
  }
  // Created in the order thesis.pdf, photos, sources.json.bak, while the message lists them by
  // name. The .bak file shows that resembling a Strovia name is not enough.
  ASSERT_TRUE(base::WriteFile(foreign + "/thesis.pdf", "keep").has_value());
  ASSERT_TRUE(base::MkdirAll(foreign + "/photos").has_value());
  ASSERT_TRUE(base::WriteFile(foreign + "/sources.json.bak", "keep").has_value());
  // Seven foreign files, f0 to f6: the message names the first five and counts the rest, 7 - 5 =
  // 2.
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(base::WriteFile(crowded + "/f" + std::to_string(i), "").has_value());
  struct Case {
    std::string dir;
    std::string err;
  } cases[] = {
      {account, "data directory is or contains the home directory " + account},
      {alice, "data directory is or contains the home directory " + alice},
      {host_.path("users"), "data directory is or contains the home directory " + alice},
      {root, "data directory is or contains the home directory " + host_.home()},
      {foreign,
       "data directory holds entries Strovia does not write: \"photos\", \"sources.json.bak\", "
       "\"thesis.pdf\""},
      {crowded,
       "data directory holds entries Strovia does not write: \"f0\", \"f1\", \"f2\", \"f3\", "
       "\"f4\" and 2 "
       "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    testing::Outcome r = deleteArchive(c.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "daemon service failed: refuse archive deletion: " + c.err + "\n");
    // The database is still there, so the refusal came before any part of the directory was
    // removed.
    EXPECT_TRUE(*base::Exists(c.dir + "/strovia.db"));
  }
  EXPECT_THAT(host_.verbs(), ElementsAre()) << "refused before the service was touched";

  // A home spelled through a link is still inside the directory it resolves
  // into, whatever that directory is called.
  auto st = lifecycle::refuseHomeDirectories(host_.path("elsewhere"), std::nullopt, {host_.home()});
  // No identity is given here, and by its path "elsewhere" does not contain the home, so nothing
  // is refused.
  EXPECT_TRUE(st.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  // The path is still "elsewhere", but the identity passed is that of root. alias/home resolves
  // into root, so the match has to come from the file system identity and not from comparing
  // names.
  st = lifecycle::refuseHomeDirectories(host_.path("elsewhere"), info, {host_.path("alias/home")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "data directory is or contains the home directory " + host_.path("alias/home"));
}

// Without --delete-archive only the unit goes, and the archive is neither validated nor locked.
TEST_F(UninstallTest, RemovingTheServiceKeepsTheArchive) {
  makeArchive(archive());
  installRunningUnit();
  testing::Outcome r = uninstall({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service uninstalled: " + host_.unitPath() +
                       "\nlocal archive retained: " + archive() + "\n");
  // The order matters: the service stops first, is disabled while its unit file still exists, and
  // the manager reloads once the file is gone. changes() leaves out the "show" queries, so their
  // number is free to vary.
  EXPECT_THAT(host_.changes(), ElementsAre("stop", "disable", "daemon-reload"));
  EXPECT_FALSE(*base::Exists(host_.unitPath()));
  EXPECT_TRUE(*base::Exists(archive() + "/strovia.db"));

  // Again, with nothing installed: still a success.
  r = uninstall({});
  // The first run removed the unit file, so a missing definition is not an error and the command
  // can be repeated.
  EXPECT_EQ(r.status, 0) << r.err;
}

// The full path: the archive is renamed to its quarantine, deleted there, and the tombstone that
// records the deletion is removed last.
TEST_F(UninstallTest, DeletionRemovesTheArchiveAndNothingElse) {
  makeArchive(archive());
  installRunningUnit();
  testing::Outcome r = deleteArchive();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon service uninstalled: " + host_.unitPath() +
                       "\nlocal archive deleted after explicit confirmation: " + archive() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(*base::Exists(archive()));
  // A leftover quarantine or tombstone would block the next deletion, so a completed one must
  // leave neither.
  EXPECT_FALSE(*base::Exists(quarantine()));
  EXPECT_FALSE(*base::Exists(tombstone()));
  EXPECT_TRUE(*base::Exists(archive() + ".lifecycle.lock")) << "the lock file is never removed";
  // blobs/link was removed as a link; the file it pointed to keeps its content.
  EXPECT_EQ(base::ReadFile(host_.path("outside")).value_or(""), "keep me");
  // This check fails while a deletion is unresolved, so passing it means that the path is free for
  // use again.
  EXPECT_TRUE(lifecycle::requireArchiveDeletionComplete(archive()).has_value());

  // A custom directory with the marker, and one that does not exist.
  const std::string custom = host_.path("custom");
  // There is no strovia.db here, so the marker file alone has to qualify the directory.
  ASSERT_TRUE(base::MkdirAll(custom).has_value());
  ASSERT_TRUE(
      base::WriteFile(custom + "/.strovia-archive-root", "strovia-local-archive-v1\n").has_value());
  EXPECT_EQ(deleteArchive(custom).status, 0);
  EXPECT_FALSE(*base::Exists(custom));
  r = deleteArchive(host_.path("never"));
  EXPECT_EQ(r.status, 0) << r.err;
  // Deleting a directory that isn't there succeeds and must not leave a tombstone behind, which
  // would block that path later.
  EXPECT_FALSE(*base::Exists(host_.path("never.deletion-pending")));
}

// The archive lock is tried between the stop and the removal of the unit, and this test pins that
// position.
TEST_F(UninstallTest, AnArchiveInUseStopsTheUninstallBeforeTheServiceIsRemoved) {
  makeArchive(archive());
  installRunningUnit();
  // Held until the test ends, so it conflicts with the exclusive lock that the deletion asks for.
  auto reader = lifecycle::tryAcquireArchiveLifecycleLock(archive());
  ASSERT_TRUE(reader.has_value());
  testing::Outcome r = deleteArchive();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "daemon service failed: archive is still in use after stopping capture: archive is in use by "
      "another Strovia process\n");
  // The stop had already happened and isn't undone: the service is left stopped but still
  // installed and enabled.
  EXPECT_THAT(host_.changes(), ElementsAre("stop"));
  EXPECT_TRUE(*base::Exists(host_.unitPath()));
  EXPECT_TRUE(*base::Exists(archive() + "/strovia.db"));
}

// Breaks one step of the deletion at a time. In each case the service is already gone, the
// tombstone stays and names the quarantine, and both the archive check and a second deletion
// refuse.
TEST_F(UninstallTest, InterruptedDeletionLeavesWhatBlocksTheArchive) {
  struct Case {
    std::string name;
    // Replaces one step of the deletion.
    std::function<void(lifecycle::ServiceOps&, const std::string& archive,
                       const std::string& quarantine)>
        inject;
    // {q}, {t} and {a} stand for the quarantine, tombstone and archive paths, which are known only
    // once the case has its own host.
    std::string err;  // after "service removed but archive deletion failed: "
    bool tombstone_left;
    std::string blocked_at;  // what the recovery message names, empty: not blocked
  } cases[] = {
      {"the rename fails",
       [](lifecycle::ServiceOps& o, const std::string&, const std::string&) {
         // Nothing moves, so the archive is still at its live path and no quarantine exists. The
         // tombstone is there anyway, which shows that it is written before the rename.
         o.Rename = [](std::string_view, std::string_view) {
           return base::Fail(base::NewError("EXDEV"));
         };
       },
       "quarantine validated archive at {q}: EXDEV", true, "{q}"},
      {"the live path is recreated after the rename",
       [](lifecycle::ServiceOps& o, const std::string& a, const std::string&) {
         // The real rename succeeds first, then an empty directory takes the live path. The
         // deletion has to notice this and keep the quarantine.
         o.Rename = [a](std::string_view from, std::string_view to) {
           EXPECT_EQ(::rename(std::string(from).c_str(), std::string(to).c_str()), 0);
           return base::MkdirAll(a);
         };
       },
       "archive live path was recreated during quarantine; deletion blocked at {q}", true, "{q}"},
      {"the quarantine is swapped for another archive",
       [](lifecycle::ServiceOps& o, const std::string&, const std::string&) {
         // The archive ends up at a path with "-moved" added, and another directory with its own
         // strovia.db sits at the quarantine path. Its name and content look right, so only the
         // recorded file system identity gives the swap away.
         o.Rename = [](std::string_view from, std::string_view to) -> base::Status {
           const std::string a(from), q(to);
           EXPECT_EQ(::rename(a.c_str(), (a + "-moved").c_str()), 0);
           TRY(base::MkdirAll(q));
           return base::WriteFile(q + "/strovia.db", "other");
         };
       },
       "quarantined archive identity mismatch; replacement preserved at {q}: data directory "
       "filesystem identity "
       "changed",
       true, "{q}"},
      {"the removal stops part way",
       [](lifecycle::ServiceOps& o, const std::string&, const std::string&) {
         // The rename is the real one, so the archive is already isolated when its removal fails.
         o.RemoveArchive = [](std::string_view, const lifecycle::FileIdentity&) {
           return base::Fail(base::NewError("EBUSY"));
         };
       },
       "archive deletion stopped after isolation; do not recreate {a} until the partial quarantine "
       "is resolved at "
       "{q}: EBUSY",
       true, "{q}"},
      {"the tombstone cannot be removed",
       [](lifecycle::ServiceOps& o, const std::string&, const std::string&) {
         o.Remove = [](std::string_view path) -> base::Status {
           // Only the tombstone's path fails; other removals still go through base::Remove. The
           // archive itself is gone by then, yet its path stays blocked, because the tombstone
           // alone is enough for that.
           if (std::string_view(path).ends_with(".deletion-pending"))
             return base::Fail(base::NewError("EROFS"));
           return base::Remove(path);
         };
       },
       "archive deleted but recovery tombstone remains at {t}: EROFS", true, "{q}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host for each case keeps one case's tombstone and quarantine from blocking the next. It
    // temporarily replaces the fixture's host_, including $HOME.
    FakeServiceHost host;
    const std::string a = host.home() + "/.strovia";
    const std::string q = a + ".deleting-" + std::to_string(::getpid());
    const std::string t = a + ".deletion-pending";
    ASSERT_TRUE(base::MkdirAll(a + "/blobs/sha256").has_value());
    ASSERT_TRUE(base::WriteFile(a + "/strovia.db", "db").has_value());
    lifecycle::ServiceOps ops = lifecycle::serviceOps();
    c.inject(ops, a, q);
    // Must come after the injection, since it installs the altered operations, and stays in force
    // for the second deletion below.
    lifecycle::ScopedServiceOps injected(ops);
    testing::Outcome r = testing::RunCommand(
        runDaemonServiceUninstall, {"--platform", "linux", "--data-dir", a, "--delete-archive",
                                    "--confirm-delete-archive", kConfirm});
    auto fill = [&](std::string s) {
      s = base::ReplaceAll(s, "{q}", q);
      s = base::ReplaceAll(s, "{t}", t);
      return base::ReplaceAll(s, "{a}", a);
    };
    EXPECT_EQ(r.status, 1);
    // The prefix reports that the uninstall itself had finished, because the archive is deleted
    // after the definition.
    EXPECT_EQ(r.err, "daemon service failed: service removed but archive deletion failed: " +
                         fill(c.err) + "\n");
    EXPECT_EQ(*base::Exists(t), c.tombstone_left);
    if (c.tombstone_left) {
      // The tombstone holds the quarantine path and a newline; this is the path that the recovery
      // message repeats.
      EXPECT_EQ(base::ReadFile(t).value_or(""), q + "\n");
    }
    auto blocked = lifecycle::requireArchiveDeletionComplete(a);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message(),
              "archive deletion requires recovery at " + fill(c.blocked_at));
    // A second deletion refuses while the first one is unresolved.
    r = testing::RunCommand(runDaemonServiceUninstall,
                            {"--platform", "linux", "--data-dir", a, "--delete-archive",
                             "--confirm-delete-archive", kConfirm});
    EXPECT_EQ(r.status, 1);
    // The injected fault is still active, but the pending deletion is found first, so its message
    // is the one that appears.
    EXPECT_THAT(r.err, HasSubstr("archive deletion already pending at " + q));
  }
}

TEST_F(UninstallTest, ALeftoverQuarantineBlocksANewDeletion) {
  makeArchive(archive());
  // The name ends in another process id and there is no tombstone, as a different run might leave
  // it. A deletion looks for siblings of this form, not just for its own quarantine name.
  ASSERT_TRUE(base::MkdirAll(archive() + ".deleting-1").has_value());
  testing::Outcome r = deleteArchive();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: service removed but archive deletion failed: archive deletion "
            "quarantine "
            "already exists: " +
                archive() + ".deleting-1\n");
  // The leftover is found before the tombstone is written and before the rename, so the archive
  // stays where it was, although the service has been removed.
  EXPECT_TRUE(*base::Exists(archive() + "/strovia.db"));
  EXPECT_FALSE(*base::Exists(tombstone()));
}

// Makes systemctl fail at three points; what is left on disk depends on whether the definition was
// removed before the failure.
TEST_F(UninstallTest, ManagerFailuresAreReported) {
  installRunningUnit();
  // Failures are keyed by verb, so only "stop" fails here. The command returns before
  // RemoveDefinition, which leaves the unit file for the next part.
  host_.change(
      [](fakes::FakeSystemctlState& s) { s.Failures["stop"] = "Failed to stop: Access denied"; });
  testing::Outcome r = uninstall({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: stop daemon before uninstall: stop systemd user unit: Failed "
            "to stop: "
            "Access denied\n");
  host_.change([](fakes::FakeSystemctlState& s) {
    // The earlier failure has to be cleared, or the run would end at "stop" again and not reach
    // the reload.
    s.Failures.clear();
    s.Failures["daemon-reload"] = fakes::kBusFailure;
  });
  r = uninstall({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: service removed but systemd reload failed: reload systemd user "
            "manager: "
            "Failed to connect to bus: No medium found\n");
  // The reload comes after the file is deleted, so the command reports status 1 with the unit
  // already gone.
  EXPECT_FALSE(*base::Exists(host_.unitPath()));

  // A manager that cannot be reached at all: nothing to stop, and disable says so.
  installRunningUnit();
  // The key "*" makes each verb fail. An unreachable manager does not fail the stop step, so the
  // first error reported comes from "disable".
  host_.change([](fakes::FakeSystemctlState& s) { s.Failures["*"] = fakes::kBusFailure; });
  r = uninstall({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "daemon service failed: disable systemd user unit: Failed to connect to bus: No medium "
            "found\n");
  // Disabling precedes the deletion of the file, so this failure keeps the unit and the uninstall
  // can be run again.
  EXPECT_TRUE(*base::Exists(host_.unitPath()));
}

}  // namespace
}  // namespace strovia::service
