// The conditions on a request that is authenticated by the session cookie
// alone. Reads too: a page may make the browser open the event stream or any
// other route with the cookie (an image, a no-cors fetch) even though it can
// never see the reply, and so hold the API's resources.
//
// For a request that changes state: Browsers send the cookie with requests that pages on
// any other localhost port make (SameSite does not separate ports), and such
// a page may send a form or a "simple" request without asking first; only the
// API's own page can send JSON with its own origin. Requests that carry the
// bearer token are not held to these: a page cannot learn the token.
#pragma once

#include "cli/internal/apiserve/http.h"

namespace strovia::apiserve {

// Every method but GET, HEAD and OPTIONS.
bool changesState(const Request& r);

// The media type of "Content-Type" (parameters ignored, letter case ignored)
// is "application/json".
bool isJSONContentType(const Request& r);

// The request comes from a page of the API's own origin: its "Origin" is
// "http://" followed by its "Host" (letter case ignored); without an Origin,
// "Sec-Fetch-Site" is "same-origin". A blank Host, an Origin of "null" or of
// anything else, and neither header all fail.
bool isSameOriginRequest(const Request& r);

// A browser marks the request as made for a page of another origin:
// "Sec-Fetch-Site" is present and is neither "same-origin" nor "none" (a
// page on another port of the same host is "same-site"), or "Origin" is
// present and is not "http://" followed by the "Host". Clients that are not
// browsers send neither header and are not refused by this.
bool isCrossSiteRequest(const Request& r);

// The "Origin" is a loopback origin that the cross-origin rule allows
// (isAllowedWebOrigin: plain HTTP, a loopback host, an explicit port):
// wherever a development front end runs, it is the page that an API run
// without authentication exists to serve.
bool isDevelopmentOrigin(const Request& r);

}  // namespace strovia::apiserve
