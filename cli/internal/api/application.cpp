// Serving the desktop application's production build on the API's own
// origin: its files as they are, and index.html (with the session cookie)
// for every route of the application. Files are opened beneath the app
// directory without following a link at any element, so that a folder
// another account may write, swapped for a link, leads nowhere; to another
// account (which can reach loopback too) only what that account could read
// itself, judged on the opened file, and never the page.
#include <fcntl.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cli/internal/api/server.h"
#include "cli/internal/apiserve/guard.h"
#include "cli/internal/apiserve/reply.h"
#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::api {

using apiserve::isLoopbackRequest;
using apiserve::kSessionCookieName;
using apiserve::Request;
using apiserve::ResponseWriter;
using apiserve::writeError;
using apiserve::writeNotFound;

namespace {

std::string ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  }};
  const std::string ext = base::AsciiLower(base::filepath::Ext(name));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

void WritePlain(ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

// One range of a file's bytes, [start, end).
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

enum class RangeAnswer { kWhole, kPart, kUnsatisfiable };

// What a "Range" header asks of a file of `size` bytes. Only a single range
// of bytes is answered in part; a header that does not parse, names another
// unit or asks for several ranges gets the whole file, as a server may
// answer any of these.
RangeAnswer AnswerRange(const Request& r, uint64_t size, ByteRange& part) {
  if (r.method != "GET" || !r.headers.Has("Range")) return RangeAnswer::kWhole;
  // A conditional range names a version we keep no validator for.
  if (r.headers.Has("If-Range")) return RangeAnswer::kWhole;
  const std::string header = r.headers.Get("Range");
  std::string_view range = base::TrimSpace(header);
  const size_t eq = range.find('=');
  if (eq == std::string_view::npos ||
      !base::EqualFold(base::TrimSpace(range.substr(0, eq)), "bytes"))
    return RangeAnswer::kWhole;
  range = base::TrimSpace(range.substr(eq + 1));
  if (range.find(',') != std::string_view::npos) return RangeAnswer::kWhole;
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::kWhole;
  const std::string_view first = range.substr(0, dash);
  const std::string_view last = range.substr(dash + 1);
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto n = base::ParseUint(digits);
    if (!n) return std::nullopt;
    return static_cast<uint64_t>(*n);
  };
  if (first.empty()) {
    // The last n bytes.
    const auto n = number(last);
    if (!n) return RangeAnswer::kWhole;
    if (*n == 0 || size == 0) return RangeAnswer::kUnsatisfiable;
    part = {size - std::min(*n, size), size};
    return RangeAnswer::kPart;
  }
  const auto start = number(first);
  if (!start) return RangeAnswer::kWhole;
  std::optional<uint64_t> end;
  if (!last.empty()) {
    end = number(last);
    if (!end || *end < *start) return RangeAnswer::kWhole;
  }
  if (*start >= size) return RangeAnswer::kUnsatisfiable;
  part = {*start, end ? std::min(*end, size - 1) + 1 : size};
  return RangeAnswer::kPart;
}

#if defined(O_PATH)
constexpr int kDirectoryOnly = O_PATH;
#else
constexpr int kDirectoryOnly = O_RDONLY;
#endif

// Bytes read from the file per piece of the reply: a reply the client does
// not read holds this much, not the file.
constexpr size_t kFilePiece = 64 * 1024;

// An open file, closed when the last reply that reads it is done.
struct OpenFile {
  explicit OpenFile(int fd) : fd(fd) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const int fd;
};

// What the name under the app directory opened to: the open file (or
// directory) and its status, or the error that opening it met.
struct AppEntry {
  std::shared_ptr<OpenFile> file;
  struct stat st {};
  int error = 0;
  // Whether every directory from the app directory down to the entry is
  // searchable by all; only told by the walk.
  bool dirs_searchable = true;
};

#if defined(__linux__)
// openat2 with the resolution confined beneath the directory and refusing
// every link, or -1 with errno ENOSYS where the kernel (or a filter on system
// calls) does not offer it.
int OpenBeneathAtOnce(int dir_fd, const std::string& rel) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    // A filter on system calls may answer EPERM for one it does not know.
    if (errno == EPERM || errno == E2BIG) errno = ENOSYS;
    return -1;
  }
}
#endif

// Opens rel (cleaned, relative, without "." or ".." elements) one element
// at a time, each relative to the directory opened before it and none of
// them followed when it is a link, so that nothing renamed or swapped for a
// link meanwhile leads the open anywhere the names did not.
AppEntry OpenByWalk(int root_fd, const std::string& rel) {
  AppEntry entry;
  std::vector<std::string_view> names;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
      entry.error = ENOENT;
      return entry;
    }
    names.push_back(name);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (names.empty()) {
    entry.error = ENOENT;
    return entry;
  }
  int dir = root_fd;
  std::unique_ptr<OpenFile> held;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    const bool last = i + 1 == names.size();
    const int flags = last ? O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW
                           : kDirectoryOnly | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    const int fd = ::openat(dir, name.c_str(), flags);
    if (fd < 0) {
      entry.error = errno;
      return entry;
    }
    auto opened = std::make_unique<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      entry.error = errno;
      return entry;
    }
    if (S_ISLNK(st.st_mode)) {
      entry.error = ELOOP;
      return entry;
    }
    if (last) {
      entry.st = st;
      entry.file = std::shared_ptr<OpenFile>(opened.release());
      return entry;
    }
    if (!S_ISDIR(st.st_mode)) {
      entry.error = ENOTDIR;
      return entry;
    }
    if ((st.st_mode & S_IXOTH) == 0) entry.dirs_searchable = false;
    held = std::move(opened);
    dir = held->fd;
  }
  return entry;
}

// rel opened beneath the app directory without following a link at any
// element. `need_dirs` asks whether every directory on the way is
// searchable by all, which only the walk can tell.
AppEntry OpenBeneath(int root_fd, const std::string& rel, bool need_dirs) {
#if defined(__linux__)
  if (!need_dirs) {
    const int fd = OpenBeneathAtOnce(root_fd, rel);
    if (fd >= 0 || errno != ENOSYS) {
      AppEntry entry;
      if (fd < 0) {
        // A link met on the way: RESOLVE_NO_SYMLINKS answers ELOOP, as the
        // walk does; one leading out of the directory EXDEV.
        entry.error = errno == EXDEV ? ELOOP : errno;
        return entry;
      }
      entry.file = std::make_shared<OpenFile>(fd);
      if (::fstat(fd, &entry.st) != 0) {
        entry.error = errno;
        entry.file.reset();
      }
      return entry;
    }
  }
#endif
  return OpenByWalk(root_fd, rel);
}

// The opened file as the reply, read from disk piece by piece while it is
// sent (a single requested range of it as 206).
void ServeFile(const Request& r, ResponseWriter& w, const AppEntry& entry, std::string_view name) {
  auto file = entry.file;
  const auto size = static_cast<uint64_t>(entry.st.st_size);
  ByteRange part{0, size};
  const RangeAnswer answer = AnswerRange(r, size, part);
  if (answer == RangeAnswer::kUnsatisfiable) {
    w.headers().Set("Content-Range", "bytes */" + std::to_string(size));
    WritePlain(w, 416, "416 Requested Range Not Satisfiable\n");
    return;
  }
  w.headers().Set("Content-Type", ContentTypeFor(name));
  w.headers().Set("Accept-Ranges", "bytes");
  if (answer == RangeAnswer::kPart) {
    w.headers().Set("Content-Range", "bytes " + std::to_string(part.start) + "-" +
                                         std::to_string(part.end - 1) + "/" + std::to_string(size));
    w.WriteHeader(206);
  } else {
    w.WriteHeader(200);
  }
  w.StreamSized(part.end - part.start, [file, part](apiserve::StreamWriter& out) {
    std::string piece(static_cast<size_t>(std::min<uint64_t>(kFilePiece, part.end - part.start)),
                      '\0');
    for (uint64_t at = part.start; at < part.end && !out.context().Done();) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), part.end - at));
      const ssize_t got = ::pread(file->fd, piece.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      // A file cut short while sent ends the reply early, and with it the
      // connection: the client sees a short body, never other bytes.
      if (got <= 0) return;
      if (!out.Write(std::string_view(piece.data(), static_cast<size_t>(got))) || !out.Flush())
        return;
      at += static_cast<uint64_t>(got);
    }
  });
}

// The reply to an app entry that did not open.
void WriteOpenFailure(ResponseWriter& w, int error) {
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
    writeNotFound(w);
  } else if (error == EACCES || error == EPERM) {
    WritePlain(w, 403, "403 Forbidden\n");
  } else {
    WritePlain(w, 500, "500 Internal Server Error\n");
  }
}

// Whether an account other than ours, whose groups we cannot know, could
// search every directory from the file system's root down to the app
// directory. The app directory is the owner's choice, so its own path is
// taken as it resolves now.
bool AppDirSearchableByAnyone(int root_fd, const std::string& root) {
  struct stat st {};
  if (::fstat(root_fd, &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) return false;
  std::string dir = base::filepath::Dir(std::string(buf));
  while (true) {
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (dir == "/" || dir == ".") return true;
    dir = base::filepath::Dir(dir);
  }
}

// The cookie's value as a browser may carry it: bytes a cookie cannot hold
// are dropped, and a value with a blank or a comma is quoted.
std::string CookieValue(std::string_view token) {
  std::string value;
  bool quote = false;
  for (unsigned char c : token) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') continue;
    if (c == ' ' || c == ',') quote = true;
    value.push_back(static_cast<char>(c));
  }
  return quote ? "\"" + value + "\"" : value;
}

}  // namespace

void Server::localAppHandler(Request& r, ResponseWriter& w) const {
  if (!isLoopbackRequest(r)) {
    writeError(w, 403, "local app is only available on loopback");
    return;
  }
  const std::string root = base::filepath::Clean(AppDir);
  const std::string rel = base::filepath::Clean("/" + r.path).substr(1);
  const int root_fd = ::open(root.c_str(), kDirectoryOnly | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    writeNotFound(w);
    return;
  }
  const OpenFile root_dir(root_fd);
  const bool own_user = peerIsOwnUser(r);

  if (!rel.empty()) {
    AppEntry entry = OpenBeneath(root_fd, rel, !own_user);
    // A link is never followed, nor anything named beyond one.
    if (entry.error == ELOOP) {
      writeNotFound(w);
      return;
    }
    if (entry.file && !S_ISDIR(entry.st.st_mode)) {
      // index.html is only ever served at its directory, with the cookie.
      if (base::HasSuffix(r.path, "/index.html")) {
        w.headers().Set("Location", "./");
        w.WriteHeader(301);
        return;
      }
      if (!S_ISREG(entry.st.st_mode)) {
        writeNotFound(w);
        return;
      }
      // The mode of what is served, not of what a name led to earlier.
      if (!own_user && ((entry.st.st_mode & S_IROTH) == 0 || !entry.dirs_searchable ||
                        !AppDirSearchableByAnyone(root_fd, root))) {
        writeError(w, 403, "local app is only available to the user running Strovia");
        return;
      }
      ServeFile(r, w, entry, rel);
      return;
    }
    if (!entry.file && entry.error != ENOENT && entry.error != ENOTDIR) {
      WriteOpenFailure(w, entry.error);
      return;
    }
    // A missing script or stylesheet never receives the application page.
    if (!base::filepath::Ext(rel).empty()) {
      writeNotFound(w);
      return;
    }
  }

  // The page hands out the cookie, and with it the archive: only to the
  // user's own processes, not to every account that can reach loopback.
  AppEntry index = OpenBeneath(root_fd, "index.html", false);
  if (!index.file || !S_ISREG(index.st.st_mode)) {
    writeNotFound(w);
    return;
  }
  if (!own_user) {
    writeError(w, 403, "local app is only available to the user running Strovia");
    return;
  }
  if (!AuthDisabled) {
    const std::string token(base::TrimSpace(Token));
    if (token.empty()) {
      writeError(w, 500, "local app token is unavailable");
      return;
    }
    w.headers().Add("Set-Cookie", std::string(kSessionCookieName) + "=" + CookieValue(token) +
                                      "; Path=/; HttpOnly; SameSite=Strict");
  }
  w.headers().Set("Cache-Control", "no-store");
  ServeFile(r, w, index, "index.html");
}

}  // namespace strovia::api
