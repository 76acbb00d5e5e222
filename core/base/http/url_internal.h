// Shared by the request checks and the client: URL parsing on libcurl's own
// parser, so that what is checked is exactly what is sent.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/error.h"

typedef struct Curl_URL CURLU;

namespace strovia::http::internal {

struct URLDeleter {
  void operator()(CURLU* u) const;
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// Parses an absolute http or https URL with a host; other URLs fail with an
// error that unwraps to ErrInvalidRequest and never quotes the URL.
base::Result<URLHandle> ParseHTTPURL(std::string_view url);

// An HTTP token (RFC 9110): methods and header names.
bool IsToken(std::string_view s);

}  // namespace strovia::http::internal
