/*
 * Visits a tree in preorder without following links below the root. WalkTree settles what the root
 * is and hands a directory to walkDir, which calls the visitor first, then takes the whole listing
 * from readDir and recurses. Each listing is closed before the walk goes down, so depth costs
 * stack and memory but no open directory handles.
 */
#include "core/capture/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/files.h"
#include "core/base/path.h"

namespace strovia::capture::internal {
namespace {

EntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  if (S_ISREG(mode)) return EntryKind::kRegular;
  return EntryKind::kOther;
}

struct Listed {
  std::string name;
  EntryKind kind;
};

base::Result<std::vector<Listed>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open", dir, errno));
  std::vector<Listed> out;
  // A null from readdir means either the end or a failure, and only errno tells them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::optional<EntryKind> kind;
    switch (e->d_type) {
      case DT_DIR:
        kind = EntryKind::kDirectory;
        break;
      case DT_LNK:
        kind = EntryKind::kSymlink;
        break;
      case DT_REG:
        kind = EntryKind::kRegular;
        break;
      case DT_UNKNOWN:
        break;
      default:
        kind = EntryKind::kOther;
        break;
    }
    // Some filesystems leave d_type unknown, so the mode decides. Not following links keeps a link
    // to a directory from being entered.
    if (!kind) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        int code = errno;
        ::closedir(d);
        return base::Fail(base::ErrnoError("lstat", base::filepath::Join(dir, n), code));
      }
      kind = kindOfMode(st.st_mode);
    }
    out.push_back({std::string(n), *kind});
    errno = 0;
  }
  int code = errno;
  ::closedir(d);
  if (code != 0) return base::Fail(base::ErrnoError("readdirent", dir, code));
  // Order is by name, not by full path: a directory a holding x, beside a.txt, gives a, a/x,
  // a.txt, though a.txt sorts before a/x as a path.
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

base::Status walkDir(const WalkEntry& dir, const WalkVisitor& visit,
                     const WalkErrorHandler& unreadable) {
  WalkAction action = TRY(visit(dir));
  if (action == WalkAction::kSkipDir) return base::Ok();
  auto listed = readDir(dir.path);
  if (!listed) {
    // The handler's OK becomes this directory's result, so the parent's loop goes on to the next
    // sibling.
    if (unreadable) return unreadable(dir, listed.error());
    return base::Fail(listed.error());
  }
  for (Listed& l : *listed) {
    // Braced initialisers run left to right, so the join reads the name before it is moved from.
    WalkEntry entry{base::filepath::Join(dir.path, l.name), std::move(l.name), l.kind};
    if (entry.kind == EntryKind::kDirectory) {
      TRY(walkDir(entry, visit, unreadable));
    } else {
      TRY(visit(entry));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status WalkTree(std::string_view root, const WalkVisitor& visit,
                      const WalkErrorHandler& unreadable) {
  WalkEntry entry{std::string(root), base::filepath::Base(root), EntryKind::kOther};
  auto info = base::Lstat(root);
  if (!info) return base::Fail(info.error());
  entry.kind = kindOfMode(info->mode);
  if (entry.kind == EntryKind::kSymlink) {
    // A root given as a link to a directory is the directory the user meant.
    if (auto target = base::Stat(root); target && target->IsDir())
      entry.kind = EntryKind::kDirectory;
  }
  // A dangling link or a link to a file ends here as a single entry, and the visitor's action has
  // no effect.
  if (entry.kind != EntryKind::kDirectory) {
    TRY(visit(entry));
    return base::Ok();
  }
  return walkDir(entry, visit, unreadable);
}

}  // namespace strovia::capture::internal
