// Serving the desktop application's production build on the API's own
// origin: its files as they are, and index.html (with the session cookie)
// for every route of the application. Only what lies inside the app
// directory once links are resolved is served; to another account (which
// can reach loopback too) only what that account could read itself, and
// never the page.
#include <fcntl.h>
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

// The file as the reply, read from disk piece by piece while it is sent (a
// single requested range of it as 206), or the reply that opening it calls
// for.
void ServeFile(const Request& r, ResponseWriter& w, const std::string& path) {
  // Not blocking on open: a FIFO in the directory would otherwise hold the
  // request until something writes to it. The path has its links resolved
  // already: one put in its place since is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      writeNotFound(w);
    } else if (errno == EACCES || errno == EPERM) {
      WritePlain(w, 403, "403 Forbidden\n");
    } else {
      WritePlain(w, 500, "500 Internal Server Error\n");
    }
    return;
  }
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    writeNotFound(w);
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  ByteRange part{0, size};
  const RangeAnswer answer = AnswerRange(r, size, part);
  if (answer == RangeAnswer::kUnsatisfiable) {
    w.headers().Set("Content-Range", "bytes */" + std::to_string(size));
    WritePlain(w, 416, "416 Requested Range Not Satisfiable\n");
    return;
  }
  w.headers().Set("Content-Type", ContentTypeFor(path));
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

// The path with every link resolved, or nullopt when it does not resolve.
std::optional<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The resolved form of root/rel when it lies inside the resolved root
// (the root itself included), else nullopt.
std::optional<std::string> InsideRoot(const std::string& root, const std::string& rel) {
  auto real_root = Resolved(root);
  auto real = Resolved(rel.empty() ? root : base::filepath::Join(root, rel));
  if (!real_root || !real) return std::nullopt;
  if (*real == *real_root) return real;
  const std::string prefix = *real_root == "/" ? "/" : *real_root + "/";
  if (!base::HasPrefix(*real, prefix)) return std::nullopt;
  return real;
}

// Whether an account other than ours, whose groups we cannot know, could
// read the file at this resolved path itself: every directory on the way
// searchable by all, and the file readable by all.
bool ReadableByAnyone(const std::string& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  std::string dir = base::filepath::Dir(real);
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

  if (!rel.empty()) {
    auto info = base::Stat(base::filepath::Join(root, rel));
    if (info && !info->IsDir()) {
      // index.html is only ever served at its directory, with the cookie.
      if (base::HasSuffix(r.path, "/index.html")) {
        w.headers().Set("Location", "./");
        w.WriteHeader(301);
        return;
      }
      // A link that leads out of the app directory leads nowhere.
      auto real = InsideRoot(root, rel);
      if (!real) {
        writeNotFound(w);
        return;
      }
      if (!peerIsOwnUser(r) && !ReadableByAnyone(*real)) {
        writeError(w, 403, "local app is only available to the user running Strovia");
        return;
      }
      ServeFile(r, w, *real);
      return;
    }
    // A missing script or stylesheet never receives the application page.
    if (!base::filepath::Ext(rel).empty()) {
      writeNotFound(w);
      return;
    }
  }

  const std::string index = base::filepath::Join(root, "index.html");
  auto index_info = base::Stat(index);
  if (!index_info || !index_info->IsRegular()) {
    writeNotFound(w);
    return;
  }
  // The page hands out the cookie, and with it the archive: only to the
  // user's own processes, not to every account that can reach loopback.
  if (!peerIsOwnUser(r)) {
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
  auto real_index = InsideRoot(root, "index.html");
  if (!real_index) {
    w.headers().Remove("Set-Cookie");
    writeNotFound(w);
    return;
  }
  w.headers().Set("Cache-Control", "no-store");
  ServeFile(r, w, *real_index);
}

}  // namespace strovia::api
