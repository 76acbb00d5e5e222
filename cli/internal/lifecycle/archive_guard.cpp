#include "cli/internal/lifecycle/archive_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/copies/copies.h"

namespace strovia::lifecycle {

namespace fp = base::filepath;

namespace {

// Both cleaned and absolute.
bool isSameOrAncestor(std::string_view dir, std::string_view path) {
  if (dir == path || dir == "/") return true;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The home directory and every ancestor up to "/", as the system resolves
// them; nothing when the home cannot be resolved (it may not exist).
std::vector<struct stat> resolvedChain(const std::string& home) {
  std::vector<struct stat> chain;
  char* real = ::realpath(home.c_str(), nullptr);
  if (real == nullptr) return chain;
  std::string at = real;
  ::free(real);
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) chain.push_back(st);
    if (at == "/" || at.empty()) break;
    at = fp::Dir(at);
  }
  return chain;
}

// Entries a data directory holds because Strovia put them there, by writer.
constexpr std::array<std::string_view, 19> kArchiveEntries = {
    "strovia.db",
    "strovia.db-wal",
    "strovia.db-shm",
    "strovia.db-journal",  // the archive and SQLite's files
    "sources.json",
    "blobs",         // capture
    "models",        // the local embedding model
    "machine.json",  // the machine identity
    "cloud-sync.json",
    "consent.json",
    "storage-optimization.json",  // cloud gates and storage policy
    "restore-staging",
    copies::kRestoredCopiesDir,  // restore and pull
    "artifact-spool",            // artifact backup
    "credentials.json",          // the stored login
    "api-token",                 // the local API
    "log",
    ".strovia-archive-root",  // the service
    "daemon-health-failed",   // the daemon's failed health write
};

// State files written through a temporary sibling ("<name>.<unique>.tmp",
// or "<name>.tmp" by older writers); a crash can leave one behind.
constexpr std::array<std::string_view, 6> kTemporaryWritten = {
    "sources.json",
    "machine.json",
    "cloud-sync.json",
    "consent.json",
    "storage-optimization.json",
    "credentials.json",
};

// How many foreign names a refusal spells out.
constexpr size_t kNamesShown = 5;

base::Result<std::vector<std::string>> listNames(std::string_view dir) {
  const std::string path(dir);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int saved = errno;
  ::closedir(d);
  if (saved != 0) return base::Fail(base::ErrnoError("readdirent", path, saved));
  return names;
}

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

namespace internal {

std::vector<std::string> parseMountPoints(std::string_view mountinfo) {
  std::vector<std::string> points;
  for (std::string_view line : base::Split(mountinfo, "\n")) {
    // mount id, parent id, major:minor, root, mount point, ...
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 5) continue;
    points.push_back(unescapeMountPath(fields[4]));
  }
  return points;
}

}  // namespace internal

base::Status refuseHomeDirectories(std::string_view path, const std::optional<struct stat>& info,
                                   const std::vector<std::string>& homes) {
  const std::string dir = fp::Clean(path);
  for (const std::string& home : homes) {
    if (base::TrimSpace(home).empty()) continue;
    bool contains = isSameOrAncestor(dir, fp::Clean(home));
    if (!contains && info) {
      for (const struct stat& st : resolvedChain(home)) {
        if (sameObject(st, *info)) {
          contains = true;
          break;
        }
      }
    }
    if (contains)
      return base::Fail(base::Errorf("data directory is or contains the home directory {}", home));
  }
  return base::Ok();
}

base::Status refuseMountPoints(std::string_view dir) {
#if defined(__linux__)
  auto table = base::ReadFile("/proc/self/mountinfo");
  if (!table) return base::Fail(base::Wrap(table.error(), "read mount table"));
  const std::string clean = fp::Clean(dir);
  for (const std::string& point : internal::parseMountPoints(*table)) {
    if (point.starts_with('/') && isSameOrAncestor(clean, fp::Clean(point))) {
      return base::Fail(base::Errorf("data directory spans mount point {}", base::Quote(point)));
    }
  }
#else
  (void)dir;
#endif
  return base::Ok();
}

std::optional<uint64_t> mountIDOf(int fd) {
#if defined(__linux__) && defined(STATX_MNT_ID)
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID) != 0) {
    return sx.stx_mnt_id;
  }
#endif
#if defined(__linux__)
  // Kernels before statx knew mount ids still show them per descriptor.
  auto info = base::ReadFile(fmt::format("/proc/self/fdinfo/{}", fd));
  if (!info) return std::nullopt;
  for (std::string_view line : base::Split(*info, "\n")) {
    if (!line.starts_with("mnt_id:")) continue;
    const std::string_view value = base::TrimSpace(line.substr(7));
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (ec == std::errc() && end == value.data() + value.size()) return id;
  }
#else
  (void)fd;
#endif
  return std::nullopt;
}

bool archiveTopLevelEntry(std::string_view name) {
  if (std::find(kArchiveEntries.begin(), kArchiveEntries.end(), name) != kArchiveEntries.end())
    return true;
  // A new archive made under a name of its own ("strovia.db.creating-<pid>-<n>",
  // with SQLite's files), left by a process that died making it.
  if (name.starts_with("strovia.db.creating-")) return true;
  if (!name.ends_with(".tmp")) return false;
  return std::any_of(
      kTemporaryWritten.begin(), kTemporaryWritten.end(), [name](std::string_view file) {
        return name.size() > file.size() + 1 && name.starts_with(file) && name[file.size()] == '.';
      });
}

base::Status refuseForeignEntries(std::string_view dir) {
  auto names = listNames(dir);
  if (!names) return base::Fail(base::Wrap(names.error(), "list data directory"));
  std::vector<std::string> foreign;
  for (std::string& name : *names) {
    if (!archiveTopLevelEntry(name)) foreign.push_back(std::move(name));
  }
  if (foreign.empty()) return base::Ok();
  std::sort(foreign.begin(), foreign.end());
  std::vector<std::string> shown;
  for (size_t i = 0; i < foreign.size() && i < kNamesShown; ++i)
    shown.push_back(base::Quote(foreign[i]));
  std::string list = base::Join(shown, ", ");
  if (foreign.size() > kNamesShown)
    list += fmt::format(" and {} more", foreign.size() - kNamesShown);
  return base::Fail(base::Errorf("data directory holds entries Strovia does not write: {}", list));
}

}  // namespace strovia::lifecycle
