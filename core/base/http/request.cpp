/*
 * Checks requests before they are sent, and reads or rewrites the URL and header texts around
 * them. ParseHTTPURL is the one judge of a URL: ValidateRequest passes its error on, while
 * DisplayURL turns a failure into a fixed text. The header functions work on plain strings and
 * need no libcurl.
 */
#include <memory>

#include "core/base/http/curl_library.h"
#include "core/base/http/http.h"
#include "core/base/http/url_internal.h"
#include "core/base/text.h"

namespace strovia::http {

const base::Error ErrInvalidRequest = base::NewSentinel("invalid request");

namespace internal {

void URLDeleter::operator()(CURLU* u) const { LoadedCurl().url_cleanup(u); }

namespace {

// A part the URL lacks gives "", the same as an empty one. The text is allocated by libcurl, so it
// is copied and then released with libcurl's own free.
std::string Part(CURLU* u, CURLUPart part) {
  const CurlLibrary& curl = LoadedCurl();
  char* out = nullptr;
  if (curl.url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl.free(out);
  return s;
}

base::Error Invalid(std::string message) {
  return base::WrapMessage(std::move(message), ErrInvalidRequest);
}

}  // namespace

base::Result<URLHandle> ParseHTTPURL(std::string_view url) {
  const CurlLibrary* curl = TRY(LoadCurl());
  URLHandle u(curl->url());
  if (!u) return base::Fail(base::Errorf("out of memory"));
  // curl needs a terminated string; the URL may be a view.
  std::string text(url);
  // Unknown schemes are parsed too, so that the refusal can name them.
  CURLUcode rc = curl->url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return base::Fail(Invalid(fmt::format("parse URL: {}", curl->url_strerror(rc))));
  // Compared in lower case, so "HTTPS" is accepted like "https".
  std::string scheme = base::AsciiLower(Part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return base::Fail(Invalid(fmt::format("unsupported protocol scheme {}", base::Quote(scheme))));
  if (Part(u.get(), CURLUPART_HOST).empty()) return base::Fail(Invalid("URL has no host"));
  return u;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace internal

// The first fault found ends the check, in the order method, URL, body source, headers. Nothing is
// read from the body source; it is only asked for its length, and 0 passes.
base::Status ValidateRequest(const Request& req) {
  if (!internal::IsToken(req.method))
    return base::Fail(internal::Invalid(fmt::format("invalid method {}", base::Quote(req.method))));
  TRY(internal::ParseHTTPURL(req.url));
  if (req.body_source != nullptr) {
    if (!req.body.empty())
      return base::Fail(internal::Invalid("request has both a body and a body source"));
    if (req.method == "GET" || req.method == "HEAD")
      return base::Fail(
          internal::Invalid(fmt::format("{} request cannot carry a body", req.method)));
    if (req.body_source->Length() < 0)
      return base::Fail(internal::Invalid("body source has a negative length"));
  }
  // CR or LF would end the header line early. The length 3 given with the set of forbidden bytes
  // keeps its NUL, at which a plain literal would stop.
  for (const Header& h : req.headers) {
    if (!internal::IsToken(h.name))
      return base::Fail(
          internal::Invalid(fmt::format("invalid header name {}", base::Quote(h.name))));
    // The value is never quoted: it may be a credential.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return base::Fail(
          internal::Invalid(fmt::format("invalid value for header {}", base::Quote(h.name))));
  }
  return base::Ok();
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!internal::IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new word, so "x-REQUEST-id" becomes "X-Request-Id" and "a1b" becomes
    // "A1b".
    upper = c == '-';
  }
  return out;
}

std::string DisplayURL(std::string_view url) {
  auto u = internal::ParseHTTPURL(url);
  if (!u) return "<invalid URL>";
  CURLU* h = u->get();
  std::string out = internal::Part(h, CURLUPART_SCHEME) + "://" + internal::Part(h, CURLUPART_HOST);
  std::string port = internal::Part(h, CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  out += internal::Part(h, CURLUPART_PATH);
  return out;
}

// The result is a view into this response's headers: it must not outlive them or be kept across a
// change to them.
std::string_view Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && base::AsciiLower(h.name) == base::AsciiLower(name))
      return h.value;
  }
  return {};
}

bool Response::RangeStartsAt(int64_t at) const {
  std::string_view range = base::TrimSpace(HeaderValue("Content-Range"));
  if (!range.starts_with("bytes ")) return false;
  range.remove_prefix(6);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = base::ParseInt(base::TrimSpace(range.substr(0, dash)));
  return first && *first == at;
}

}  // namespace strovia::http
