/*
 * Answers questions about a logged request and renders it as one line of text; the Authorization
 * value is compared whole or cut to its scheme word, and the rendered line shows a fixed marker in
 * its place.
 */
#include "tests/fakes/request_log.h"

#include "core/base/text.h"

namespace strovia::fakes {

std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::AsciiLower(k) == base::AsciiLower(name)) return v;
  return "";
}

bool LoggedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::AsciiLower(k) == base::AsciiLower(name)) return true;
  return false;
}

bool HasAuthorization(const LoggedRequest& r) { return r.has_authorization_; }

bool CarriesBearer(const LoggedRequest& r, std::string_view token) {
  // The match is exact: "bearer abc", or two blanks before the token, does not count.
  return r.has_authorization_ && r.authorization_ == "Bearer " + std::string(token);
}

std::string AuthorizationScheme(const LoggedRequest& r) {
  if (!r.has_authorization_) return "";
  // Trimming first keeps a leading blank from yielding an empty scheme: " Bearer abc" gives
  // "Bearer".
  std::string_view v = base::TrimSpace(r.authorization_);
  return std::string(v.substr(0, v.find(' ')));
}

std::string Describe(const LoggedRequest& r) {
  std::string out = r.method + " " + r.path;
  if (!r.query.empty()) out += "?" + r.query;
  out += " (" + (r.endpoint.empty() ? std::string("no route") : r.endpoint) + ")";
  if (HasAuthorization(r)) out += " Authorization: <redacted>";
  for (const auto& [k, v] : r.headers) out += " " + k + ": " + v;
  return out;
}

void PrintTo(const LoggedRequest& r, std::ostream* os) { *os << Describe(r); }

}  // namespace strovia::fakes
