/*
 * Sorts each bundle file into new, identical or conflict by looking at the target, then writes the
 * new ones unless it is a dry run. Validation and opening the target come first, so a bad bundle
 * or a missing target changes nothing. Every access then goes through the one opened RootDir, and
 * results gather in the outcome as the loop runs, so an early stop still reports the files
 * finished before it.
 */
#include "core/setupbackup/restore.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/setupbackup/root_dir.h"

namespace strovia::setupbackup {
namespace {

using internal::RootDir;

// What the target holds at the file's path.
std::string_view Classify(const RootDir& root, const File& file) {
  if (!internal::CheckParents(root, file.Path)) return kStatusConflict;
  if (base::Result<struct stat> st = root.Lstat(file.Path); st && !S_ISREG(st->st_mode)) {
    return kStatusConflict;
  }
  base::Result<base::UniqueFd> fd = root.OpenRead(file.Path);
  if (!fd) return internal::IsNoEntry(fd.error()) ? kStatusNew : kStatusConflict;
  struct stat opened;
  // The entry may have been swapped between Lstat and the open, so the type is checked again on
  // the descriptor itself.
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return kStatusConflict;
  // The extra byte keeps an oversized file from being cut to a prefix that hashes like the
  // bundle's file.
  base::Result<std::string> content =
      internal::ReadAtMost(fd->get(), kMaxFileBytes + 1, root.Full(file.Path));
  if (!content) return kStatusConflict;
  return Hash(*content) == file.Checksum ? kStatusIdentical : kStatusConflict;
}

}  // namespace

RestoreOutcome Restore(const base::Context& ctx, const Bundle& bundle, std::string_view target_dir,
                       bool dry_run) {
  RestoreOutcome out;
  if (base::Status valid = Validate(bundle); !valid) {
    out.status = valid;
    return out;
  }
  base::Result<RootDir> opened = RootDir::Open(target_dir);
  if (!opened) {
    out.status = base::Fail(opened.error());
    return out;
  }
  const RootDir& root = *opened;
  Result& result = out.result;
  result.Warnings.emplace_back(kStandardWarning);

  for (const File& file : bundle.Files) {
    if (ctx.Done()) {
      out.status = ctx.Err();
      return out;
    }
    std::string_view status = Classify(root, file);
    if (status == kStatusNew && !dry_run) {
      const std::string dir = base::filepath::Dir(file.Path);
      base::Status st = dir == "." ? base::Ok() : root.MkdirAll(dir, base::kPrivateDirMode);
      if (st) st = internal::CheckParents(root, file.Path);
      if (st) st = internal::WriteAtomic(ctx, root, file);
      // An entry that appeared after Classify is reported as a conflict and the loop goes on.
      if (!st && internal::IsExists(st.error())) {
        status = kStatusConflict;
      } else if (!st) {
        out.status = st;
        return out;
      } else {
        ++result.Restored;
      }
    }
    // Counted after the write, because a lost race has just turned "new" into "conflict".
    if (status == kStatusConflict) ++result.Conflicts;
    if (status == kStatusIdentical) ++result.Skipped;
    result.Files.push_back(RestoreFile{file.Path, std::string(status)});
  }
  return out;
}

}  // namespace strovia::setupbackup
