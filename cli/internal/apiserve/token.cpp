/*
 * Loads the local API's token from its file under the data directory, makes that file on first
 * use, and describes it for diagnosis. Loading reads first and goes on to create only when the
 * file is absent; other read failures are returned, so an existing file is never replaced.
 * Creation makes the directory, generates the token, then opens the file exclusively, and a caller
 * that finds it already there goes back to reading. Inspection applies the same two tests but
 * reports both results.
 */
#include "cli/internal/apiserve/token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::apiserve {

const base::Error ErrTokenFilePermissions =
    base::NewSentinel("token file permissions must be 0600 or stricter");
const base::Error ErrTokenFileEmpty = base::NewSentinel("token file is empty");

namespace {

// Masks the group and other bits: 0640 & 077 is 040, so that file is refused, while 0600 and 0400
// give 0.
constexpr mode_t kGroupOtherBits = 077;
constexpr size_t kTokenBytes = 32;

base::Result<std::string> readToken(const std::string& path) {
  base::FileInfo info = TRY(base::Stat(path));
  // Tested before the content is read, so a file open to others is refused whatever it holds.
  if ((info.mode & kGroupOtherBits) != 0) return base::Fail(ErrTokenFilePermissions);
  auto content = base::ReadFile(path);
  if (!content) return base::Fail(base::Wrap(content.error(), "read token file"));
  std::string_view token = base::TrimSpace(*content);
  if (token.empty()) return base::Fail(ErrTokenFileEmpty);
  return std::string(token);
}

base::Result<std::string> generateToken() {
  unsigned char bytes[kTokenBytes];
  TRY(base::SecureRandom(bytes, sizeof bytes));
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                            base::Base64Alphabet::kURL, base::Base64Padding::kRaw);
}

}  // namespace

std::string TokenPath(std::string_view data_dir) {
  return base::filepath::Join(data_dir, "api-token");
}

base::Result<std::string> LoadOrCreateToken(std::string_view data_dir) {
  const std::string path = TokenPath(data_dir);
  auto existing = readToken(path);
  if (existing) return existing;
  if (!base::Is(existing.error(), base::ErrNotExist)) return existing;

  if (auto made = base::MkdirAll(base::filepath::Dir(path), base::kPrivateDirMode); !made) {
    return base::Fail(base::Wrap(made.error(), "create token parent"));
  }
  auto token = generateToken();
  if (!token) return base::Fail(base::Wrap(token.error(), "generate token"));

  int fd;
  do {
    // O_EXCL makes the open fail with EEXIST when the file has appeared since the read, so one
    // creator cannot overwrite another's token.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Copied at once, since later calls may change errno.
    const int code = errno;
    // Another process created it between our read and our create.
    if (code == EEXIST) return readToken(path);
    return base::Fail(base::Wrap(base::ErrnoError("open", path, code), "create token file"));
  }
  base::UniqueFd file(fd);
  const std::string content = *token + "\n";
  ssize_t n;
  do {
    n = ::write(file.get(), content.data(), content.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return base::Fail(base::Wrap(base::ErrnoError("write", path, errno), "write token file"));
  }
  // A short write is a success to the system and sets no errno, so it needs its own message.
  if (static_cast<size_t>(n) != content.size()) {
    return base::Fail(base::Wrap(base::Errorf("write {}: short write", path), "write token file"));
  }
  return *token;
}

TokenFileInspection InspectTokenFile(std::string_view data_dir) {
  TokenFileInspection out;
  out.path = TokenPath(data_dir);
  auto info = base::Stat(out.path);
  if (!info) {
    out.error = info.error();
    return out;
  }
  out.exists = true;
  out.is_private = (info->mode & kGroupOtherBits) == 0;
  auto content = base::ReadFile(out.path);
  if (!content) {
    out.error = content.error();
    out.empty = true;
  } else {
    out.empty = base::TrimSpace(*content).empty();
  }
  return out;
}

}  // namespace strovia::apiserve
