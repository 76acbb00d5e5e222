// The conventions every route handler shares: JSON replies, the error body
// {"error": text}, the plain-text not-found reply, and request-body decoding.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/apiserve/http.h"
#include "core/base/error.h"
#include "core/base/json/json.h"

namespace strovia::apiserve {

// The error body every failing route writes.
struct errorResponse {
  std::string error;
};
constexpr auto JsonFields(const errorResponse*) {
  return std::tuple{json::Field{"error", &errorResponse::error}};
}

// "Content-Type: application/json", the status, then the value as compact
// JSON and one newline. A value that cannot be encoded leaves the body empty
// (the status has gone out already).
template <typename T>
void writeJSON(ResponseWriter& w, int status, const T& value) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto text = json::Marshal(value);
  if (!text) return;
  text->push_back('\n');
  w.Write(*text);
}

// {"error": text} with the status.
void writeError(ResponseWriter& w, int status, std::string_view text);

// 404, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff" and
// "404 page not found\n".
void writeNotFound(ResponseWriter& w);

// The bytes of the first JSON value in `body` (leading white space skipped),
// without looking at what follows it. A value that does not end within the
// body gives the whole body, so that decoding reports it cut off; a body of
// white space gives "".
std::string_view firstJSONValue(std::string_view body);

// Decodes the first JSON value of the request body (already cut at the
// route's limit) into `out`, refusing keys that the record does not declare.
// An empty body, malformed JSON, a wrong type, an unknown key and a value cut
// off by the limit all fail; keys match without regard to letter case, and
// null reads as a record with every key absent.
template <typename T>
base::Status decodeJSONBody(const Request& r, T& out) {
  return json::Unmarshal(firstJSONValue(r.body), out, json::DecodeOptions{.strict = true});
}

}  // namespace strovia::apiserve
