/*
 * Stateless tests of a request's method and headers; the same-origin test needs proof while the
 * cross-site test needs a sign of a foreign page, so a request with neither header fails both.
 */
#include "cli/internal/apiserve/cookie_rules.h"

#include <string>

#include "cli/internal/apiserve/guard.h"
#include "core/base/text.h"

namespace strovia::apiserve {

bool changesState(const Request& r) {
  return r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
}

bool isJSONContentType(const Request& r) {
  const std::string header = r.headers.Get("Content-Type");
  std::string_view media = header;
  // Without a ';', find gives npos and substr keeps the whole value.
  media = base::TrimSpace(media.substr(0, media.find(';')));
  return base::EqualFold(media, "application/json");
}

bool isSameOriginRequest(const Request& r) {
  const std::string host = r.headers.Get("Host");
  if (base::TrimSpace(host).empty()) return false;
  if (r.headers.Has("Origin")) {
    return base::EqualFold(r.headers.Get("Origin"), "http://" + host);
  }
  return r.headers.Get("Sec-Fetch-Site") == "same-origin";
}

bool isCrossSiteRequest(const Request& r) {
  if (r.headers.Has("Sec-Fetch-Site")) {
    const std::string site = r.headers.Get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return true;
  }
  if (r.headers.Has("Origin")) {
    const std::string host = r.headers.Get("Host");
    if (base::TrimSpace(host).empty() ||
        !base::EqualFold(r.headers.Get("Origin"), "http://" + host))
      return true;
  }
  return false;
}

bool isDevelopmentOrigin(const Request& r) {
  return r.headers.Has("Origin") && isAllowedWebOrigin(r.headers.Get("Origin"));
}

}  // namespace strovia::apiserve
