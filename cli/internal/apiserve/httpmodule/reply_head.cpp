/*
 * Builds the text that goes out before a reply's body, and for the transport's own errors the body
 * too. Both builders start with the status line and append fields in order, ending the head with
 * an empty line. A handler's fields are filtered one by one, and those for framing and connection
 * are then written from the caller's arguments, so that each has one source.
 */
#include "cli/internal/apiserve/httpmodule/reply_head.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace strovia_http {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The number is printed as given, and only the reason phrase is looked up: 404 gives "HTTP/1.1 404
// Not Found".
std::string StatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))) +
         "\r\n";
}

std::string HeaderLine(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(value).append("\r\n");
  return line;
}

// A field a handler set that would break the reply's framing or split it.
bool Unsendable(std::string_view name, std::string_view value) {
  if (name.empty()) return true;
  for (char ch : name) {
    // Rejects spaces and control characters, and a colon, which would end the name early.
    if (ch <= ' ' || ch == ':' || ch == 0x7f) return true;
  }
  for (char ch : value) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return true;
  }
  const beast::string_view n(name.data(), name.size());
  // ReplyHead writes these itself; a second copy from the handler could contradict the real
  // framing.
  return beast::iequals(n, "Content-Length") || beast::iequals(n, "Transfer-Encoding") ||
         beast::iequals(n, "Connection");
}

}  // namespace

std::string ErrorReply(int status, std::string_view text) {
  const std::string body = "{\"error\":\"" + std::string(text) + "\"}\n";
  std::string out = StatusLine(status);
  out += "Content-Type: application/json\r\n";
  out += "X-Frame-Options: DENY\r\n";
  out += "Content-Security-Policy: frame-ancestors 'none'\r\n";
  out += "Connection: close\r\n";
  // The length counts the newline that ends the body: the text "x" makes 14 bytes.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string ReplyHead(const StroviaHttpReply& r, unsigned version, bool keep, bool chunked,
                      std::optional<uint64_t> length) {
  std::string out = StatusLine(r.status);
  // The connection's fate is the transport's: a handler may only say that it
  // stays open when it does.
  bool announce_keep = false;
  for (size_t i = 0; i < r.header_count; ++i) {
    const std::string_view name(r.headers[i].name.data, r.headers[i].name.size);
    const std::string_view value(r.headers[i].value.data, r.headers[i].value.size);
    if (beast::iequals(beast::string_view(name.data(), name.size()), "Connection")) {
      // The field itself is dropped below and only this wish is kept; with several Connection
      // fields the last one decides.
      announce_keep = beast::iequals(beast::string_view(value.data(), value.size()), "keep-alive");
    }
    if (!Unsendable(name, value)) out += HeaderLine(name, value);
  }
  if (r.stream != nullptr && r.content_type.size > 0) {
    out += HeaderLine("Content-Type", std::string_view(r.content_type.data, r.content_type.size));
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  // Independent of chunked, so a caller passes at most one of the two.
  if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (announce_keep || version < 11) {
    // An HTTP/1.0 client keeps the connection only when told so.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace strovia_http
