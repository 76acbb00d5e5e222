/*
 * Picks, normalises and vets the data directory's path. resolveServicePath yields the absolute
 * form that rejectSymlinkPathComponents needs, because that walk starts at "/" whatever it is
 * given. The walk runs Lstat on each longer prefix in turn, so a link is seen itself instead of
 * being followed.
 */
#include "cli/internal/clibase/datadir.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::clibase {

namespace fp = base::filepath;

std::string defaultDataDir() {
  if (const char* env = std::getenv("STROVIA_DATA_DIR")) {
    const std::string_view trimmed = base::TrimSpace(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto home = fp::HomeDir(); home && !home->empty()) return fp::Join(*home, ".strovia");
  return fp::Join(".local", "strovia");
}

base::Result<std::string> resolveServicePath(std::string_view path) {
  std::string text(base::TrimSpace(path));
  // With no known home directory the text stays as typed.
  if (auto expanded = fp::ExpandHome(text)) text = std::move(*expanded);
  if (text.empty()) return base::Fail(base::NewError("path is required"));
  return fp::Abs(text);
}

bool trustedDarwinSystemPathAlias(std::string_view path) {
  if (path != "/var" && path != "/tmp") return false;
  std::array<char, 64> buf{};
  const std::string name(path);
  const ssize_t n = ::readlink(name.c_str(), buf.data(), buf.size());
  // readlink does not report truncation, so a completely filled buffer counts as unreadable.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
  const std::string_view target(buf.data(), static_cast<size_t>(n));
  return (path == "/var" && target == "private/var") || (path == "/tmp" && target == "private/tmp");
}

base::Status rejectSymlinkPathComponents(std::string_view path) {
  std::string current = "/";
  if (path.starts_with('/')) path.remove_prefix(1);
  for (std::string_view part : base::Split(path, "/")) {
    // Doubled or trailing slashes give empty parts: "/a//b/" checks just /a and /a/b.
    if (part.empty()) continue;
    current = fp::Join(current, part);
    auto info = base::Lstat(current);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) return base::Ok();
      // Any other failure, such as denied access, is returned, since the component could not be
      // checked.
      return base::Fail(info.error());
    }
    // An accepted alias stays in `current`, so the next prefix is looked up through it.
    if (info->IsSymlink() && !trustedDarwinSystemPathAlias(current)) {
      return base::Fail(base::Errorf("data directory path contains symbolic link {}", current));
    }
  }
  return base::Ok();
}

}  // namespace strovia::clibase
