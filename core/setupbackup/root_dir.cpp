/*
 * Walks relative paths from one open directory descriptor, segment by segment, and does the
 * reading, listing, creating and writing relative to the descriptor reached. Resolve is the shared
 * walk and leaves the last segment unopened, so each caller decides how to treat it; MkdirAll has
 * its own walk because it must create what is missing. WriteAtomic builds on both the walk and
 * CheckParents, and its temporary file is released by a guard whose lifetime depends on the order
 * of the locals.
 */
#include "core/setupbackup/root_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/base/encoding.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::setupbackup::internal {
namespace {

// O_NOFOLLOW covers only the last component of a name, so these flags keep links out only when
// each call gets a single segment.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int OpenAtRetry(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Removes the temporary name on every way out; once linked, the file lives
// on under its own name.
class TempGuard {
 public:
  // Build the guard only after the file has been created, or it could remove an entry that belongs
  // to someone else.
  TempGuard(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TempGuard() { (void)::unlinkat(dir_, name_.c_str(), 0); }  // best effort: nothing to report to
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

 private:
  // Borrowed, not owned: the descriptor must stay open until the guard is destroyed.
  int dir_;
  std::string name_;
};

// Releasing first keeps the UniqueFd from closing the same number again. The result is checked
// because close can report a write error that came late.
base::Status CloseChecked(base::UniqueFd& fd, std::string_view path) {
  if (::close(fd.Release()) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return base::Ok();
}

// Errors that carry no errno code, such as ErrPathEscapes, give 0 and so match neither ENOENT nor
// EEXIST.
int CodeOf(const base::Error& err) {
  const base::PathError* pe = base::As<base::PathError>(err);
  return pe == nullptr ? 0 : pe->code;
}

}  // namespace

const base::Error ErrPathEscapes = base::NewSentinel("path escapes from parent");
const base::Error ErrSymlinkDestination = base::NewSentinel("symlink destination");

bool IsNoEntry(const base::Error& err) { return CodeOf(err) == ENOENT; }
bool IsExists(const base::Error& err) { return CodeOf(err) == EEXIST; }

base::Result<RootDir> RootDir::Open(std::string_view dir) {
  const std::string path(dir);
  base::UniqueFd fd(OpenAtRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", path, errno));
  return RootDir(path, std::move(fd));
}

// Joins text only and checks nothing. A root of "/" with "a" gives "/a", not "//a".
std::string RootDir::Full(std::string_view rel) const {
  if (rel.empty() || rel == ".") return path_;
  if (!path_.empty() && path_.back() == '/') return path_ + std::string(rel);
  return path_ + "/" + std::string(rel);
}

// For "skills/a/run.sh" it opens "skills", then "a" below it, and returns that descriptor with the
// name "run.sh". Empty and "." segments are skipped, so "a//./b" works like "a/b", but ".." is
// refused even where it would stay inside, as in "a/../b".
base::Result<RootDir::Parent> RootDir::Resolve(std::string_view op, std::string_view rel) const {
  if (!rel.empty() && rel.front() == '/') {
    return base::Fail(base::Wrapf(ErrPathEscapes, "{} {}", op, rel));
  }
  std::vector<std::string_view> segments;
  for (std::string_view s : base::Split(rel, "/")) {
    if (s.empty() || s == ".") continue;
    if (s == "..") return base::Fail(base::Wrapf(ErrPathEscapes, "{} {}", op, rel));
    segments.push_back(s);
  }
  // A duplicate lets the walk replace its descriptor, and the caller own the result, while fd_
  // stays open for later calls.
  base::UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return base::Fail(base::ErrnoError(op, Full(rel), errno));
  // The path names the root itself, which "." reaches from its own descriptor.
  if (segments.empty()) return Parent{std::move(dir), "."};
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string name(segments[i]);
    base::UniqueFd next(OpenAtRetry(dir.get(), name.c_str(), kDirFlags));
    if (!next.valid()) return base::Fail(base::ErrnoError(op, Full(rel), errno));
    dir = std::move(next);
  }
  return Parent{std::move(dir), std::string(segments.back())};
}

base::Result<RootDir::Parent> RootDir::OpenParent(std::string_view rel) const {
  return Resolve("open", rel);
}

base::Result<struct stat> RootDir::Lstat(std::string_view rel) const {
  Parent p = TRY(Resolve("lstat", rel));
  struct stat st;
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("lstat", Full(rel), errno));
  }
  return st;
}

base::Result<std::vector<DirEntry>> RootDir::ReadDir(std::string_view rel) const {
  Parent p = TRY(Resolve("open", rel));
  const int fd = OpenAtRetry(p.dir.get(), p.name.c_str(), kDirFlags);
  if (fd < 0) return base::Fail(base::ErrnoError("open", Full(rel), errno));
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("readdirent", Full(rel), err));
  }
  std::vector<DirEntry> entries;
  base::Status status = base::Ok();
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) status = base::Fail(base::ErrnoError("readdirent", Full(rel), errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), {}};
    // Any failure here ends the whole listing with an error, even ENOENT for an entry removed
    // since it was read.
    if (::fstatat(::dirfd(d), e->d_name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      const std::string child = rel == "." ? entry.name : std::string(rel) + "/" + entry.name;
      status = base::Fail(base::ErrnoError("lstat", Full(child), errno));
      break;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (!status) return base::Fail(status.error());
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Result<base::UniqueFd> RootDir::OpenRead(std::string_view rel) const {
  Parent p = TRY(Resolve("open", rel));
  base::UniqueFd fd(
      OpenAtRetry(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", Full(rel), errno));
  return fd;
}

// Opens each segment and creates it only on ENOENT. The mode applies to directories made here;
// existing ones keep theirs.
base::Status RootDir::MkdirAll(std::string_view rel, mode_t mode) const {
  if (!rel.empty() && rel.front() == '/') {
    return base::Fail(base::Wrapf(ErrPathEscapes, "mkdir {}", rel));
  }
  base::UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return base::Fail(base::ErrnoError("mkdir", Full(rel), errno));
  for (std::string_view s : base::Split(rel, "/")) {
    if (s.empty() || s == ".") continue;
    if (s == "..") return base::Fail(base::Wrapf(ErrPathEscapes, "mkdir {}", rel));
    const std::string name(s);
    int fd = OpenAtRetry(dir.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means that someone else created the entry first. The open that follows still
      // refuses it if it is a link or not a directory.
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return base::Fail(base::ErrnoError("mkdir", Full(rel), errno));
      }
      fd = OpenAtRetry(dir.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) return base::Fail(base::ErrnoError("mkdir", Full(rel), errno));
    dir.Reset(fd);
  }
  return base::Ok();
}

base::Status CheckParents(const RootDir& root, std::string_view rel) {
  // For "skills/a/run.sh" the slash is found at 6, then at 8, then not at all, giving the prefixes
  // "skills", "skills/a" and the whole path. The search starts at index 1, so a leading slash
  // stays in the prefix and Lstat refuses it.
  for (size_t end = 0; end != std::string_view::npos;) {
    end = rel.find('/', end + 1);
    const std::string_view prefix = rel.substr(0, end);
    base::Result<struct stat> st = root.Lstat(prefix);
    if (!st) {
      // Below a missing prefix there is nothing left to inspect.
      if (IsNoEntry(st.error())) return base::Ok();
      return base::Fail(st.error());
    }
    if (S_ISLNK(st->st_mode)) return base::Fail(ErrSymlinkDestination);
  }
  return base::Ok();
}

base::Result<std::string> ReadAtMost(int fd, int64_t limit, std::string_view path_for_errors) {
  std::string out;
  struct stat st;
  // The size is only a hint for the reservation, capped by the limit; the loop reads until end of
  // file or the limit, whatever fstat said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<size_t>(std::min<int64_t>(st.st_size + 1, limit)));
  }
  char buf[64 * 1024];
  while (static_cast<int64_t>(out.size()) < limit) {
    // The last read is shortened so the result never exceeds the limit: with 100000, a full first
    // read of 65536 leaves 34464.
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size())));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path_for_errors, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Writes the file under a temporary name beside its target and hard-links it
// into place; the link fails with EEXIST when anything is at the target.
// All steps run relative to one open descriptor of the target's directory.
base::Status WriteAtomic(const base::Context& ctx, const RootDir& root, const File& file) {
  std::array<uint8_t, 16> random{};
  TRY(base::SecureRandom(random.data(), random.size()));
  const std::string temp_name = std::string(kRestoreTempPrefix) +
                                base::HexEncode(std::string_view(
                                    reinterpret_cast<const char*>(random.data()), random.size()));

  RootDir::Parent parent = TRY(root.OpenParent(file.Path));
  const std::string dir_rel = base::filepath::Dir(file.Path);
  const std::string temp_full = root.Full(base::filepath::Join(dir_rel, temp_name));

  // O_EXCL makes an existing name an error, so no other file is opened and overwritten.
  base::UniqueFd fd(::openat(parent.dir.get(), temp_name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", temp_full, errno));
  // Declared after parent, so it is destroyed first and the directory descriptor is still open for
  // the unlink.
  TempGuard guard(parent.dir.get(), temp_name);

  TRY(base::WriteAll(fd.get(), file.Data.view(), temp_full));
  // The umask affects the mode given to openat but not fchmod. A mode of 0755 becomes 0111 | 0600
  // = 0711.
  if (::fchmod(fd.get(), static_cast<mode_t>((file.Mode & 0111) | 0600)) != 0) {
    return base::Fail(base::ErrnoError("chmod", temp_full, errno));
  }
  // Flushing and closing come before the link, so a late write error shows up while the file has
  // only its temporary name.
  TRY(base::SyncFd(fd.get(), temp_full));
  TRY(CloseChecked(fd, temp_full));

  // Last point to cancel: after the link the file is in place, while here the guard still removes
  // everything.
  if (ctx.Done()) return ctx.Err();
  TRY(CheckParents(root, file.Path));
  // A rename would replace an existing entry; linkat fails instead. Afterwards both names refer to
  // one file until the guard removes the temporary one.
  if (::linkat(parent.dir.get(), temp_name.c_str(), parent.dir.get(), parent.name.c_str(), 0) !=
      0) {
    return base::Fail(base::ErrnoError("link", root.Full(file.Path), errno));
  }
  return base::Ok();
}

}  // namespace strovia::setupbackup::internal
