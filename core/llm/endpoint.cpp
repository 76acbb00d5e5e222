#include "core/llm/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "core/base/http/http.h"
#include "core/base/text.h"

namespace strovia::llm {

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::AsciiLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

base::Status CheckAnswerModelURL(std::string_view url) {
  // The URL as the HTTP client parses it (scheme://host[:port]/path), so
  // that the host looked at here is the host the request goes to.
  const std::string shown = http::DisplayURL(url);
  const size_t sep = shown.find("://");
  if (sep == std::string::npos) return base::Ok();
  if (base::AsciiLower(std::string_view(shown).substr(0, sep)) != "http") return base::Ok();
  std::string_view authority = std::string_view(shown).substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (IsLoopbackHost(host)) return base::Ok();
  return base::Fail(base::Errorf("plain http is allowed only to a loopback host: {}", shown));
}

}  // namespace strovia::llm
