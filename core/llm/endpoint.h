// Where the answer model may be sent the API key: over https to any host, or
// over plain http only to this machine (a local model server), where the
// key cannot be read on the way.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace strovia::llm {

// OK for an https URL and for an http URL whose host is a loopback address
// (127.0.0.0/8, ::1) or "localhost" (the local API's loopback rule); for
// plain http to any other host: "plain http is allowed only to a loopback
// host: <URL without user-info or query>". A URL that does not parse is left
// to the request checks (OK).
base::Status CheckAnswerModelURL(std::string_view url);

}  // namespace strovia::llm
