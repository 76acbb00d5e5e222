#include "core/setupbackup/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/base/encoding.h"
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
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return kStatusConflict;
  base::Result<std::string> content =
      internal::ReadAtMost(fd->get(), kMaxFileBytes + 1, root.Full(file.Path));
  if (!content) return kStatusConflict;
  return Hash(*content) == file.Checksum ? kStatusIdentical : kStatusConflict;
}

// Removes the temporary file on every way out unless released.
class TempGuard {
 public:
  TempGuard(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TempGuard() { (void)::unlinkat(dir_, name_.c_str(), 0); }  // best effort: nothing to report to
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

 private:
  int dir_;
  std::string name_;
};

base::Status CloseChecked(base::UniqueFd& fd, std::string_view path) {
  if (::close(fd.Release()) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return base::Ok();
}

}  // namespace

namespace internal {

// Writes the file under a temporary name beside its target and hard-links it
// into place; the link fails with EEXIST when anything is at the target.
// All steps run relative to one open descriptor of the target's directory.
base::Status WriteAtomic(const base::Context& ctx, const RootDir& root, const File& file) {
  std::array<uint8_t, 16> random{};
  TRY(base::SecureRandom(random.data(), random.size()));
  const std::string temp_name =
      std::string(kRestoreTempPrefix) +
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));

  RootDir::Parent parent = TRY(root.OpenParent(file.Path));
  const std::string dir_rel = base::filepath::Dir(file.Path);
  const std::string temp_full = root.Full(base::filepath::Join(dir_rel, temp_name));

  base::UniqueFd fd(::openat(parent.dir.get(), temp_name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open", temp_full, errno));
  TempGuard guard(parent.dir.get(), temp_name);

  TRY(base::WriteAll(fd.get(), file.Data.view(), temp_full));
  if (::fchmod(fd.get(), static_cast<mode_t>((file.Mode & 0111) | 0600)) != 0) {
    return base::Fail(base::ErrnoError("chmod", temp_full, errno));
  }
  TRY(base::SyncFd(fd.get(), temp_full));
  TRY(CloseChecked(fd, temp_full));

  if (ctx.Done()) return ctx.Err();
  TRY(CheckParents(root, file.Path));
  if (::linkat(parent.dir.get(), temp_name.c_str(), parent.dir.get(), parent.name.c_str(), 0) !=
      0) {
    return base::Fail(base::ErrnoError("link", root.Full(file.Path), errno));
  }
  return base::Ok();
}

}  // namespace internal

RestoreOutcome Restore(const base::Context& ctx, const Bundle& bundle,
                       std::string_view target_dir, bool dry_run) {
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
      if (!st && internal::IsExists(st.error())) {
        status = kStatusConflict;
      } else if (!st) {
        out.status = st;
        return out;
      } else {
        ++result.Restored;
      }
    }
    if (status == kStatusConflict) ++result.Conflicts;
    if (status == kStatusIdentical) ++result.Skipped;
    result.Files.push_back(RestoreFile{file.Path, std::string(status)});
  }
  return out;
}

}  // namespace strovia::setupbackup
