/*
 * Deletes a directory tree through open descriptors, so that renaming a directory higher up in the
 * path cannot redirect an unlink. removeArchiveAnchored gets the parent's descriptor from
 * openDirectoryPathNoFollow, opens the quarantine below it, compares it with the identity the
 * caller validated, and passes the descriptor to removeDirectoryContentsAt, which empties it depth
 * first. Only after that succeeds is the emptied directory unlinked through the parent's
 * descriptor. The functions share no state; the archive's device and mount id travel down the
 * recursion as an argument.
 */
#include "cli/internal/lifecycle/anchored_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/archive_guard.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::lifecycle {

namespace fp = base::filepath;

namespace {

// O_NOFOLLOW guards only the last component of a path, which is why the calls below hand openat
// one name at a time. O_DIRECTORY makes the open fail on anything that is not a directory.
constexpr int kDirOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// An entry name quoted with escapes, for messages.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned: where char is signed, a byte from 0x80 up would be negative, fall below 0x20
  // and be escaped.
  for (const unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Byte 0x1b becomes \x1b, while bytes from 0x80 up pass unchanged, so UTF-8 names stay
        // readable.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Reads errno, so it must run before another call can change it. Where a close comes in between,
// listDir saves errno and builds the error itself.
base::Error sysErr(std::string_view op, std::string_view path) {
  return base::ErrnoError(op, path, errno);
}

base::Status fstatFd(int fd, struct stat* st, std::string_view what) {
  if (::fstat(fd, st) != 0) return base::Fail(sysErr("fstat", what));
  return base::Ok();
}

// Describes a link itself, not its target. A link to a directory therefore fails S_ISDIR and is
// unlinked like a file.
base::Status lstatAt(int dir_fd, const std::string& name, struct stat* st) {
  if (::fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(sysErr("fstatat", name));
  return base::Ok();
}

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Collects all names before the caller removes the first one, so unlinking does not disturb a
// listing in progress.
base::Result<std::vector<std::string>> listDir(int dir_fd) {
  // fdopendir takes the descriptor over; give it a duplicate positioned at
  // the start so the caller's stays usable.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(sysErr("dup", "directory"));
  // A duplicate shares its read position with the original, so an earlier listing of dir_fd may
  // have left it at the end. The rewind below is what makes a second listing complete.
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    // Saved because close may overwrite it.
    const int saved = errno;
    ::close(dup);
    return base::Fail(base::ErrnoError("fdopendir", "directory", saved));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int saved = errno;
  ::closedir(dir);
  if (saved != 0) return base::Fail(base::ErrnoError("readdirent", "directory", saved));
  return names;
}

}  // namespace

// Checks the path by name, resolves it, then walks the resolved form from "/" by descriptor. The
// closing fstat must match the stat taken at the start, which ties the returned descriptor to the
// directory the name led to then.
base::Result<base::UniqueFd> openDirectoryPathNoFollow(std::string_view raw) {
  const std::string path = fp::Clean(raw);
  if (!path.starts_with('/')) return base::Fail(base::NewError("directory path must be absolute"));
  TRY(clibase::rejectSymlinkPathComponents(path));
  struct stat expected {};
  if (::stat(path.c_str(), &expected) != 0) return base::Fail(sysErr("stat", path));

  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::Fail(sysErr("realpath", path));
  const std::string resolved = real;
  ::free(real);
  std::string want = path;
  // "/var/x" resolving to "/private/var/x" is accepted. "/var/x" resolving to "/data/x" is
  // refused, because want is then "/private/var/x".
  if (path == "/var" || path.starts_with("/var/") || path == "/tmp" || path.starts_with("/tmp/")) {
    // The macOS aliases; elsewhere these are ordinary directories and
    // resolve to themselves.
    if (resolved != path) want = "/private" + path;
  }
  if (resolved != want)
    return base::Fail(base::NewError("directory parent resolved through an unapproved symlink"));

  base::UniqueFd fd(::open("/", kDirOpenFlags));
  if (!fd.valid()) return base::Fail(sysErr("open", "/"));
  // Serves error messages only; each open uses the single name, relative to the previous
  // descriptor.
  std::string walked;
  // For "/" no component is left, and the root descriptor itself is returned.
  for (std::string_view part : base::Split(std::string_view(resolved).substr(1), "/")) {
    if (part.empty()) continue;
    walked += "/";
    walked += part;
    const std::string name(part);
    base::UniqueFd next(::openat(fd.get(), name.c_str(), kDirOpenFlags));
    if (!next.valid()) return base::Fail(sysErr("openat", walked));
    fd = std::move(next);
  }
  struct stat got {};
  TRY(fstatFd(fd.get(), &got, path));
  if (!sameObject(got, expected)) {
    return base::Fail(base::NewError("directory parent filesystem identity changed while opening"));
  }
  return fd;
}

// Keeps one descriptor open per nesting level while it recurses. An entry created after the
// listing is not seen here; it makes the later removal of its directory fail as not empty.
base::Status removeDirectoryContentsAt(int dir_fd, const ArchiveFilesystem& archive) {
  auto names = listDir(dir_fd);
  if (!names)
    return base::Fail(base::Wrap(names.error(), "enumerate quarantined archive by descriptor"));
  for (const std::string& name : *names) {
    const std::string q = quote(name);
    // A name with a slash would be resolved as a path, and ".." would climb out of dir_fd. listDir
    // already drops the two dot names, but the unlinks below rely on this rule.
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
      return base::Fail(base::Errorf("refuse ambiguous archive entry {}", q));
    }
    struct stat first {};
    if (auto st = lstatAt(dir_fd, name, &first); !st) {
      return base::Fail(base::Wrapf(st.error(), "inspect archive entry {}", q));
    }
    // Links, fifos and sockets take this branch too. They are never opened, only looked at twice
    // and unlinked.
    if (!S_ISDIR(first.st_mode)) {
      struct stat again {};
      if (auto st = lstatAt(dir_fd, name, &again); !st) {
        return base::Fail(base::Wrapf(st.error(), "revalidate archive entry {} before unlink", q));
      }
      if (!sameObject(first, again)) {
        return base::Fail(base::Errorf("archive entry {} path binding changed before unlink", q));
      }
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        return base::Fail(
            base::Wrapf(sysErr("unlinkat", name), "unlink verified archive entry {}", q));
      }
      continue;
    }
    // Tested before openat, so a directory of another filesystem is not even opened.
    if (first.st_dev != archive.Device) {
      return base::Fail(
          base::Errorf("refuse archive directory {} on a different filesystem device", q));
    }
    base::UniqueFd child(::openat(dir_fd, name.c_str(), kDirOpenFlags));
    if (!child.valid()) {
      return base::Fail(base::Wrapf(sysErr("openat", name),
                                    "open archive directory {} without following links", q));
    }
    struct stat opened {};
    if (auto st = fstatFd(child.get(), &opened, name); !st) {
      return base::Fail(base::Wrapf(st.error(), "inspect opened archive directory {}", q));
    }
    // Closes the gap between the lstat and the openat: the name may have been bound to another
    // directory in between.
    if (!sameObject(opened, first)) {
      return base::Fail(base::Errorf("archive directory {} changed while opening", q));
    }
    // A bind mount keeps the device of what it shows; only its mount id
    // tells that the directory belongs somewhere else.
    if (archive.MountID && mountIDOf(child.get()) != archive.MountID) {
      return base::Fail(base::Errorf("refuse archive directory {} on a different mount", q));
    }
    TRY(removeDirectoryContentsAt(child.get(), archive));
    // Release gives up ownership so that the result of close can be checked and the descriptor is
    // not closed twice.
    if (::close(child.Release()) != 0) {
      return base::Fail(base::Wrapf(sysErr("close", name), "close archive directory {}", q));
    }
    struct stat bound {};
    if (auto st = lstatAt(dir_fd, name, &bound); !st) {
      return base::Fail(
          base::Wrapf(st.error(), "revalidate archive directory {} before unlink", q));
    }
    // The recursion emptied the directory behind the descriptor, but the unlink goes by name, so
    // the name must still lead to that same directory.
    if (!S_ISDIR(bound.st_mode) || !sameObject(bound, opened)) {
      return base::Fail(base::Errorf("archive directory {} path binding changed before unlink", q));
    }
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
      return base::Fail(
          base::Wrapf(sysErr("unlinkat", name), "unlink verified archive directory {}", q));
    }
  }
  return base::Ok();
}

base::Status removeArchiveAnchored(std::string_view quarantine_path,
                                   const FileIdentity& validated) {
  const std::string path = fp::Clean(quarantine_path);
  // Stays open to the end, because the final check and the final unlink are made relative to it.
  auto parent = openDirectoryPathNoFollow(fp::Dir(path));
  if (!parent)
    return base::Fail(
        base::Wrap(parent.error(), "open archive quarantine parent without symlinks"));
  const std::string base_name = fp::Base(path);
  base::UniqueFd dir(::openat(parent->get(), base_name.c_str(), kDirOpenFlags));
  if (!dir.valid()) {
    return base::Fail(
        base::Wrap(sysErr("openat", path), "open quarantined archive without following links"));
  }
  struct stat st {};
  if (auto s = fstatFd(dir.get(), &st, path); !s) {
    return base::Fail(base::Wrap(s.error(), "inspect opened archive quarantine"));
  }
  // Comes before the first listing, so a mismatch leaves the directory found here untouched.
  if (!S_ISDIR(st.st_mode) || st.st_dev != validated.Device || st.st_ino != validated.Inode) {
    return base::Fail(
        base::NewError("opened archive quarantine has a different filesystem identity"));
  }
  struct stat dev_st {};
  if (auto s = fstatFd(dir.get(), &dev_st, path); !s) {
    return base::Fail(base::Wrap(s.error(), "inspect opened archive device"));
  }
  // Both limits come from the opened descriptor, not from the path. Without a mount id the mount
  // comparison is skipped and the device comparison alone applies.
  TRY(removeDirectoryContentsAt(dir.get(),
                                {.Device = dev_st.st_dev, .MountID = mountIDOf(dir.get())}));
  struct stat before {};
  if (auto s = fstatFd(dir.get(), &before, path); !s) {
    return base::Fail(base::Wrap(s.error(), "inspect opened archive identity before unlink"));
  }
  // Unlike the fstat above, this asks what the name is bound to now; the two must agree before the
  // name is removed.
  struct stat bound {};
  if (auto s = lstatAt(parent->get(), base_name, &bound); !s) {
    return base::Fail(base::Wrap(s.error(), "revalidate archive quarantine binding before unlink"));
  }
  if (!S_ISDIR(bound.st_mode) || !sameObject(bound, before)) {
    return base::Fail(base::NewError("archive quarantine path binding changed before unlink"));
  }
  if (::unlinkat(parent->get(), base_name.c_str(), AT_REMOVEDIR) != 0) {
    return base::Fail(base::Wrap(sysErr("unlinkat", path), "unlink verified archive quarantine"));
  }
  return base::Ok();
}

}  // namespace strovia::lifecycle
