/*
 * Refuses plain http to a host that is not loopback and passes everything else, judging only the
 * URL's text.
 */
#include "core/llm/endpoint.h"

#include <string>

#include "core/base/http/http.h"
#include "core/base/http/url.h"

namespace strovia::llm {

base::Status CheckAnswerModelURL(std::string_view url) {
  auto parsed = http::ParseURL(url);
  // The parse result is tested first, so Scheme is read only from a parsed URL.
  if (!parsed || parsed->Scheme != "http") return base::Ok();
  std::string host = parsed->Hostname();
  // "localhost." names the same host as "localhost".
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (http::IsLocalAPILoopbackHost(host)) return base::Ok();
  return base::Fail(
      base::Errorf("plain http is allowed only to a loopback host: {}", http::DisplayURL(url)));
}

}  // namespace strovia::llm
