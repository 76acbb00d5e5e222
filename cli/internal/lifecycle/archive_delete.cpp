/*
 * Decides whether a directory may be deleted as an archive, and deletes it in steps that leave a
 * trace if interrupted. validateArchiveDeleteTarget records path, stat and default status in an
 * ArchiveDeleteTarget, and removeArchiveToQuarantine checks the disk against that record four
 * times: before and after writing the tombstone, and twice in the quarantine. An error return
 * after the tombstone is written does not undo earlier steps, so the tombstone stays for the next
 * run to find.
 */
#include "cli/internal/lifecycle/archive_delete.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/anchored_remove.h"
#include "cli/internal/lifecycle/archive_guard.h"
#include "cli/internal/lifecycle/archive_root.h"
#include "cli/internal/lifecycle/deletion.h"
#include "cli/internal/lifecycle/service_ops.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/internal/crashhook/crashhook.h"

namespace strovia::lifecycle {

namespace fp = base::filepath;

namespace {

// nullopt when nothing exists at the path.
base::Result<std::optional<struct stat>> lstatMaybe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // ENOTDIR means a parent is not a directory, so nothing can exist below it. Other errors, such
  // as a denied search, do not prove absence and are reported.
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return base::Fail(base::ErrnoError("lstat", path, errno));
}

// Follows links, so a home directory reached through a link compares equal to the real one.
base::Result<struct stat> statFollow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  return st;
}

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Expects the result of an lstat; after a stat that follows links, the first test could never
// match.
base::Status directoryKind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return base::Fail(base::NewError("data directory is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::NewError("data directory is not a directory"));
  return base::Ok();
}

// Every home directory deletion must leave alone: $HOME, the account's home
// from the user database (which $HOME need not be), and every account's.
base::Result<std::vector<std::string>> protectedHomes(const std::string& home) {
  const ServiceOps& ops = serviceOps();
  // A failed lookup ends validation instead of shortening the list, since a missing home would go
  // unprotected. Duplicates only repeat a comparison.
  std::vector<std::string> homes = {home};
  auto account = ops.AccountHomeDir();
  if (!account) return base::Fail(base::Wrap(account.error(), "look up account home directory"));
  homes.push_back(*account);
  auto listed = ops.UserHomes();
  if (!listed) return base::Fail(base::Wrap(listed.error(), "list home directories"));
  homes.insert(homes.end(), listed->begin(), listed->end());
  return homes;
}

// What ownership alone does not rule out: a directory that spans another
// mount, or that holds things Strovia never wrote there (someone's files
// would go with it).
base::Status refuseWhatIsNotArchive(std::string_view dir) {
  TRY(refuseMountPoints(dir));
  return refuseForeignEntries(dir);
}

}  // namespace

base::Result<bool> archivePathHasHomeParent(std::string_view path, const struct stat& home) {
  // With home /home/u, "/home/u/.strovia" gives true. "/home/u/data" fails on the name, and
  // "/srv/.strovia" on the identity of its parent.
  if (fp::Base(path) != ".strovia") return false;
  auto parent = statFollow(fp::Dir(path));
  if (!parent)
    return base::Fail(base::Wrap(parent.error(), "inspect default archive parent identity"));
  return sameObject(*parent, home);
}

base::Status authorizeArchiveDeleteTarget(const ArchiveDeleteTarget& target,
                                          std::string_view check_path) {
  // DefaultArchive is carried over from validation and not worked out again, because the
  // quarantine no longer has the name ".strovia". The marker and the database are looked up in
  // check_path and so work in both places.
  if (target.DefaultArchive || validArchiveRootMarker(check_path) ||
      regularArchiveDatabase(check_path)) {
    return base::Ok();
  }
  return base::Fail(
      base::NewError("directory has no Strovia archive marker or regular strovia.db"));
}

base::Result<ArchiveDeleteTarget> validateArchiveDeleteTarget(std::string_view path) {
  ArchiveDeleteTarget target;
  target.Path = fp::Clean(path);
  // Compared in cleaned form, while the message quotes the path as it was given.
  if (target.Path == "/" || target.Path == ".") {
    return base::Fail(base::Errorf("unsafe data directory {}", base::Quote(path)));
  }
  const std::string home = TRY(serviceOps().UserHomeDir());
  if (samePath(target.Path, home))
    return base::Fail(base::NewError("data directory resolves to the home directory"));
  auto home_info = statFollow(home);
  if (!home_info)
    return base::Fail(base::Wrap(home_info.error(), "inspect home directory identity"));
  TRY(clibase::rejectSymlinkPathComponents(target.Path));
  target.DefaultArchive = TRY(archivePathHasHomeParent(target.Path, *home_info));

  target.Info = TRY(lstatMaybe(target.Path));
  if (target.Info) {
    TRY(directoryKind(*target.Info));
    // Compares the objects, not their spelling: on a case-insensitive filesystem two different
    // strings can name the home directory.
    if (sameObject(*target.Info, *home_info)) {
      return base::Fail(base::NewError("data directory resolves to the home directory"));
    }
  }
  const std::vector<std::string> homes = TRY(protectedHomes(home));
  // Runs even when nothing exists at the path; without Info only the names are compared. "/home"
  // is refused because it contains "/home/u", while "/home/u/.strovia" passes.
  TRY(refuseHomeDirectories(target.Path, target.Info, homes));
  if (!target.Info) return target;  // nothing to delete
  TRY(authorizeArchiveDeleteTarget(target, target.Path));
  TRY(refuseWhatIsNotArchive(target.Path));
  return target;
}

// Presence must match as well as identity: a path that was empty at validation must still be
// empty, and one that was occupied must still be occupied.
base::Status revalidateArchiveDeleteTarget(const ArchiveDeleteTarget& target,
                                           std::string_view check_path) {
  TRY(clibase::rejectSymlinkPathComponents(check_path));
  const std::optional<struct stat> found = TRY(lstatMaybe(std::string(check_path)));
  if (!found) {
    if (!target.Info) return base::Ok();
    return base::Fail(base::NewError("validated archive directory disappeared"));
  }
  if (!target.Info) return base::Fail(base::NewError("data directory appeared after validation"));
  TRY(directoryKind(*found));
  // Holds for the quarantine too, because a rename within one filesystem keeps device and inode.
  if (!sameObject(*found, *target.Info))
    return base::Fail(base::NewError("data directory filesystem identity changed"));
  TRY(authorizeArchiveDeleteTarget(target, check_path));
  return refuseWhatIsNotArchive(check_path);
}

base::Status removeArchiveToQuarantine(const ArchiveDeleteTarget& target) {
  const ServiceOps& ops = serviceOps();
  // Built by appending to the path, so the quarantine is a sibling in the same parent directory
  // and one rename is enough to move the archive there.
  const std::string quarantine = fmt::format("{}{}{}", target.Path, kDeletingInfix, ::getpid());
  const std::string tombstone = target.Path + std::string(kDeletionPendingSuffix);

  const std::string pending = TRY(readArchiveDeletionPending(target.Path));
  if (!pending.empty())
    return base::Fail(base::Errorf("archive deletion already pending at {}", pending));
  const std::string existing = TRY(findArchiveDeletionQuarantine(target.Path));
  if (!existing.empty())
    return base::Fail(base::Errorf("archive deletion quarantine already exists: {}", existing));
  // Asks for the exact name this process would use. On POSIX systems, renaming a directory onto an
  // existing empty one succeeds and replaces it.
  if (TRY(lstatMaybe(quarantine))) {
    return base::Fail(base::Errorf("archive deletion quarantine already exists: {}", quarantine));
  }
  if (auto st = revalidateArchiveDeleteTarget(target, target.Path); !st) {
    return base::Fail(base::Wrap(st.error(), "archive identity changed after validation"));
  }
  // Comes after the revalidation, so something that has appeared at the path since is an error and
  // not a silent success.
  if (!target.Info) return base::Ok();

  // Must come before the rename: whatever interrupts the steps below, a record naming the
  // quarantine is already on disk.
  TRY(writeArchiveDeletionPending(tombstone, quarantine));
  crashhook::Maybe("archive_delete.after_tombstone");
  // Checks once more because the archive may have been swapped while the tombstone was written.
  if (auto st = revalidateArchiveDeleteTarget(target, target.Path); !st) {
    return base::Fail(base::Wrapf(
        st.error(), "archive identity changed before quarantine; deletion blocked by {}",
        tombstone));
  }
  if (auto st = ops.Rename(target.Path, quarantine); !st) {
    return base::Fail(base::Wrapf(st.error(), "quarantine validated archive at {}", quarantine));
  }
  crashhook::Maybe("archive_delete.after_quarantine");

  // After the rename the live path must be empty. Anything found there was created since, and
  // deletion stops while the quarantine is still whole.
  auto live = lstatMaybe(target.Path);
  if (!live)
    return base::Fail(base::Wrap(live.error(), "inspect archive live path after quarantine"));
  if (*live) {
    return base::Fail(base::Errorf(
        "archive live path was recreated during quarantine; deletion blocked at {}", quarantine));
  }
  // The rename went by name and may have moved something other than the validated directory. On a
  // mismatch it stays in the quarantine, neither deleted nor moved back.
  if (auto st = revalidateArchiveDeleteTarget(target, quarantine); !st) {
    return base::Fail(base::Wrapf(
        st.error(), "quarantined archive identity mismatch; replacement preserved at {}",
        quarantine));
  }
  if (auto st = revalidateArchiveDeleteTarget(target, quarantine); !st) {
    return base::Fail(base::Wrapf(
        st.error(), "quarantined archive changed before removal; preserved at {}", quarantine));
  }
  // Info is set here, because a target without it has already returned above.
  const FileIdentity identity{target.Info->st_dev, target.Info->st_ino};
  // The removal stops at its first failure, so the quarantine may be left half emptied. The
  // tombstone then keeps marking the deletion as unfinished.
  if (auto st = ops.RemoveArchive(quarantine, identity); !st) {
    return base::Fail(base::Wrapf(st.error(),
                                  "archive deletion stopped after isolation; do not recreate {} "
                                  "until the partial quarantine is resolved at {}",
                                  target.Path, quarantine));
  }
  crashhook::Maybe("archive_delete.after_removal");

  live = lstatMaybe(target.Path);
  if (!live) return base::Fail(base::Wrap(live.error(), "verify deleted archive live path"));
  if (*live) {
    return base::Fail(base::Errorf(
        "archive live path was recreated during deletion; recovery tombstone remains at {}",
        tombstone));
  }
  // The tombstone may go only once both the live path and the quarantine are seen to be absent;
  // until then it is the record of the deletion.
  auto quarantined = lstatMaybe(quarantine);
  if (!quarantined)
    return base::Fail(base::Wrap(quarantined.error(), "verify deleted archive quarantine"));
  if (*quarantined) {
    return base::Fail(base::Errorf(
        "archive quarantine was recreated during deletion; recovery tombstone remains at {}",
        tombstone));
  }
  // A tombstone that is already gone is the wanted end state and counts as success.
  if (auto st = ops.Remove(tombstone); !st && !base::Is(st.error(), base::ErrNotExist)) {
    return base::Fail(
        base::Wrapf(st.error(), "archive deleted but recovery tombstone remains at {}", tombstone));
  }
  return base::Ok();
}

}  // namespace strovia::lifecycle
