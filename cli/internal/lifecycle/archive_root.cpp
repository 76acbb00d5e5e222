/*
 * Decides whether a directory may serve as an archive root and prepares directories and markers
 * for that use. validateArchiveRootForInstall looks for traces of a deletion first, then lets the
 * default location pass, and only then inspects a custom directory for links, type, marker,
 * database or emptiness. It changes nothing on disk; creating directories, writing the marker and
 * setting modes is left to the two ensure functions.
 */
#include "cli/internal/lifecycle/archive_root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/lifecycle/deletion.h"
#include "core/base/files.h"
#include "core/base/path.h"

namespace strovia::lifecycle {

namespace fp = base::filepath;

namespace {

// chmod follows a final symbolic link, so both callers establish with Lstat beforehand that the
// path is not one.
base::Status chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::ErrnoError("chmod", path, errno));
  return base::Ok();
}

base::Result<bool> dirIsEmpty(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return base::Fail(base::ErrnoError("open", path, errno));
  // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
  // be zero before the loop; otherwise an unreadable directory could pass as empty.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return false;
  }
  if (errno != 0) return base::Fail(base::ErrnoError("readdirent", path, errno));
  return true;
}

std::string recoveryMessage(std::string_view path) {
  return "archive deletion requires recovery at " + std::string(path) +
         "; resolve it before reinstalling";
}

}  // namespace

base::Status ensurePrivateDirectory(std::string_view path) {
  TRY(base::MkdirAll(path, base::kPrivateDirMode));
  const base::FileInfo info = TRY(base::Lstat(path));
  if (info.IsSymlink() || !info.IsDir()) {
    return base::Fail(base::Errorf("{} must be a real directory", path));
  }
  // Applied to new and existing directories alike, so one that was already there with 0755 ends up
  // at 0700.
  return chmodPath(std::string(path), base::kPrivateDirMode);
}

// Works on text alone: links are not resolved and nothing needs to exist, so two spellings that
// meet through a link count as different.
bool samePath(std::string_view a, std::string_view b) {
  auto abs_a = fp::Abs(a);
  auto abs_b = fp::Abs(b);
  if (!abs_a || !abs_b) return false;
  return fp::Clean(*abs_a) == fp::Clean(*abs_b);
}

base::Status ensureArchiveRootMarker(std::string_view data_dir) {
  const std::string path = fp::Join(data_dir, kArchiveRootMarkerName);
  auto info = base::Lstat(path);
  if (!info) {
    // Only a missing file leads to writing. Any other failure is returned, since a marker might be
    // there unseen.
    if (!base::Is(info.error(), base::ErrNotExist)) return base::Fail(info.error());
    return base::WriteFile(path, kArchiveRootMarkerContent, base::kPrivateFileMode);
  }
  if (!info->IsRegular())
    return base::Fail(base::NewError("existing marker is not a regular file"));
  const std::string content = TRY(base::ReadFile(path));
  if (content != kArchiveRootMarkerContent) {
    return base::Fail(base::NewError("existing marker has unexpected contents"));
  }
  return chmodPath(path, base::kPrivateFileMode);
}

bool validArchiveRootMarker(std::string_view dir) {
  const std::string path = fp::Join(dir, kArchiveRootMarkerName);
  auto info = base::Lstat(path);
  if (!info || !info->IsRegular()) return false;
  auto content = base::ReadFile(path);
  return content && *content == kArchiveRootMarkerContent;
}

bool regularArchiveDatabase(std::string_view dir) {
  auto info = base::Lstat(fp::Join(dir, "strovia.db"));
  return info && info->IsRegular();
}

base::Status validateArchiveRootForInstall(std::string_view data_dir) {
  const std::string path = fp::Clean(data_dir);
  // Both deletion checks come before the shortcut for the default location, so an unfinished
  // deletion blocks that one too.
  const std::string pending = TRY(readArchiveDeletionPending(path));
  if (!pending.empty()) return base::Fail(base::NewError(recoveryMessage(pending)));
  const std::string quarantine = TRY(findArchiveDeletionQuarantine(path));
  if (!quarantine.empty()) return base::Fail(base::NewError(recoveryMessage(quarantine)));

  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return base::Fail(base::NewError("home directory is not known"));
  if (samePath(path, fp::Join(home, ".strovia"))) return base::Ok();

  // Covers the last component as well as the parents, so a link to a genuine archive is refused
  // before its contents are considered.
  TRY(clibase::rejectSymlinkPathComponents(path));
  auto info = base::Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(info.error());
  }
  if (info->IsSymlink() || !info->IsDir()) {
    return base::Fail(base::NewError("custom data directory must be a real directory"));
  }
  // Either sign is enough whatever else the directory holds; without one, only an empty directory
  // passes.
  if (validArchiveRootMarker(path) || regularArchiveDatabase(path)) return base::Ok();
  if (TRY(dirIsEmpty(path))) return base::Ok();
  return base::Fail(base::Errorf("refuse non-empty custom data directory without {} or strovia.db",
                                 kArchiveRootMarkerName));
}

}  // namespace strovia::lifecycle
