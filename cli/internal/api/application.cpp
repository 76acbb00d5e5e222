// Serving the desktop application's production build on the API's own
// origin: its files as they are, and index.html (with the session cookie)
// for every route of the application.
#include <array>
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

// The file's bytes as the reply, or the reply that its read failure calls for.
void ServeFile(ResponseWriter& w, const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist)) {
      writeNotFound(w);
    } else if (base::Is(content.error(), base::ErrPermission)) {
      WritePlain(w, 403, "403 Forbidden\n");
    } else {
      WritePlain(w, 500, "500 Internal Server Error\n");
    }
    return;
  }
  w.headers().Set("Content-Type", ContentTypeFor(path));
  w.WriteHeader(200);
  w.Write(*content);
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
      ServeFile(w, base::filepath::Join(root, rel));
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
  w.headers().Set("Cache-Control", "no-store");
  ServeFile(w, index);
}

}  // namespace strovia::api
